// `jobs create` and `jobs run-now` against a stand-in dashboard on 127.0.0.1: the requests they send,
// the lines they print for each reply, and that the local job and run never depend on the dashboard.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/jobs_create.hpp"
#include "cli/jobs_fixture.hpp"
#include "cli/jobs_run_now.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_dashboard.hpp"

namespace vyn::cli {
namespace {

using json = nlohmann::json;
using test::RecordedRequest;
using test::StandInDashboard;
using test::StandInReply;
using test_jobs::create_args;
using test_jobs::job_runs;
using test_jobs::JobsFixture;
using test_jobs::stored_job;

constexpr const char* kKey = "vynlk_0123456789abcdef";
constexpr const char* kClientTarget = "vyn_agent::dashboard::client";

// Sets just the address and the key on top of the defaults; with these two the job and run
// requests are sent. The key is the constant that the header checks compare with.
AgentConfig config_for(const std::string& url) {
    AgentConfig config = AgentConfig::defaults();
    config.dashboard_url = url;
    config.api_key = kKey;
    return config;
}

// Resend waits recorded instead of slept.
struct Waits {
    test::FakeClock clock;
    // The returned options hold a pointer to the clock member, so this object has to outlive the
    // command that uses them.
    dashboard::ClientOptions options() {
        dashboard::ClientOptions o;
        o.clock = &clock;
        return o;
    }
};

// Follows one job through the command: saved locally, printed, sent, and the dashboard's id
// printed as the last line. The options differ from the fixture's defaults (7 retries, 90 ms), so
// a value that was not carried through shows in the output or in the request body.
TEST(JobsCreateDashboardIt, SendsTheStoredJob) {
    StandInDashboard dash;
    // The printed dashboard id comes from data.job.id of this reply and is separate from the local
    // job's id.
    dash.reply(201, R"({"success":true,"data":{"job":{"id":"D-17"}}})");
    JobsFixture f;
    auto args = create_args("/in", "/out", "*/5 * * * *");
    args.name = "nightly";
    args.enabled = true;
    args.encryption = "aes-256";
    args.max_retries = 7;
    args.retry_backoff_ms = 90;
    test::LogCapture logs("info");
    std::ostringstream out, err;
    ASSERT_TRUE(run_jobs_create(args, config_for(dash.url()), f.store, out, err).ok());

    auto job = f.store.list_jobs()->front();
    EXPECT_EQ(out.str(), "Job 'nightly' created with ID: " + job.id + "\nMax retries: 7, Backoff: 90ms\n" +
                             "In-transit encryption: flag recorded; the agent adds no encryption of its own (SFTP and "
                             "FTPS jobs are encrypted by their protocol)\nNext run: " +
                             *job.next_run_at + "\nJob synced to dashboard: D-17\n");
    EXPECT_EQ(err.str(), "");
    // The whole list is compared, so a second message from the client during a plain successful
    // request would fail the test.
    EXPECT_EQ(logs.messages(kClientTarget), std::vector<std::string>{"Creating HTTP client without mTLS"});

    auto requests = dash.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/agents/jobs");
    EXPECT_EQ(requests[0].header("X-API-Key"), kKey);
    // The body is compared as text, which works because its keys are in alphabetical order. The
    // local id and the next run time are not part of it, and the bandwidth goes out as 0 although
    // no option set it.
    EXPECT_EQ(requests[0].body, R"({"destination":"/out","enabled":true,"encryptionEnabled":true,"maxBandwidthMbps":0,)"
                                R"("maxRetries":7,"name":"nightly","protocol":"local","retryBackoffMs":90,)"
                                R"("schedule":"*/5 * * * *","source":"/in"})");
}

// A reply that is refused or cannot be used turns into a warning, while the command itself still
// succeeds and the job stays in the local store.
TEST(JobsCreateDashboardIt, RefusedRepliesLeaveTheLocalJob) {
    struct Case {
        int status;
        std::string body;
        std::string failure;
    };
    // Three stages at which a reply can fail: the HTTP status, an id that sits directly under data
    // instead of under data.job, and success being false with no error text, for which "Unknown
    // error" is printed.
    const std::vector<Case> cases = {
        {500, "oops", "Failed to create job: 500 Internal Server Error"},
        {200, R"({"success":true,"data":{"id":"D1"}})", "Missing job.id in response"},
        {200, R"({"success":false})", "Failed to create job: Unknown error"},
    };
    for (const auto& c : cases) {
        StandInDashboard dash;
        dash.reply(c.status, c.body);
        JobsFixture f;
        std::ostringstream out, err;
        auto r = run_jobs_create(create_args("/in", "/out", "oneshot"), config_for(dash.url()), f.store, out, err);
        ASSERT_TRUE(r.ok()) << c.failure;
        EXPECT_EQ(err.str(), "Warning: Failed to sync job to dashboard: " + c.failure +
                                 "\nJob was saved locally only; the dashboard does not have it.\n");
        EXPECT_EQ(out.str().find("synced"), std::string::npos);
        // An answer, even a 500, ends the exchange after one request. Sending again is for a
        // dashboard that cannot be reached, as in the next test.
        EXPECT_EQ(dash.requests().size(), 1u) << c.failure;
        EXPECT_EQ(f.store.list_jobs()->size(), 1u);
    }
}

TEST(JobsCreateDashboardIt, UnreachableDashboardIsTriedThreeTimes) {
    Waits waits;
    test::LogCapture logs("info");
    JobsFixture f;
    std::ostringstream out, err;
    auto config = config_for("http://127.0.0.1:" + std::to_string(test::closed_port()));
    ASSERT_TRUE(
        run_jobs_create(create_args("/in", "/out", "oneshot"), config, f.store, out, err, waits.options()).ok());
    // Three attempts have two gaps, and the wait doubles from one second to two. After the third
    // failure there is no further wait. The fake clock records these durations, so the test does
    // not spend three seconds.
    EXPECT_EQ(waits.clock.waits(),
              (std::vector<std::chrono::steady_clock::duration>{std::chrono::seconds(1), std::chrono::seconds(2)}));
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) {
        // Accepts the level with or without one leading space, as a padded level name would have.
        if (line.rfind(" WARN", 0) == 0 || line.rfind("WARN", 0) == 0) warnings.push_back(line);
    }
    // Must hold before the two elements are indexed below.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("Request failed (attempt 1/3), retrying in 1s: "), std::string::npos);
    EXPECT_NE(warnings[1].find("Request failed (attempt 2/3), retrying in 2s: "), std::string::npos);

