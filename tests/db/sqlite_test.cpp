// The SQLite wrappers: a bind that SQLite refuses is a failure with SQLite's text; a busy database is
// waited for on the connection's clock.
#include "db/sqlite.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <vector>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace vyn::db {
namespace {

// All the cases must fail at the bind call itself; the statement is never stepped, so the table
// stays empty.
TEST(SqliteStatement, RefusedBindFailsWithSqlitesText) {
    test::TempDir dir;
    auto conn = Connection::open((dir / "t.db").string());
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE(conn->execute("CREATE TABLE t (a TEXT, b INTEGER)").ok());

    struct Case {
        const char* what;
        std::function<Result<void, std::string>(Statement&)> bind;
    };
    // SQLite numbers parameters from 1, so with ?1 and ?2 only the indices 1 and 2 exist: 0 lies
    // below them and 3 past them. The last case offers three values for two places, and the
    // refusal of one has to become the result of the whole bind_all call.
    const Case cases[] = {
        {"index 0", [](Statement& s) { return s.bind(0, std::string_view("x")); }},
        {"past the last", [](Statement& s) { return s.bind(3, int64_t{1}); }},
        {"null past the last", [](Statement& s) { return s.bind_null(3); }},
        {"optional past the last", [](Statement& s) { return s.bind(3, std::optional<std::string>("x")); }},
        {"one value too many", [](Statement& s) { return s.bind_all(std::string_view("x"), int64_t{1}, int64_t{2}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new statement for each case keeps values or an error left by one bind from reaching
        // the next.
        auto stmt = Statement::prepare(*conn, "INSERT INTO t VALUES (?1, ?2)");
        ASSERT_TRUE(stmt.ok()) << stmt.error();
        auto bound = c.bind(*stmt);
        ASSERT_FALSE(bound.ok());
        EXPECT_EQ(bound.error(), "column index out of range");
    }
}

// SQLite's own steps (1, 2, 5 ms ... then 100 ms each) up to 5 s, on the clock: a lock freed during the
// wait is taken, one held throughout fails with SQLite's text once the 5 s are spent.
TEST(SqliteConnection, BusyDatabaseIsWaitedForOnTheConnectionsClock) {
    using std::chrono::milliseconds;
    test::TempDir dir;
    const auto path = (dir / "t.db").string();
    auto holder = Connection::open(path);
    ASSERT_TRUE(holder.ok()) << holder.error();
    // BEGIN IMMEDIATE takes the write lock at once, without a write, so the same statement on
    // another connection finds the database busy until this transaction ends.
    ASSERT_TRUE(holder->execute("BEGIN IMMEDIATE").ok());

    test::FakeClock held_clock;
    auto waiting = Connection::open(path, held_clock);
    ASSERT_TRUE(waiting.ok()) << waiting.error();
    const auto begin = std::chrono::steady_clock::now();
    auto refused = waiting->execute("BEGIN IMMEDIATE");
    // Measured in real time: the 5 s may pass only on the fake clock, not in an actual sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "database is locked");
    const auto waits = held_clock.waits();
    // Fatal, because the copy below reads 13 elements and would run past the end of a shorter
    // list.
    ASSERT_GE(waits.size(), 13u);
    const std::vector<std::chrono::nanoseconds> first(waits.begin(), waits.begin() + 13);
    EXPECT_EQ(first, (std::vector<std::chrono::nanoseconds>{milliseconds(1), milliseconds(2), milliseconds(5),
                                                           milliseconds(10), milliseconds(15), milliseconds(20),
                                                           milliseconds(25), milliseconds(25), milliseconds(25),
                                                           milliseconds(50), milliseconds(50), milliseconds(100),
                                                           milliseconds(100)}));
    // The 13 waits above make 428 ms; 45 more of 100 ms reach 4928 ms, so the last one has to be
    // cut to 72 ms for the sum to be exact.
    EXPECT_EQ(std::accumulate(waits.begin(), waits.end(), std::chrono::nanoseconds(0)), milliseconds(5000));

    test::FakeClock freed_clock;
    int sleeps = 0;
    // The lock is released from inside the third sleep, on this same thread, so the attempt that
    // follows that sleep is the first that can succeed.
    freed_clock.on_sleep([&] {
        if (++sleeps == 3) {
            ASSERT_TRUE(holder->execute("ROLLBACK").ok());
        }
    });
    auto taker = Connection::open(path, freed_clock);
    ASSERT_TRUE(taker.ok()) << taker.error();
    auto taken = taker->execute("BEGIN IMMEDIATE");
    ASSERT_TRUE(taken.ok()) << taken.error();
    // Exactly three waits: one more would mean that the freed lock was not tried right after the
    // third.
    EXPECT_EQ(freed_clock.waits().size(), 3u);
    EXPECT_TRUE(taker->execute("ROLLBACK").ok());
}

}  // namespace
}  // namespace vyn::db
