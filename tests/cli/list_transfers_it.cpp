// `list-transfers` against a stand-in dashboard on 127.0.0.1: the merge of local and dashboard rows,
// the table as printed, and the lines for an unregistered agent and a failing dashboard.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/list_transfers.hpp"
#include "support/fake_clock.hpp"
#include "support/stand_in_dashboard.hpp"
#include "support/temp_dir.hpp"

namespace vyn::cli {
namespace {

using test::StandInDashboard;

constexpr const char* kKey = "vynlk_0123456789abcdef";

const std::string kTitle0 = "Recent transfers (showing last ";
// The 92 dashes are the sum of the column widths 12, 20, 30 and 30, without the three separating
// spaces.
const std::string kHeader = "Status       Protocol             Source                         Destination" +
                            std::string(19, ' ') + "\n" + std::string(92, '-') + "\n";

// The order of the members matters: db is opened from dir, so dir has to be declared first, and it
// is then destroyed after the database.
struct Fixture {
    test::TempDir dir;
    test::FakeClock resend_clock;
    Database db = open(dir);

    static Database open(const test::TempDir& dir) {
        auto db = Database::open(dir / "agent.db");
        EXPECT_TRUE(db.ok());
        return std::move(db).value();
    }
    // A failed ASSERT leaves this helper only. The calling test is marked as failed but continues
    // with its next line.
    void exec(const std::string& sql) { ASSERT_TRUE(db.connection().execute(sql).ok()) << sql; }

    // The command's output, standard error and error value (empty on success).
    struct Run {
        std::string out, err, error;
    };
    // Resend waits go to the fake clock, so a dashboard that cannot be reached does not slow the
    // test down. The error is taken in its debug form, which has quotation marks around the text.
    Run list(const AgentConfig& config, uint64_t limit) {
        std::ostringstream out, err;
        dashboard::ClientOptions options;
        options.clock = &resend_clock;
        auto r = list_transfers(config, db, limit, out, err, options);
        return {out.str(), err.str(), r ? "" : r.error().debug};
    }
};

// Address, key and agent id together are what the dashboard request needs; tests take one of them
// away to see it skipped.
AgentConfig registered(const std::string& url) {
    AgentConfig config = AgentConfig::defaults();
    config.dashboard_url = url;
    config.api_key = kKey;
    config.agent_id = "A-1";
    return config;
}

// Three local rows: t-1 (also on the dashboard), a dead letter with cut cells, a multibyte source.
void seed_local(Fixture& f) {
    // The rows are inserted out of time order (01:00, 03:00, 02:00), so the listing has to sort
    // them. The byte count is NULL for t-2 and 0 for t-3, which must print differently: no line
    // and "0 bytes". The literal is split before "es/" because e is a hex digit and would be read
    // as part of the escape \xa9.
    f.exec(
        "INSERT INTO transfers (id, source, destination, protocol, status, bytes_transferred, created_at, "
        "completed_at, error_message) VALUES "
        "('t-1', '/local/a', '/local/b', 'local', 'queued', 1, '2026-12-17T01:00:00Z', NULL, NULL),"
        "('t-2', '/srv/" +
        std::string(25, 'a') + "', '/dst/" + std::string(26, 'b') +
        "', 'local', 'dead_letter', NULL, '2026-12-17T03:00:00Z', NULL, 'disk full'),"
        "('t-3', '/donn\xc3\xa9"
        "es/" +
        [] {
            // Thirty characters in sixty bytes. With the nine characters of "/données/" the source
            // has 39, and the cut to 27 keeps 18 of these.
            std::string s;
            for (int i = 0; i < 30; ++i) s += "\xc3\xa9";
            return s;
        }() +
        "', '/out', 'sftp', 'completed', 0, '2026-12-17T02:00:00Z', '2026-12-17T02:01:00Z', NULL)");
}

// Mixes good rows with values of the wrong type. A status of 42 and a null protocol are shown as
// "unknown", and a numeric createdAt gives no Created line. Byte counts of 1.5 and
// 18446744073709551615 do not fit a signed 64-bit integer and give no Transferred line, while -5
// is printed as it is.
const char* kDashboardRows = R"({"success":true,"data":{"transfers":[
  {"id":"t-1","status":"running","protocol":"sftp","source":"/remote/a","destination":"/b",
   "bytesTransferred":-5,"createdAt":"2026-12-17T04:00:00Z"},
  {"status":"failed","protocol":"ftp","source":"first","destination":"/d","createdAt":"2026-12-17T05:00:00Z"},
  {"id":"t-4","status":42,"protocol":null,"source":"/x\u001b[2J","destination":"/y","bytesTransferred":1.5,
   "createdAt":5},
  {"id":"t-5","status":"completed","protocol":"ftp","source":"/s5","destination":"/d5",
   "bytesTransferred":18446744073709551615,"createdAt":"2026-12-17T02:30:00Z","errorMessage":null},
  {"id":7,"status":"queued","protocol":"ftp","source":"second","destination":"/d","createdAt":"2026-12-17T00:30:00Z"}
]}})";