    // The cause between this lead and the closing line depends on the system's connection error,
    // so only the two ends are compared. The count of two newlines below shows that the cause
    // brings no line break of its own.
    const std::string lead = "Warning: Failed to sync job to dashboard: Failed to create job: ";
    const std::string printed = err.str();
    EXPECT_EQ(printed.rfind(lead, 0), 0u) << printed;
    EXPECT_TRUE(printed.ends_with("\nJob was saved locally only; the dashboard does not have it.\n"));
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2);
    EXPECT_EQ(f.store.list_jobs()->size(), 1u);
}

// The dashboard of the run-now tests: run creation and the report, each answered as the case says.
struct RunDashboard {
    StandInDashboard dash;
    RunDashboard(StandInReply create, StandInReply update) {
        // The lambda copies both replies, because the constructor's parameters are gone by the
        // time a request arrives. POST creates the run; any other method gets the reply for the
        // report.
        dash.reply_with([create, update](const RecordedRequest& r) { return r.method == "POST" ? create : update; });
    }
};

const StandInReply kRunCreated = StandInReply::with(201, R"({"success":true,"data":{"run":{"id":"R-5"}}})");
// An empty body is enough here: the report counts as accepted by its status, and no JSON is
// expected back.
const StandInReply kUpdated = StandInReply::with(200, "");

// Makes an executor that gives the same outcome on every call and counts the calls through the
// pointer. The counter belongs to the test and must live as long as the runner may call it.
JobRunner executor_returning(Result<std::string, std::string> outcome, int* calls) {
    return [outcome, calls](const ScheduledJob&, TransferQueue&, const Clock&, std::stop_token) {
        ++*calls;
        return outcome;
    };
}

// The run is created on the dashboard before the job is looked up locally. An unknown job
// therefore leaves an open run there, which the command has to close with a failed report; the
// executor is not called and job_runs stays empty.
TEST(JobsRunNowDashboardIt, MissingJobIsReportedFailed) {
    RunDashboard d(kRunCreated, kUpdated);
    int calls = 0;
    JobsFixture f(executor_returning(Ok(std::string("t")), &calls));
    std::ostringstream out, err;
    auto r = run_jobs_run_now("ghost", config_for(d.dash.url()), f.runner, out, err);
    ASSERT_FALSE(r.ok());
    // The returned error carries the prefix "Job execution failed: ", while the printed line and
    // the report to the dashboard hold the bare cause.
    EXPECT_EQ(r.error(), "Job execution failed: Job ghost not found");
    EXPECT_EQ(out.str(), "Running job ghost immediately...\nJob run created on dashboard: R-5\n");
    EXPECT_EQ(err.str(), "Job failed: Job ghost not found\n");
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(job_runs(f.db.connection()).empty());

    auto requests = d.dash.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "POST /api/jobs/ghost/runs");
    // R-5 is the id from the creation reply, so the report can be addressed only after that reply
    // was read.
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "PATCH /api/jobs/ghost/runs/R-5");
    EXPECT_EQ(requests[1].body, R"({"errorMessage":"Job ghost not found","status":"failed"})");
    EXPECT_EQ(requests[1].header("X-API-Key"), kKey);
}

