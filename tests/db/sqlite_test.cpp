// The SQLite wrappers: a bind that SQLite refuses is a failure with SQLite's text.
#include "db/sqlite.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.hpp"

namespace vyn::db {
namespace {

TEST(SqliteStatement, RefusedBindFailsWithSqlitesText) {
    test::TempDir dir;
    auto conn = Connection::open((dir / "t.db").string());
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE(conn->execute("CREATE TABLE t (a TEXT, b INTEGER)").ok());

    struct Case {
        const char* what;
        std::function<Result<void, std::string>(Statement&)> bind;
    };
    const Case cases[] = {
        {"index 0", [](Statement& s) { return s.bind(0, std::string_view("x")); }},
        {"past the last", [](Statement& s) { return s.bind(3, int64_t{1}); }},
        {"null past the last", [](Statement& s) { return s.bind_null(3); }},
        {"optional past the last", [](Statement& s) { return s.bind(3, std::optional<std::string>("x")); }},
        {"one value too many", [](Statement& s) { return s.bind_all(std::string_view("x"), int64_t{1}, int64_t{2}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto stmt = Statement::prepare(*conn, "INSERT INTO t VALUES (?1, ?2)");
        ASSERT_TRUE(stmt.ok()) << stmt.error();
        auto bound = c.bind(*stmt);
        ASSERT_FALSE(bound.ok());
        EXPECT_EQ(bound.error(), "column index out of range");
    }
}

}  // namespace
}  // namespace vyn::db