// Three local and five dashboard rows make six: t-1 exists on both sides, and the row without an
// id and the one with the number 7 fall together. The output is compared whole, which fixes
// sorting, cutting, padding and the optional lines at once.
TEST(ListTransfersIt, MergesLocalAndDashboardRowsNewestFirst) {
    StandInDashboard dash;
    dash.reply(200, kDashboardRows);
    Fixture f;
    seed_local(f);
    auto run = f.list(registered(dash.url()), 20);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.err, "");

    std::string e_acute;
    for (int i = 0; i < 18; ++i) e_acute += "\xc3\xa9";
    // t-1 is the dashboard's row; of the two rows without a text id only the later one is left; the
    // row without a createdAt text comes last.
    EXPECT_EQ(run.out, kTitle0 + "6):\n" + kHeader + "\xe2\x86\x92 running    sftp                 /remote/a" +
                           std::string(21, ' ') + " /b" + std::string(28, ' ') + "\n" +
                           "            Transferred: -5 bytes\n"
                           "            Created: 2026-12-17T04:00:00Z\n"
                           "? dead_letter local                /srv/" +
                           std::string(25, 'a') + " /dst/" + std::string(22, 'b') + "...\n" +
                           "            Created: 2026-12-17T03:00:00Z\n"
                           "            Error: disk full\n"
                           "\xe2\x9c\x93 completed  ftp                  /s5" +
                           std::string(27, ' ') + " /d5" + std::string(27, ' ') + "\n" +
                           "            Created: 2026-12-17T02:30:00Z\n"
                           "\xe2\x9c\x93 completed  sftp                 /donn\xc3\xa9"
                           "es/" +
                           e_acute + "... /out" + std::string(26, ' ') + "\n" +
                           "            Transferred: 0 bytes\n"
                           "            Created: 2026-12-17T02:00:00Z\n"
                           "\xe2\x8f\xb3 queued     ftp                  second" +
                           std::string(24, ' ') + " /d" + std::string(28, ' ') + "\n" +
                           "            Created: 2026-12-17T00:30:00Z\n"
                           "? unknown    unknown              /x\\u{1b}[2J" +
                           std::string(19, ' ') + " /y" + std::string(28, ' ') + "\n");

    auto requests = dash.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/agents/A-1/transfers?limit=20");
    EXPECT_EQ(requests[0].header("X-API-Key"), kKey);
}

TEST(ListTransfersIt, LimitBoundsTheQueryTheRequestAndTheMergedRows) {
    StandInDashboard dash;
    dash.reply(200, kDashboardRows);
    Fixture f;
    seed_local(f);

    auto two = f.list(registered(dash.url()), 2);
    ASSERT_EQ(two.error, "");
    EXPECT_EQ(two.out.substr(0, two.out.find('\n')), kTitle0 + "2):");
    EXPECT_NE(two.out.find("/remote/a"), std::string::npos);
    EXPECT_NE(two.out.find("dead_letter"), std::string::npos);
    EXPECT_EQ(two.out.find("/s5"), std::string::npos);

    // A limit of 0 is a valid request: the dashboard is still asked, and the title and header are
    // printed without rows.
    auto none = f.list(registered(dash.url()), 0);
    ASSERT_EQ(none.error, "");
    EXPECT_EQ(none.out, kTitle0 + "0):\n" + kHeader);

    // Above the signed range the local query has no limit; the request carries the value unchanged.
    auto huge = f.list(registered(dash.url()), UINT64_MAX);
    ASSERT_EQ(huge.error, "");
    EXPECT_EQ(huge.out.substr(0, huge.out.find('\n')), kTitle0 + "6):");

    auto requests = dash.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/api/agents/A-1/transfers?limit=2");
    EXPECT_EQ(requests[1].target, "/api/agents/A-1/transfers?limit=0");
    EXPECT_EQ(requests[2].target, "/api/agents/A-1/transfers?limit=18446744073709551615");
}

