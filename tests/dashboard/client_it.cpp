// The dashboard client against a stand-in dashboard on 127.0.0.1: requests, envelope and
// status rules, resends, redirects and identifiers in paths.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "dashboard/client.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_dashboard.hpp"

namespace vyn::dashboard {
namespace {

using json = nlohmann::json;
using test::RecordedRequest;
using test::StandInDashboard;
using test::StandInReply;

// Drives DashboardClient over HTTP against a local StandInDashboard and checks both ends: the
// requests the server recorded, and the values, failure texts and log lines on the client's side.
// A test sets a reply, which stays in force until the next one is set, then calls operations and
// compares the outcome. Resend waits go to the fake clock in Waits; a client is given its address,
// so the Waits object has to outlive the client. Recorded requests, waits and captured logs add up
// over a test, so counts depend on the order of the steps.
constexpr const char* kKey = "vynlk_secret-key-123";
constexpr const char* kTarget = "vyn_agent::dashboard::client";

// Resend waits taken on a fake clock, so they cost no time.
struct Waits {
    test::FakeClock clock;
    // Gives the waits in whole milliseconds, in the order the clock lists them, so that tests can
    // compare them with plain lists.
    std::vector<std::chrono::milliseconds> seen() const {
        std::vector<std::chrono::milliseconds> spans;
        for (auto d : clock.waits()) spans.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        return spans;
    }
};

// Builds an enabled client without an agent id. Passing an empty optional as the key leaves the
// client without one, while leaving the argument out uses kKey.
DashboardClient make_client(const std::string& url, Waits& waits, std::optional<std::string> key = kKey) {
    DashboardConfig config;
    config.base_url = url;
    config.api_key = std::move(key);
    config.client_enabled = true;
    ClientOptions options;
    options.clock = &waits.clock;
    auto client = DashboardClient::create(config, options);
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(client.ok());
    return std::move(client).value();
}

CreateJobRequest sample_job() {
    // from_job accepts this local type, so it depends on the field names and not on a particular
    // job class. The id and password are filled in so that the expected request body, which has
    // neither, shows that they are not sent.
    struct Job {
        std::string id = "local-id", name = "nightly", schedule = "0 0 * * * *", source = "/src", destination = "/dst",
                    protocol = "sftp";
        bool enabled = true, encryption_enabled = false;
        uint32_t max_bandwidth_mbps = 5;
        int32_t max_retries = 3;
        uint64_t retry_backoff_ms = 1000;
        std::optional<std::string> password = "hunter2";
    };
    return CreateJobRequest::from_job(Job{});
}

TEST(DashboardClientIt, EachOperationSendsItsRequest) {
    StandInDashboard dash;
    dash.reply_with([](const RecordedRequest& r) {
        // The order of these checks matters: creating a job is a POST too, so its path has to be
        // tested before the general POST branch, which answers with a run. Likewise the transfers
        // path comes before the final reply, which serves the job poll.
        if (r.path == "/api/agents/jobs")
            return StandInReply::with(201, R"({"success":true,"data":{"job":{"id":"J9"}}})");
        if (r.method == "POST") return StandInReply::with(200, R"({"success":true,"data":{"run":{"id":"R7"}}})");
        if (r.path.ends_with("/transfers")) {
            return StandInReply::with(200, R"({"success":true,"data":{"transfers":[{"id":1},{"x":[true]}]}})");
        }
        if (r.method == "PATCH") return StandInReply::with(204, "");
        // The job is given as an array of seven values instead of an object, and the poll must
        // still read it as one job.
        return StandInReply::with(200, R"({"success":true,"data":{"jobs":[["j","n","s","a","b","local",true]]}})");
    });
    Waits waits;
    // The lines checked at the end are debug messages, which a capture at "info" would not hold.
    test::LogCapture logs("debug");
    auto client = make_client(dash.url(), waits).with_agent_id("agent-1");

    auto jobs = client.poll_job_configs();
    ASSERT_TRUE(jobs.ok()) << jobs.error();
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ(client.create_job(sample_job()).value(), "J9");
    EXPECT_EQ(client.create_job_run("job-1").value(), "R7");
    // The three updates cover the optional fields: an error message, neither field, and a byte
    // count. An absent value is left out of the body and not sent as null, as the expected bodies
    // below show.
    EXPECT_TRUE(client.update_job_run("job-1", "run-1", {"failed", "disk full", std::nullopt}).ok());
    EXPECT_TRUE(client.update_job_run("job-1", "run-1", {"completed", std::nullopt, std::nullopt}).ok());
    EXPECT_TRUE(client.update_job_run("job-1", "run-1", {"completed", std::nullopt, 42}).ok());
    auto transfers = client.list_agent_transfers("agent-1", 20);
    ASSERT_TRUE(transfers.ok());
    EXPECT_EQ(json(*transfers).dump(), R"([{"id":1},{"x":[true]}])");
    EXPECT_TRUE(client.list_agent_transfers("agent-1", std::nullopt).ok());

    struct Expected {
        std::string method, target, body;
    };
    // Bodies can be compared as exact text because nlohmann::json writes object keys in sorted
    // order by default. The entries must stay in the order of the calls above, since they are
    // matched by index.
    std::vector<Expected> expected{
        {"GET", "/api/jobs/agent/agent-1", ""},
        {"POST", "/api/agents/jobs",
         R"({"destination":"/dst","enabled":true,"encryptionEnabled":false,"maxBandwidthMbps":5,"maxRetries":3,)"
         R"("name":"nightly","protocol":"sftp","retryBackoffMs":1000,"schedule":"0 0 * * * *","source":"/src"})"},
        {"POST", "/api/jobs/job-1/runs", ""},
        {"PATCH", "/api/jobs/job-1/runs/run-1", R"({"errorMessage":"disk full","status":"failed"})"},
        {"PATCH", "/api/jobs/job-1/runs/run-1", R"({"status":"completed"})"},
        {"PATCH", "/api/jobs/job-1/runs/run-1", R"({"bytesTransferred":42,"status":"completed"})"},
        {"GET", "/api/agents/agent-1/transfers?limit=20", ""},
        {"GET", "/api/agents/agent-1/transfers", ""},
    };
    auto got = dash.requests();
    // An ASSERT, because the loop below uses the index of a recorded request to reach into
    // expected.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(expected[i].target);
        EXPECT_EQ(got[i].method, expected[i].method);
        EXPECT_EQ(got[i].target, expected[i].target);
        EXPECT_EQ(got[i].body, expected[i].body);
        EXPECT_EQ(got[i].header("X-API-Key"), kKey);
        // A request without a body must carry no Content-Type at all, and that includes the POST
        // that creates a run.
        EXPECT_EQ(got[i].header("Content-Type"),
                  expected[i].body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
    }
    EXPECT_TRUE(waits.seen().empty());

    auto messages = logs.messages(kTarget);
    std::vector<std::string> debug_lines{
        "Polling for config updates from " + dash.url() + "/api/jobs/agent/agent-1",
        "Creating job 'nightly' on dashboard",
        "Job created on dashboard: J9",
        "Creating job run for job: job-1",
        "Job run created: R7",
        "Updating job run run-1: failed",
        "Job run updated: run-1",
        "Fetching transfers from dashboard: " + dash.url() + "/api/agents/agent-1/transfers?limit=20",
    };
    // Each line must appear somewhere in the log. Neither their order nor further lines matter
    // here.
    for (const auto& line : debug_lines) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
    }
    // Neither the key nor the job's password reaches a log line.
    EXPECT_FALSE(logs.contains(kKey));
    EXPECT_FALSE(logs.contains("hunter2"));
}

TEST(DashboardClientIt, NothingIsSentWithoutKeyEnabledFlagOrAgentId) {
    StandInDashboard dash;
    Waits waits;
    // An absent key and an empty one must behave the same.
    for (auto key : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto client = make_client(dash.url(), waits, key).with_agent_id("a");
        EXPECT_FALSE(client.is_registered());
        // Without a key, polling and listing give empty results and an update reports success, so
        // callers can go on unregistered. The two create operations have an id to return and
        // therefore fail.
        EXPECT_TRUE(client.poll_job_configs().value().empty());
        EXPECT_EQ(client.create_job(sample_job()).error(), "Dashboard not registered");
        EXPECT_EQ(client.create_job_run("j").error(), "Dashboard not registered");
        EXPECT_TRUE(client.update_job_run("j", "r", {"completed", std::nullopt, std::nullopt}).ok());
        EXPECT_TRUE(client.list_agent_transfers("a", 5).value().empty());
    }
    // This client has a key, but client_enabled is left at its default. is_registered looks at the
    // key alone, so it is true although sending is still refused.
    DashboardConfig disabled;
    disabled.base_url = dash.url();
    disabled.api_key = kKey;
    auto off = DashboardClient::create(disabled).value();
    EXPECT_TRUE(off.is_registered());
    EXPECT_EQ(off.create_job_run("j").error(), "Dashboard not registered");
    EXPECT_TRUE(DashboardConfig{}.base_url.starts_with("http://localhost"));

    // The client is registered and enabled here but has no agent id, which the poll needs for its
    // path.
    EXPECT_EQ(make_client(dash.url(), waits).poll_job_configs().error(), "Agent not registered");
    EXPECT_TRUE(dash.requests().empty());
}

TEST(DashboardClientIt, EnvelopeRules) {
    StandInDashboard dash;
    Waits waits;
    auto client = make_client(dash.url(), waits).with_agent_id("a");
    struct Case {
        int status;
        std::string body;
        std::string run;  // create_job_run's outcome: the id or the failure
        std::string job;  // create_job's outcome
        size_t polled;    // jobs read by poll_job_configs, or npos for a failure
    };
    // npos can stand for a failed poll because no list of jobs can reach that size.
    const size_t fail = std::string::npos;
    // Success must be the JSON value true: the string "true" and the number 1 both count as
    // failure. The error text is used if it is a string and replaced by "Unknown error" otherwise.
    // The status comes first, so a 500 fails even with success set to true. In a jobs list,
    // entries that are not readable jobs are skipped: of the three in the mixed case, one remains.
    std::vector<Case> cases{
        {200, R"({"success":true,"data":{"run":{"id":"r"},"job":{"id":"j"},"jobs":[]}})", "r", "j", 0},
        {200, R"({"success":"true","data":{"run":{"id":"r"}}})", "Failed to create job run: Unknown error",
         "Failed to create job: Unknown error", fail},
        {200, R"({"success":false})", "Failed to create job run: Unknown error", "Failed to create job: Unknown error",
         fail},
        {200, R"({"success":false,"error":"quota exceeded"})", "Failed to create job run: quota exceeded",
         "Failed to create job: quota exceeded", fail},
        {200, R"({"success":false,"error":42})", "Failed to create job run: Unknown error",
         "Failed to create job: Unknown error", fail},
        {200, R"({"success":1,"error":"e"})", "Failed to create job run: e", "Failed to create job: e", fail},
        {200, R"([{"success":true}])", "Failed to create job run: Unknown error", "Failed to create job: Unknown error",
         fail},
        {200, R"({"success":true,"data":{"job":{"id":17},"run":{"id":null}}})", "Missing run.id in response",
         "Missing job.id in response", 0},
        {200, R"({"success":true})", "Missing run.id in response", "Missing job.id in response", 0},
        {200, R"({"success":true,"data":{"jobs":{"a":1}}})", "Missing run.id in response", "Missing job.id in response",
         0},
        {200, R"({"success":true,"data":{"jobs":[["j","n","s","a","b","p",true],5,{"id":"x"}]}})",
         "Missing run.id in response", "Missing job.id in response", 1},
        {500, R"({"success":true})", "Failed to create job run: 500 Internal Server Error",
         "Failed to create job: 500 Internal Server Error", fail},
        {401, "", "Failed to create job run: 401 Unauthorized", "Failed to create job: 401 Unauthorized", fail},
        {599, "", "Failed to create job run: 599 <unknown status code>",
         "Failed to create job: 599 <unknown status code>", fail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        dash.reply(c.status, c.body);
        auto run = client.create_job_run("j");
        // The id and the failure are both strings, so a single column of the table can hold either
        // outcome.
        EXPECT_EQ(run.ok() ? *run : run.error(), c.run);
        auto job = client.create_job(sample_job());
        EXPECT_EQ(job.ok() ? *job : job.error(), c.job);
        auto polled = client.poll_job_configs();
        EXPECT_EQ(polled.ok() ? polled->size() : fail, c.polled);
    }
    // Each case sent one request per operation: statuses are never resent.
    EXPECT_EQ(dash.requests().size(), cases.size() * 3);
    EXPECT_TRUE(waits.seen().empty());

    // These replies come after the request count above, which covers the table's cases alone.
    dash.reply(200, "not json");
    EXPECT_EQ(client.create_job_run("j").error().rfind("Failed to parse response: ", 0), 0u);
    // An empty 204 is a parse failure for the listing, which needs a body, but a success for the
    // update, which goes by the status.
    dash.reply(204, "");
    EXPECT_EQ(client.list_agent_transfers("a", std::nullopt).error().rfind("Failed to parse response: ", 0), 0u);
    EXPECT_TRUE(client.update_job_run("j", "r", {"completed", std::nullopt, std::nullopt}).ok());
    // An update succeeds even when the envelope reports a failure, because its body is not
    // consulted.
    dash.reply(200, R"({"success":false,"error":"ignored"})");
    EXPECT_TRUE(client.update_job_run("j", "r", {"completed", std::nullopt, std::nullopt}).ok());
}

TEST(DashboardClientIt, DeeplyNestedRepliesAreParseFailures) {
    StandInDashboard dash;
    Waits waits;
    auto client = make_client(dash.url(), waits);
    const std::string prefix = R"({"success":true,"data":{"transfers":)";
    // Builds that many arrays inside one another, so nested(2) is [[]].
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };

    // 200,000 levels (400 KB) once ended the process while the list was copied.
    dash.reply(200, prefix + nested(200000) + "}}");
    auto deep = client.list_agent_transfers("a", std::nullopt);
    ASSERT_FALSE(deep.ok());
    // The envelope and `data` are levels 1 and 2, so the 255th "[" opens level 257.
    EXPECT_EQ(deep.error(), fmt::format("Failed to parse response: nesting deeper than 256 levels at line 1 column {}",
                                        prefix.size() + 255));
    // The depth limit applies to the reply as a whole, so an operation that has no use for the
    // transfers fails on it as well.
    EXPECT_EQ(client.create_job_run("j").error().rfind("Failed to parse response: nesting deeper", 0), 0u);

    // 256 levels in all still read.
    dash.reply(200, prefix + "[" + nested(253) + "]}}");
    // The envelope and data make 2 levels, the outer bracket 1 and the nested arrays 253, which is
    // exactly 256.
    auto deepest = client.list_agent_transfers("a", std::nullopt);
    ASSERT_TRUE(deepest.ok()) << deepest.error();
    EXPECT_EQ(deepest->size(), 1u);
}

TEST(DashboardClientIt, StatusRulesOfPollListAndUpdate) {
    StandInDashboard dash;
    Waits waits;
    // The capture is opened before the client is built, so the build line heads the list compared
    // at the end.
    test::LogCapture logs("info");
    auto client = make_client(dash.url(), waits).with_agent_id("a");

    dash.reply(401, "");
    // The same 401 has three outcomes: a message of its own for the poll, an empty but successful
    // listing, and a failed update that names the status.
    EXPECT_EQ(client.poll_job_configs().error(), "Unauthorized - invalid API key");
    EXPECT_TRUE(client.list_agent_transfers("a", std::nullopt).value().empty());
    EXPECT_EQ(client.update_job_run("j", "r", {"failed", "x", std::nullopt}).error(),
              "Failed to update job run: 401 Unauthorized");

    dash.reply(403, R"({"success":true})");
    // The body claims success, but a 403 is decided by the status alone.
    EXPECT_EQ(client.poll_job_configs().error(), "Config poll failed: 403 Forbidden");
    EXPECT_TRUE(client.list_agent_transfers("a", std::nullopt).value().empty());

    dash.reply(404, "");
    EXPECT_EQ(client.update_job_run("j", "run-5", {"failed", "x", std::nullopt}).error(),
              "Failed to update job run: 404 Not Found");

    dash.reply(200, R"({"success":true,"data":{"transfers":"many"}})");
    // Transfers that are not a list are read as an empty list, without a failure or a warning.
    EXPECT_TRUE(client.list_agent_transfers("a", std::nullopt).value().empty());
    dash.reply(200, R"({"success":false,"error":"nope"})");
    EXPECT_EQ(client.list_agent_transfers("a", std::nullopt).error(), "Failed to list transfers: nope");

    // The exact list also fixes what is not logged at this level: the failed polls and the listing
    // refused with "nope" are reported to the caller only.
    EXPECT_EQ(logs.messages(kTarget), (std::vector<std::string>{
                                          "Creating HTTP client without mTLS",
                                          "Unauthorized to list transfers - invalid API key",
                                          "Failed to update job run r: 401 Unauthorized",
                                          "Failed to list transfers: 403 Forbidden",
                                          "Failed to update job run run-5: 404 Not Found",
                                      }));
}

TEST(DashboardClientIt, ResendsOnlyWhenNoResponseArrived) {
    Waits waits;
    test::LogCapture logs("info");
    // Nothing listens on this port, so the connection fails and no status ever arrives, which is
    // the condition for a resend.
    auto url = "http://127.0.0.1:" + std::to_string(test::closed_port());
    auto client = make_client(url, waits);
    auto failed = client.create_job(sample_job());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().rfind("Failed to create job: ", 0), 0u) << failed.error();
    // Three sends have two waits between them, one second and then two. The third failure goes to
    // the caller without a further wait.
    EXPECT_EQ(waits.seen(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
    auto warnings = logs.messages(kTarget);
    ASSERT_EQ(warnings.size(), 3u);  // the build line and two warnings
    EXPECT_EQ(warnings[1].rfind("Request failed (attempt 1/3), retrying in 1s: ", 0), 0u) << warnings[1];
    EXPECT_EQ(warnings[2].rfind("Request failed (attempt 2/3), retrying in 2s: ", 0), 0u) << warnings[2];

    struct Op {
        std::function<std::string(const DashboardClient&)> run;
        std::string lead_in;
    };
    // The client is moved into with_id and must not be used after this line. The poll below needs
    // the agent id.
    auto with_id = std::move(client).with_agent_id("a");
    for (const auto& op : std::vector<Op>{
             {[](const DashboardClient& c) { return c.poll_job_configs().error(); },
              "Config poll failed after retries: "},
             {[](const DashboardClient& c) { return c.create_job_run("j").error(); }, "Failed to create job run: "},
             {[](const DashboardClient& c) {
                  return c.update_job_run("j", "r", {"failed", std::nullopt, std::nullopt}).error();
              },
              "Failed to update job run: "},
             {[](const DashboardClient& c) { return c.list_agent_transfers("a", 1).error(); },
              "Failed to list transfers: "}}) {
        EXPECT_EQ(op.run(with_id).rfind(op.lead_in, 0), 0u) << op.lead_in;
    }
    // The waits add up over the whole test: the first create_job and the four operations above
    // make five calls with two waits each, 10 in all.
    EXPECT_EQ(waits.seen().size(), 2u * 5);

    // A 500 is an answer: one request, no waits.
    StandInDashboard dash;
    dash.reply(500, "");
    // A fresh clock is needed here, since the other one already holds ten waits.
    Waits none;
    EXPECT_EQ(make_client(dash.url(), none).create_job(sample_job()).error(),
              "Failed to create job: 500 Internal Server Error");
    EXPECT_EQ(dash.requests().size(), 1u);
    EXPECT_TRUE(none.seen().empty());
}

TEST(DashboardClientIt, AReplyWhoseStatusArrivedIsNeverResent) {
    using Break = StandInReply::Break;
    struct Case {
        const char* what;
        int status;
        Break body_break;
        std::function<std::string(const DashboardClient&)> run;
        std::string outcome;  // "ok", "empty", or the failure (a prefix where it ends with ": ")
        std::optional<std::string> warning;
        size_t generated = 0;  // a streamed body of this size in place of the envelope
    };
    // 1 GiB is 32 times the limit of 32 MiB for a body that is read, so these replies are far
    // beyond it.
    constexpr size_t kGiB = size_t{1} << 30;
    const std::string too_large = "Failed to parse response: reply larger than 32 MiB";
    // These helpers turn the result of each operation into one string, so that a single table can
    // hold operations with different result types.
    auto create_job = [](const DashboardClient& c) {
        auto r = c.create_job(sample_job());
        return r ? std::string("ok") : r.error();
    };
    auto create_run = [](const DashboardClient& c) {
        auto r = c.create_job_run("j");
        return r ? std::string("ok") : r.error();
    };
    auto update_run = [](const DashboardClient& c) {
        auto r = c.update_job_run("j", "r", {"completed", std::nullopt, std::nullopt});
        return r ? std::string("ok") : r.error();
    };
    // Poll and listing tell "empty" from "ok", because a refused listing is a success with nothing
    // in it and would otherwise look like a full one.
    auto poll = [](const DashboardClient& c) {
        auto r = c.poll_job_configs();
        return r ? std::string(r->empty() ? "empty" : "ok") : r.error();
    };
    auto list = [](const DashboardClient& c) {
        auto r = c.list_agent_transfers("a", std::nullopt);
        return r ? std::string(r->empty() ? "empty" : "ok") : r.error();
    };
    // Three rules meet in this table. A status that is not 2xx decides the outcome, whatever
    // happens to the body. A 2xx body that an operation reads must arrive whole and within the
    // limit, or parsing fails. An update reads no body, so a stalled, cut or huge one changes
    // nothing for it.
    const std::vector<Case> cases{
        {"2xx read, stalled", 201, Break::Stall, create_job, "Failed to parse response: ", std::nullopt},
        {"2xx read, cut", 200, Break::Cut, create_run, "Failed to parse response: ", std::nullopt},
        {"2xx listing, stalled", 200, Break::Stall, list, "Failed to parse response: ", std::nullopt},
        {"5xx, stalled", 500, Break::Stall, create_job, "Failed to create job: 500 Internal Server Error",
         std::nullopt},
        {"401 poll, cut", 401, Break::Cut, poll, "Unauthorized - invalid API key", std::nullopt},
        {"403 listing, cut", 403, Break::Cut, list, "empty", "Failed to list transfers: 403 Forbidden"},
        {"2xx unread, stalled", 200, Break::Stall, update_run, "ok", std::nullopt},
        {"2xx unread, cut", 204, Break::Cut, update_run, "ok", std::nullopt},
        {"4xx unread, stalled", 404, Break::Stall, update_run, "Failed to update job run: 404 Not Found",
         "Failed to update job run r: 404 Not Found"},
        // Read bodies stop at 32 MiB; a body nobody reads is dropped as it comes, so its size does not matter.
        {"2xx poll, 1 GiB", 200, Break::None, poll, too_large, std::nullopt, kGiB},
        {"2xx create job, 1 GiB", 201, Break::None, create_job, too_large, std::nullopt, kGiB},
        {"2xx create run, 1 GiB", 200, Break::None, create_run, too_large, std::nullopt, kGiB},
        {"2xx listing, 1 GiB", 200, Break::None, list, too_large, std::nullopt, kGiB},
        {"2xx unread, 1 GiB", 200, Break::None, update_run, "ok", std::nullopt, kGiB},
    };

    StandInDashboard dash;
    Waits waits;
    DashboardConfig config;
    config.base_url = dash.url();
    config.api_key = kKey;
    config.client_enabled = true;
    ClientOptions options;
    options.clock = &waits.clock;
    // Short, so that a stalled body ends the send soon; the status arrives long before.
    options.request_limit = std::chrono::milliseconds(1500);
    auto client = DashboardClient::create(config, options).value().with_agent_id("a");
    // Long enough for a large body to pass the limit well before the time does.
    options.request_limit = std::chrono::seconds(60);
    // Both clients share the one fake clock, so the check for no waits after the loop covers them
    // both.
    auto patient = DashboardClient::create(config, options).value().with_agent_id("a");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandInReply reply = StandInReply::with(c.status, R"({"success":true,"data":{"job":{"id":"J"}}})");
        reply.body_break = c.body_break;
        reply.sent_bytes = 10;
        reply.generated_bytes = c.generated;
        dash.reply_with([reply](const RecordedRequest&) { return reply; });
        // The capture is opened for each case, after both clients were built, so it holds no build
        // line and the expected list is just the case's own warning.
        test::LogCapture logs("info");
        // The server keeps its requests from earlier cases, so the check below compares the growth
        // and not the total.
        const auto before = dash.requests().size();

        const std::string got = c.run(c.generated > 0 ? patient : client);
        // An expected text that ends with ": " is only a prefix, because the reason after it comes
        // from the HTTP client. The size check makes sure that a reason does follow.
        if (c.outcome.ends_with(": ")) {
            EXPECT_EQ(got.rfind(c.outcome, 0), 0u) << got;
            EXPECT_GT(got.size(), c.outcome.size()) << "the HTTP client's reason is missing";
        } else {
            EXPECT_EQ(got, c.outcome);
        }
        // Exactly one more request shows that a reply broken off after its status is not asked for
        // again.
        EXPECT_EQ(dash.requests().size(), before + 1);
        EXPECT_EQ(logs.messages(kTarget),
                  c.warning ? std::vector<std::string>{*c.warning} : std::vector<std::string>{});
    }
    EXPECT_TRUE(waits.seen().empty());
}

TEST(DashboardClientIt, StopRequestCutsTheResendWaitShort) {
    std::stop_source stop;
    DashboardConfig config;
    config.base_url = "http://127.0.0.1:" + std::to_string(test::closed_port());
    config.api_key = kKey;
    config.client_enabled = true;
    // The stop arrives while the client waits before its second send.
    test::FakeClock clock;
    // The fake clock calls this when the client starts to wait, so the stop arrives during the
    // wait without a second thread or any real delay.
    clock.on_sleep([&] { stop.request_stop(); });
    ClientOptions options;
    options.stop = stop.get_token();
    options.clock = &clock;
    test::LogCapture logs("info");
    auto client = DashboardClient::create(config, options).value();
    EXPECT_FALSE(client.create_job_run("j").ok());
    EXPECT_TRUE(stop.stop_requested());
    // The wait that was cut short is not listed as taken, so the list stays empty.
    EXPECT_TRUE(clock.waits().empty());
    // A second send to the closed port would have failed too and added another warning.
    EXPECT_EQ(logs.messages(kTarget).size(), 2u);  // the build line and one warning
}

TEST(DashboardClientIt, KeyStaysWithItsOrigin) {
    StandInDashboard elsewhere;
    StandInDashboard dash;
    elsewhere.reply(200, R"({"success":true,"data":{"run":{"id":"moved"}}})");
    // A 307 keeps the method, so a followed POST stays a POST. "same" redirects within this
    // server, "ftp" to another scheme, and any other path but "other" to the second server, with
    // the target unchanged. The two servers differ only in their port, which is enough to make
    // them separate origins.
    dash.reply_with([&](const RecordedRequest& r) {
        StandInReply reply = StandInReply::with(307, "");
        if (r.path == "/api/jobs/same/runs") {
            reply.headers.emplace_back("Location", "/api/jobs/other/runs");
        } else if (r.path == "/api/jobs/other/runs") {
            return StandInReply::with(200, R"({"success":true,"data":{"run":{"id":"kept"}}})");
        } else if (r.path == "/api/jobs/ftp/runs") {
            reply.headers.emplace_back("Location", "ftp://127.0.0.1:" + std::to_string(elsewhere.port()) + "/x");
        } else {
            reply.headers.emplace_back("Location", elsewhere.url() + r.target);
        }
        return reply;
    });
    Waits waits;
    auto client = make_client(dash.url(), waits);

    EXPECT_EQ(client.create_job_run("away").value(), "moved");
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_EQ(elsewhere.requests()[0].target, "/api/jobs/away/runs");
    // The request was followed to the other origin, but without the key. The next line shows that
    // the first hop did carry it.
    EXPECT_FALSE(elsewhere.requests()[0].header("X-API-Key").has_value());
    EXPECT_EQ(dash.requests()[0].header("X-API-Key"), kKey);

    EXPECT_EQ(client.create_job_run("same").value(), "kept");
    // The last request is the redirected one. It stayed on the same origin, so the key went along.
    EXPECT_EQ(dash.requests().back().header("X-API-Key"), kKey);

    auto refused = client.create_job_run("ftp");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("Failed to create job run: ", 0), 0u);
    // The count is still the one from the first redirect, so the ftp target was never contacted.
    EXPECT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_TRUE(waits.seen().empty());