TEST(JobsRunNowDashboardIt, OutcomesAndReports) {
    struct Case {
        std::string name;
        StandInReply create, update;
        Result<std::string, std::string> outcome;
        // The body follows the target after a space, so the POST entries, whose body is empty, end
        // in a space.
        std::vector<std::string> requests;  // "METHOD target body"
        std::string out_tail;               // after "Running job j1 immediately...\n", run id as {}
        std::string err;
    };
    // The dashboard does not change the outcome of the run. A refused completion report adds a
    // warning, but a refused failure report prints nothing beyond the job's own failure. When the
    // creation is refused there is no run id to report to, so no PATCH follows and one request is
    // expected.
    const std::vector<Case> cases = {
        {"completed",
         kRunCreated,
         kUpdated,
         Ok(std::string("t")),
         {"POST /api/jobs/j1/runs ", R"(PATCH /api/jobs/j1/runs/R-5 {"status":"completed"})"},
         "Job run created on dashboard: R-5\nJob completed successfully. Run ID: {}\n",
         ""},
        {"completion report refused",
         kRunCreated,
         StandInReply::with(500, ""),
         Ok(std::string("t")),
         {"POST /api/jobs/j1/runs ", R"(PATCH /api/jobs/j1/runs/R-5 {"status":"completed"})"},
         "Job run created on dashboard: R-5\nJob completed successfully. Run ID: {}\n",
         "Warning: Failed to update job run on dashboard: Failed to update job run: 500 Internal Server Error\n"},
        {"failure report refused",
         kRunCreated,
         StandInReply::with(500, ""),
         Err(std::string("Transfer failed: x")),
         {"POST /api/jobs/j1/runs ",
          R"(PATCH /api/jobs/j1/runs/R-5 {"errorMessage":"Transfer failed: x","status":"failed"})"},
         "Job run created on dashboard: R-5\n",
         "Job failed: Transfer failed: x\n"},
        {"run creation refused",
         StandInReply::with(404, R"({"success":false})"),
         kUpdated,
         Ok(std::string("t")),
         {"POST /api/jobs/j1/runs "},
         "Job completed successfully. Run ID: {}\n",
         "Warning: Failed to create job run on dashboard: Failed to create job run: 404 Not Found\n"},
    };
    for (const auto& c : cases) {
        RunDashboard d(c.create, c.update);
        int calls = 0;
        JobsFixture f(executor_returning(c.outcome, &calls));
        ASSERT_TRUE(f.store.save_job(stored_job("j1")).ok());
        std::ostringstream out, err;
        auto r = run_jobs_run_now("j1", config_for(d.dash.url()), f.runner, out, err);
        EXPECT_EQ(r.ok(), c.outcome.ok()) << c.name;
        EXPECT_EQ(calls, 1) << c.name;
        auto runs = job_runs(f.db.connection());
        ASSERT_EQ(runs.size(), 1u) << c.name;
        // The local row says "success" where the dashboard is sent "completed"; the failure word
        // is the same in both.
        EXPECT_EQ(runs[0].status, c.outcome.ok() ? "success" : "failed");

        std::string tail = c.out_tail;
        // The local run id exists only after the run, so it is put in place of the two characters
        // {} here. The failed case has no placeholder and its text stays as it is.
        if (auto pos = tail.find("{}"); pos != std::string::npos) tail.replace(pos, 2, runs[0].id);
        EXPECT_EQ(out.str(), "Running job j1 immediately...\n" + tail) << c.name;
        EXPECT_EQ(err.str(), c.err) << c.name;
        std::vector<std::string> seen;
        for (const auto& req : d.dash.requests()) seen.push_back(req.method + " " + req.target + " " + req.body);
        EXPECT_EQ(seen, c.requests) << c.name;
    }
}

}  // namespace
}  // namespace vyn::cli
