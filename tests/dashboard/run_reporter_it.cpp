// The dashboard's record of a run against a stand-in dashboard: what each outcome sends, and that the
// null reporter sends nothing.
#include "dashboard/run_reporter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.hpp"
#include "support/stand_in_dashboard.hpp"

namespace vyn::dashboard {
namespace {

using test::RecordedRequest;
using test::StandInReply;

TEST(RunReporterIt, CreatesAndFinishesRunsAndTheNullReporterSendsNothing) {
    test::StandInDashboard dash;
    dash.reply_with([](const RecordedRequest& r) {
        if (r.method == "POST" && r.path == "/api/jobs/job-1/runs") {
            return StandInReply::with(200, R"({"success":true,"data":{"run":{"id":"R7"}}})");
        }
        // Reached by creations for jobs other than job-1, which is how job-2 fails; the PATCH of a
        // finished run falls through to the empty 204.
        if (r.method == "POST") return StandInReply::with(500, "");
        return StandInReply::with(204, "");
    });
    DashboardConfig config;
    config.base_url = dash.url();
    config.api_key = "vynlk_secret-key-123";
    config.client_enabled = true;
    test::FakeClock clock;  // resend waits pass at once
    ClientOptions options;
    // The options take a pointer, so the clock is declared before the reporter and outlives it.
    options.clock = &clock;
    auto client = DashboardClient::create(config, options);
    ASSERT_TRUE(client.ok()) << client.error();
    const RunReporter reporter(std::move(client).value());

    auto created = reporter.create("job-1");
    // The optional tells whether the reporter has a dashboard at all, the result inside it whether
    // the creation worked: job-2 gives a value that holds an error.
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->value(), "R7");
    auto refused = reporter.create("job-2");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->error().rfind("Failed to create job run: 500 Internal Server Error", 0), 0u) << refused->error();

    struct Case {
        Result<std::string, std::string> outcome;
        std::string body;  // the value of a success is not sent
    };
    const std::vector<Case> cases = {
        {Ok(std::string("transfer-9")), R"({"status":"completed"})"},
        {Err(std::string("Transfer failed: Connection refused")),
         R"({"errorMessage":"Transfer failed: Connection refused","status":"failed"})"},
    };
    for (const auto& c : cases) {
        // The creations above are already on record, so only the difference counts: exactly one
        // request for each finish, with no resend.
        const auto before = dash.requests().size();
        EXPECT_TRUE(reporter.finish("job-1", "R7", c.outcome).ok()) << c.body;
        const auto requests = dash.requests();
        ASSERT_EQ(requests.size(), before + 1) << c.body;
        EXPECT_EQ(requests.back().method, "PATCH");
        EXPECT_EQ(requests.back().path, "/api/jobs/job-1/runs/R7");
        // The body is compared as text, so key order matters: errorMessage comes before status.
        EXPECT_EQ(requests.back().body, c.body);
    }

    const auto sent = dash.requests().size();
    const RunReporter none;
    EXPECT_FALSE(none.create("job-1").has_value());
    // Without a dashboard, finishing succeeds even for a failed outcome, so a caller needs no
    // special case.
    EXPECT_TRUE(none.finish("job-1", "R7", Err(std::string("x"))).ok());
    EXPECT_EQ(dash.requests().size(), sent);
}

}  // namespace
}  // namespace vyn::dashboard