TEST(ListTransfersIt, WithoutDashboardRowsOnlyLocalOnesAreShown) {
    Fixture f;
    f.exec(
        "INSERT INTO transfers (id, source, destination, protocol, status, created_at) VALUES "
        "('t-9', '/a', '/b', 'local', 'paused', '2026-12-17T01:00:00Z')");
    const std::string local_only = kTitle0 + "1):\n" + kHeader + "? paused     local                /a" +
                                   std::string(28, ' ') + " /b" + std::string(28, ' ') +
                                   "\n            Created: 2026-12-17T01:00:00Z\n";
    StandInDashboard dash;
    dash.reply(200, kDashboardRows);
    StandInDashboard refusing;
    refusing.reply(401, "{}");
    StandInDashboard failing;
    failing.reply(200, R"({"success":false,"error":"agent \"A-1\" unknown"})");

    struct Case {
        const char* what;
        AgentConfig config;
        std::string err;
    };
    AgentConfig unregistered = registered(dash.url());
    unregistered.agent_id.reset();
    AgentConfig no_key = registered(dash.url());
    no_key.api_key.reset();
    // An empty key is treated like an absent one: no request and no message.
    AgentConfig empty_key = registered(dash.url());
    empty_key.api_key = "";
    AgentConfig closed = registered("http://127.0.0.1:" + std::to_string(test::closed_port()));
    // Three ways of falling back to the local rows. A missing agent id prints a note, a missing
    // key or a 401 stays silent, and a reply with success false prints a warning with the
    // dashboard's own text. The table is the same in each case, and the command succeeds.
    const std::vector<Case> cases = {
        {"no agent id", unregistered, "Note: Agent not registered with dashboard. Only showing local transfers.\n"},
        {"no api key", no_key, ""},
        {"empty api key", empty_key, ""},
        {"401", registered(refusing.url()), ""},
        {"success false", registered(failing.url()),
         "Warning: Failed to fetch server transfers: Failed to list transfers: agent \"A-1\" unknown\n"},
    };
    for (const auto& c : cases) {
        auto run = f.list(c.config, 20);
        EXPECT_EQ(run.error, "") << c.what;
        EXPECT_EQ(run.out, local_only) << c.what;
        EXPECT_EQ(run.err, c.err) << c.what;
    }
    EXPECT_TRUE(dash.requests().empty());
    // A 401 is a final answer, so it is not sent again.
    EXPECT_EQ(refusing.requests().size(), 1u);

    // Kept out of the table because the end of the warning depends on the system's connection
    // error; the beginning is all that can be compared.
    auto unreachable = f.list(closed, 20);
    EXPECT_EQ(unreachable.error, "");
    EXPECT_EQ(unreachable.out, local_only);
    EXPECT_EQ(unreachable.err.rfind("Warning: Failed to fetch server transfers: Failed to list transfers: ", 0), 0u)
        << unreachable.err;
}

TEST(ListTransfersIt, UnreadableLocalRowFailsTheListing) {
    Fixture f;
    // SQLite keeps a text that is not a number as text, even in a numeric column, so the insert
    // succeeds and the fault appears when the row is read. The listing then fails as a whole,
    // before the title is printed, instead of leaving the row out.
    f.exec(
        "INSERT INTO transfers (id, source, destination, protocol, status, bytes_transferred, created_at) VALUES "
        "('t-1', '/a', '/b', 'local', 'queued', 'lots', '2026-12-17T01:00:00Z')");
    auto run = f.list(AgentConfig::defaults(), 20);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.error,
              "\"Failed to get local transfers: Invalid column type Text at index: 5, name: bytes_transferred\"");
}

}  // namespace
}  // namespace vyn::cli