    // A key that would write further header lines is never sent.
    auto injected = make_client(dash.url(), waits, std::string("k\r\nX-Evil: 1"));
    auto before = dash.requests().size();
    // The message names the header but does not repeat its value, so the key does not end up in an
    // error text.
    EXPECT_EQ(injected.create_job_run("j").error(),
              "Failed to create job run: invalid header \"X-API-Key\": control characters refused");
    EXPECT_EQ(dash.requests().size(), before);

    // Only http and https are spoken.
    auto ftp = make_client("ftp://127.0.0.1:" + std::to_string(elsewhere.port()), waits);
    // This time the scheme is in the base URL itself and not in a redirect, and it is refused as
    // well.
    EXPECT_FALSE(ftp.create_job_run("j").ok());
    EXPECT_EQ(elsewhere.requests().size(), 1u);
}

TEST(DashboardClientIt, IdentifiersAreOnePathSegmentEach) {
    StandInDashboard dash;
    dash.reply(200, R"({"success":true,"data":{"run":{"id":"r"}}})");
    Waits waits;
    auto client = make_client(dash.url(), waits);
    struct Case {
        std::string id, segment;
    };
    // Dots are encoded too, so ".." cannot be taken as a step up the path. A percent sign in the
    // id becomes %25, so "%41" is sent as "%2541" and decodes back to "%41" and not to "A". Text
    // beyond ASCII is encoded byte by byte: the two bytes of the accented letter give %C3%A9.
    std::vector<Case> cases{
        {"3f2b8c1e-9d4a-4b7e-a1c2-0e5f6a7b8c9d", "3f2b8c1e-9d4a-4b7e-a1c2-0e5f6a7b8c9d"},
        {"../../agents/x", "%2E%2E%2F%2E%2E%2Fagents%2Fx"},
        {"..", "%2E%2E"},
        {"a?limit=1#frag", "a%3Flimit%3D1%23frag"},
        {"x\r\nHost: evil", "x%0D%0AHost%3A%20evil"},
        {"caf\xc3\xa9 %41", "caf%C3%A9%20%2541"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_segment(c.id), c.segment);
        ASSERT_TRUE(client.create_job_run(c.id).ok()) << c.id;
        // The target is the path as it was sent and the path is its decoded form. Checking both
        // shows that the id stays in one segment and that the server gets it back unchanged.
        EXPECT_EQ(dash.requests().back().target, "/api/jobs/" + c.segment + "/runs");
        EXPECT_EQ(dash.requests().back().path, "/api/jobs/" + c.id + "/runs");
    }
    ASSERT_TRUE(client.update_job_run("j/1", "r?2", {"completed", std::nullopt, std::nullopt}).ok());
    EXPECT_EQ(dash.requests().back().target, "/api/jobs/j%2F1/runs/r%3F2");
    // The "#" of the id is encoded while the "?" before the limit stays a real separator. The
    // reply holds only a run, which the listing and the poll below accept as an empty result.
    ASSERT_TRUE(client.list_agent_transfers("a#b", 3).ok());
    EXPECT_EQ(dash.requests().back().target, "/api/agents/a%23b/transfers?limit=3");
    // The client is moved from here, so this has to be its last use in the test.
    ASSERT_TRUE(std::move(client).with_agent_id("../x").poll_job_configs().ok());
    EXPECT_EQ(dash.requests().back().target, "/api/jobs/agent/%2E%2E%2Fx");
}

TEST(DashboardClientIt, BaseUrlIsUsedAsGiven) {
    StandInDashboard dash;
    dash.reply(200, R"({"success":true,"data":{"run":{"id":"r"}}})");
    Waits waits;
    // The base URL is joined to the path without trimming, so a slash at its end gives a double
    // slash in the target. A configured URL should therefore end without one.
    auto client = make_client(dash.url() + "/", waits);
    ASSERT_TRUE(client.create_job_run("j").ok());
    EXPECT_EQ(dash.requests().back().target, "//api/jobs/j/runs");
}

}  // namespace
}  // namespace vyn::dashboard
