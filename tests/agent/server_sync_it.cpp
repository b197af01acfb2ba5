// The server sync against a stand-in dashboard on 127.0.0.1: polls, imports, one-shot runs and their
// reports, the failures that end a tick, the loop's end at the shutdown flag, and a stop mid-run or before a
// one-shot job starts.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <thread>

#include "agent/log_target.hpp"
#include "agent/registration.hpp"
#include "agent/server_sync.hpp"
#include "common/background_task.hpp"
#include "db/database.hpp"
#include "jobs/executor.hpp"
#include "jobs/persistence.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_dashboard.hpp"
#include "support/temp_dir.hpp"

namespace vyn::agent {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::RecordedRequest;
using test::StandInDashboard;
using test::StandInReply;

// The fixture puts this in the context as the agent's key, and the first test expects to find it
// again in the poll's X-API-Key header.
constexpr const char* kKey = "agent-key-0123456789";

// The run id in this reply is what the client must put in its later PATCH target, so every
// expected "/runs/R-1" in this file depends on it.
const StandInReply kRunCreated = StandInReply::with(201, R"({"success":true,"data":{"run":{"id":"R-1"}}})");
const StandInReply kUpdated = StandInReply::with(200, "");

// The schedule is the same cron text for one-shot and recurring jobs, so only the oneShot flag
// tells them apart. A one-shot import is expected to replace it: the stored schedule is checked to
// be "oneshot".
json definition(const std::string& id, const std::string& name, const fs::path& source, const fs::path& destination,
                bool one_shot) {
    return {{"id", id},
            {"name", name},
            {"schedule", "0 2 * * *"},
            {"source", source.string()},
            {"destination", destination.string()},
            {"protocol", "local"},
            {"enabled", true},
            {"oneShot", one_shot}};
}

StandInReply listing(const std::vector<json>& jobs) {
    // The double braces around "jobs" matter: with them nlohmann builds the object {"jobs":[...]},
    // while a single pair would give the array ["jobs",[...]]. An empty vector becomes an empty
    // array.
    return StandInReply::with(200, json{{"success", true}, {"data", {{"jobs", jobs}}}}.dump());
}

// The agent's lines as "LEVEL message".
std::vector<std::string> agent_lines(const test::LogCapture& logs) {
    // Filtering by target keeps the HTTP client's own lines out, so tests can compare whole lists
    // even when they capture at debug or trace level.
    return logs.leveled_messages(kAgentTarget);
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last check after the deadline, so a condition that came true during the final 10 ms
    // sleep still counts, and a zero limit still tests it once.
    return ready();
}

// A migrated database, source and destination folders, and a dashboard whose job listing, run
// creation and run update each answer as set.
struct SyncFixture {
    // Declared first and so destroyed last: the folder outlives the dashboard and the context that
    // point into it.
    test::TempDir dir;
    // Guards `poll` against the dashboard's reply script, which reads it while a test may be
    // replacing it. Tests assign `create` and `update` directly, before the first tick sends a
    // request.
    std::mutex mu;
    StandInReply poll = listing({});
    StandInReply create = kRunCreated;
    StandInReply update = kUpdated;
    test::FakeClock resend_clock;
    StandInDashboard dash;  // after what its script reads, so it stops first
    ServerSyncContext context;

    SyncFixture() {
        // The result is a temporary, so the handle is gone at the end of this statement and only
        // the database file stays. Ticks and checks then open it through its path.
        EXPECT_TRUE(Database::open(dir / "agent.db").ok());
        fs::create_directories(dir / "src");
        // The folder must exist from the start, because the cancelled-copy test polls it with
        // fs::is_empty, which throws on a missing path.
        fs::create_directories(dir / "dst");
        test::write_file(dir / "src/a.txt", "payload");
        // Picks the reply by method alone: GET is the poll, POST the run creation, anything else
        // the run update. The reply is copied out while the lock is held, so a concurrent set_poll
        // cannot change it halfway.
        dash.reply_with([this](const RecordedRequest& r) {
            std::lock_guard lock(mu);
            if (r.method == "GET") return poll;
            return r.method == "POST" ? create : update;
        });
        context.dashboard_url = dash.url();
        context.agent_key = kKey;
        context.agent_id = "A1";
        context.db_path = dir / "agent.db";
        // The tick reads its shutdown flag from this queue. One-shot jobs are handed a different
        // one, which the outcome test checks by address.
        context.queue = std::make_shared<TransferQueue>();
        context.period = 30ms;
        // The context keeps a pointer into this fixture, as the reply script keeps `this`, so the
        // fixture has to stay where it was built.
        context.client_options.clock = &resend_clock;
    }

    void set_poll(StandInReply reply) {
        std::lock_guard lock(mu);
        poll = std::move(reply);
    }

    // Each request as "METHOD target body".
    std::vector<std::string> seen() const {
        std::vector<std::string> out;
        // A request without a body leaves a trailing space, which is why expected polls and run
        // creations end in one: "GET /api/jobs/agent/A1 ".
        for (const auto& r : dash.requests()) out.push_back(r.method + " " + r.target + " " + r.body);
        return out;
    }

    json one_shot_copy() const { return definition("S1", "copy", dir / "src/a.txt", dir / "dst/a.txt", true); }

    // The stored dashboard ids, sorted.
    std::vector<std::string> stored_ids() const {
        // Opens its own connection for each call, so it reads what is committed in the file and
        // not the state of some connection a tick used.
        auto conn = open_plain_connection(dir / "agent.db");
        EXPECT_TRUE(conn.ok()) << conn.error();
        auto ids = JobStore(*conn).server_job_ids();
        EXPECT_TRUE(ids.ok()) << ids.error();
        // Sorted so that tests can compare with a fixed list whatever order the store hands the
        // ids back in.
        std::vector<std::string> sorted(ids->begin(), ids->end());
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
};

TEST(ServerSyncIt, EmptyListingTouchesNoDatabase) {
    SyncFixture f;
    // The parent folder does not exist, so an attempt to open the database would fail and log a
    // warning, as the missing-folder case further down shows. No line at trace level means it was
    // not tried.
    f.context.db_path = f.dir / "gone/agent.db";
    test::LogCapture logs("trace");
    // An empty stop token has no stop state behind it, so this tick can never be asked to stop.
    EXPECT_TRUE(server_sync_tick(f.context, {}));
    EXPECT_EQ(f.seen(), std::vector<std::string>{"GET /api/jobs/agent/A1 "});
    EXPECT_EQ(f.dash.requests()[0].header("X-API-Key"), kKey);
    EXPECT_TRUE(agent_lines(logs).empty());
    EXPECT_FALSE(fs::exists(f.dir / "gone"));
}

TEST(ServerSyncIt, NewOneShotJobIsCopiedAndReportedOnce) {
    SyncFixture f;
    // The recurring job's paths need not exist: it is only stored here, and no run is created for
    // it.
    f.set_poll(listing({f.one_shot_copy(), definition("S2", "nightly", "/in", "/out", false)}));
    test::LogCapture logs("info");
    EXPECT_TRUE(server_sync_tick(f.context, {}));

    auto lines = agent_lines(logs);
    // An ASSERT, because the checks below index the fifth line and take the first four by
    // iterator.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"INFO Server sync: imported job 'copy' (server_id=S1)",
                                        "INFO Server sync: imported job 'nightly' (server_id=S2)",
                                        "INFO Server sync: imported 2 new job(s)",
                                        "INFO Server sync: executing oneShot job 'copy'"}));
    // Compared as a prefix, since the real executor chooses the text after the colon. rfind with
    // position 0 can match only at the start, so it acts as a starts-with test.
    EXPECT_EQ(lines[4].rfind("INFO Server sync: oneShot job 'copy' completed: ", 0), 0u) << lines[4];
    EXPECT_EQ(test::read_file(f.dir / "dst/a.txt"), "payload");
    const std::vector<std::string> first = {
        "GET /api/jobs/agent/A1 ",
        "POST /api/jobs/S1/runs ",
        R"(PATCH /api/jobs/S1/runs/R-1 {"status":"completed"})",
    };
    EXPECT_EQ(f.seen(), first);

    // The same listing again: both definitions are stored, nothing is imported, run or logged.
    fs::remove(f.dir / "dst/a.txt");
    // The copied file was deleted just before, so a second run would betray itself by bringing it
    // back, besides the extra requests and log lines.
    EXPECT_TRUE(server_sync_tick(f.context, {}));
    auto again = first;
    again.push_back("GET /api/jobs/agent/A1 ");
    EXPECT_EQ(f.seen(), again);
    EXPECT_EQ(agent_lines(logs).size(), 5u);
    EXPECT_FALSE(fs::exists(f.dir / "dst/a.txt"));
}

// One-shot jobs run without hooks. The import never gives a job hooks, and hooks written into the stored job
// before it runs are not run either: the job runs as it was imported.
TEST(ServerSyncIt, OneShotJobRunsWithoutHooks) {
    SyncFixture f;
    f.set_poll(listing({f.one_shot_copy()}));
    const fs::path hook_log = f.dir / "hooks.log";
    const JobHooks hooks{"echo pre >> " + hook_log.string(), "echo post >> " + hook_log.string(),
                         "echo failed >> " + hook_log.string()};
    // The callback acts on the line that announces the import, which comes after the job is stored
    // and before it runs. That is the only window in which the row exists and the hooks could
    // still be picked up.
    test::LogCapture logs("info", [&](const std::string& line) {
        if (line.find("imported job 'copy'") == std::string::npos) return;
        auto conn = open_plain_connection(f.context.db_path);
        ASSERT_TRUE(conn.ok()) << conn.error();
        EXPECT_TRUE(conn->execute("UPDATE jobs SET hooks = '" + hooks_to_json(hooks) + "'").ok());
    });
    EXPECT_TRUE(server_sync_tick(f.context, {}));

    EXPECT_EQ(test::read_file(f.dir / "dst/a.txt"), "payload");
    EXPECT_FALSE(fs::exists(hook_log));
    auto conn = open_plain_connection(f.context.db_path);
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto jobs = JobStore(*conn).list_jobs();
    ASSERT_TRUE(jobs.ok()) << jobs.error();
    ASSERT_EQ(jobs->size(), 1u);
    // Proves that the UPDATE reached the row. Without this check a missing hook log could just
    // mean that no hooks were ever stored.
    EXPECT_EQ((*jobs)[0].hooks, hooks);
}

// Replaces the executor with a fixed outcome and checks what the tick makes of it. If the run
// could not be created, the job still runs but nothing is patched, as there is no run id. If the
// report is refused, the job's own line stands, a warning follows it, and the PATCH is not sent
// again.
TEST(ServerSyncIt, OneShotOutcomesAndReports) {
    struct Case {
        std::string name;
        StandInReply create, update;
        bool enabled;
        // What the replaced run_job returns. The Ok text ends the "completed" line; the Err text
        // goes both into the "failed" line and into the report's errorMessage.
        Result<std::string, std::string> outcome;
        std::vector<std::string> requests;  // after the poll
        std::vector<std::string> lines;     // after "executing"
    };
    const StandInReply refused = StandInReply::with(500, "");
    const std::string post = "POST /api/jobs/S1/runs ";
    const std::string patch_completed = R"(PATCH /api/jobs/S1/runs/R-1 {"status":"completed"})";
    // Bodies are compared as plain text, so the key order counts: errorMessage comes before
    // status.
    const std::string patch_failed =
        R"(PATCH /api/jobs/S1/runs/R-1 {"errorMessage":"Transfer failed: boom","status":"failed"})";
    const std::string completed = "INFO Server sync: oneShot job 'copy' completed: T-1";
    const std::string failed = "ERROR Server sync: oneShot job 'copy' failed: Transfer failed: boom";
    const std::vector<Case> cases = {
        {"failure reported",
         kRunCreated,
         kUpdated,
         true,
         Err(std::string("Transfer failed: boom")),
         {post, patch_failed},
         {failed}},
        {"disabled job still runs",
         kRunCreated,
         kUpdated,
         false,
         Ok(std::string("T-1")),
         {post, patch_completed},
         {completed}},
        {"run not created, job completes", refused, kUpdated, true, Ok(std::string("T-1")), {post}, {completed}},
        {"run not created, job fails",
         refused,
         kUpdated,
         true,
         Err(std::string("Transfer failed: boom")),
         {post},
         {failed}},
        {"completion report refused",
         kRunCreated,
         refused,
         true,
         Ok(std::string("T-1")),
         {post, patch_completed},
         {completed,
          "WARN Server sync: failed to report job completion: Failed to update job run: 500 Internal Server Error"}},
        {"failure report refused",
         kRunCreated,
         refused,
         true,
         Err(std::string("Transfer failed: boom")),
         {post, patch_failed},
         {failed,
          "WARN Server sync: failed to report job failure: Failed to update job run: 500 Internal Server Error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh database, because an id that is already stored is neither
        // imported nor run again and S1 is used in all of them.
        SyncFixture f;
        json job = f.one_shot_copy();
        job["enabled"] = c.enabled;
        f.set_poll(listing({job}));
        f.create = c.create;
        f.update = c.update;
        std::vector<ScheduledJob> ran;
        f.context.run_job = [&](const ScheduledJob& j, TransferQueue& queue, const Clock&, std::stop_token) {
            // The job must not get the agent's shared queue but one of its own.
            EXPECT_NE(&queue, f.context.queue.get());
            ran.push_back(j);
            return c.outcome;
        };
        test::LogCapture logs("info");
        EXPECT_TRUE(server_sync_tick(f.context, {}));

        ASSERT_EQ(ran.size(), 1u);
        EXPECT_EQ(ran[0].server_job_id, "S1");
        // The listing said "0 2 * * *"; the import stored this marker in its place. The enabled
        // flag, in contrast, is kept as sent and does not stop the job from running.
        EXPECT_EQ(ran[0].schedule, "oneshot");
        EXPECT_EQ(ran[0].enabled, c.enabled);
        auto requests = c.requests;
        requests.insert(requests.begin(), "GET /api/jobs/agent/A1 ");
        EXPECT_EQ(f.seen(), requests);
        auto lines = agent_lines(logs);
        // Starts the comparison after the "executing" line, so the import lines, which another
        // test covers, do not have to be repeated in every case.
        auto executing = std::find(lines.begin(), lines.end(), "INFO Server sync: executing oneShot job 'copy'");
        ASSERT_NE(executing, lines.end());
        EXPECT_EQ(std::vector<std::string>(executing + 1, lines.end()), c.lines);
    }
}

// Each failure gives exactly one log line and one request, and the tick still returns true, so a
// loop would go on to its next period. Poll failures are logged at DEBUG, a database that cannot
// be opened at WARN.
TEST(ServerSyncIt, FailuresThatEndTheTick) {
    struct Case {
        std::string name;
        StandInReply poll;
        bool database_missing;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"key refused", StandInReply::with(401, ""), false,
         "DEBUG Server sync poll failed: Unauthorized - invalid API key"},
        {"error status", StandInReply::with(503, ""), false,
         "DEBUG Server sync poll failed: Config poll failed: 503 Service Unavailable"},
        {"reply without success", StandInReply::with(200, R"({"success":false,"error":"nope"})"), false,
         "DEBUG Server sync poll failed: Config poll failed: nope"},
        {"database folder missing", StandInReply{}, true, "WARN Server sync: DB error: unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncFixture f;
        // The database case needs a listing with a job in it, since an empty one never gets as far
        // as opening the database. Its `poll` field is only a placeholder.
        f.set_poll(c.database_missing ? listing({f.one_shot_copy()}) : c.poll);
        if (c.database_missing) f.context.db_path = f.dir / "gone/agent.db";
        test::LogCapture logs("trace");
        EXPECT_TRUE(server_sync_tick(f.context, {}));
        EXPECT_EQ(agent_lines(logs), std::vector<std::string>{c.line});
        EXPECT_EQ(f.seen(), std::vector<std::string>{"GET /api/jobs/agent/A1 "});
        EXPECT_FALSE(fs::exists(f.dir / "dst/a.txt"));
    }
}

// Ends the loop through the queue's shutdown flag and not through the stop token, so the loop has
// to notice the flag by itself.
TEST(ServerSyncIt, LoopTicksEveryPeriodUntilTheShutdownFlag) {
    SyncFixture f;
    f.context.period = 50ms;
    test::LogCapture logs("info");
    // Taken before the task starts, which makes the lower bound below sound: with a 50 ms period
    // the ticks are due at 50, 100 and 150 ms, so the third poll cannot be seen earlier than 150
    // ms. A slow machine only makes it later.
    const auto started = std::chrono::steady_clock::now();
    BackgroundTask task([&](std::stop_token stop) { run_server_sync_loop(f.context, stop); });
    ASSERT_TRUE(wait_until([&] { return f.dash.requests().size() >= 3; }, 10s));
    // Three ticks on a grid that starts one period after the start.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);

    f.context.queue->shutdown();
    ASSERT_TRUE(task.wait_for(5s));
    auto lines = agent_lines(logs);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "INFO Shutdown in progress, stopping server sync loop");
    // The number of polls is left open, since more ticks may pass between the third request and
    // the shutdown. With an empty listing none of them may lead to another kind of request.
    for (const auto& seen : f.seen()) EXPECT_EQ(seen, "GET /api/jobs/agent/A1 ");
}

TEST(ServerSyncIt, ShutdownFlagEndsTheTickBeforeAnyRequest) {
    SyncFixture f;
    f.context.queue->shutdown();
    test::LogCapture logs("info");
    // False is the answer to the shutdown flag. Ticks cut short by a stop token still return true,
    // as the tests below show.
    EXPECT_FALSE(server_sync_tick(f.context, {}));
    EXPECT_EQ(agent_lines(logs), std::vector<std::string>{"INFO Shutdown in progress, stopping server sync loop"});
    EXPECT_TRUE(f.seen().empty());
}

TEST(ServerSyncIt, StopCutsAStalledPollShort) {
    SyncFixture f;
    // The listing holds a one-shot job on purpose: if any of the stalled reply were acted on, an
    // import line or a POST would appear.
    StandInReply stalled = listing({f.one_shot_copy()});
    stalled.body_break = StandInReply::Break::Stall;
    f.set_poll(stalled);
    test::LogCapture logs("trace");
    BackgroundTask task([&](std::stop_token stop) { run_server_sync_loop(f.context, stop); });
    // The request is recorded while its reply is still held back, so from here on the task is
    // waiting inside the poll.
    ASSERT_TRUE(wait_until([&] { return !f.dash.requests().empty(); }, 10s));

    const auto stopped_at = std::chrono::steady_clock::now();
    task.request_stop();
    ASSERT_TRUE(task.wait_for(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
    // Even at trace level an aborted poll leaves no line; it is not reported as a failed one.
    EXPECT_TRUE(agent_lines(logs).empty());
    EXPECT_EQ(f.seen(), std::vector<std::string>{"GET /api/jobs/agent/A1 "});
}

// A stop request mid-copy ends the task at once: the executor removes its temporary file, and the run is
// logged and reported failed with "Transfer cancelled" in one send.
TEST(ServerSyncIt, StopDuringOneShotCopyReportsTheRunCancelled) {
    SyncFixture f;
    // Four MiB in place of the fixture's few bytes, so that the throttled copy is still under way
    // when the stop arrives.
    test::write_file(f.dir / "src/a.txt", std::string(4 << 20, 'x'));
    f.set_poll(listing({f.one_shot_copy()}));
    // The real executor at 1 MB/s: the copy would take about four seconds.
    f.context.run_job = [](const ScheduledJob& job, TransferQueue& queue, const Clock&, std::stop_token stop) {
        ScheduledJob slow = job;
        slow.max_bandwidth_mbps = 1;
        ExecutorSeams seams;
        // Hands the task's token on to the executor. Without it the copy would run on to its end
        // and miss the two-second bound below.
        seams.stop = stop;
        return execute_job(slow, queue, seams);
    };
    test::LogCapture logs("info");
    BackgroundTask task([&](std::stop_token stop) { run_server_sync_loop(f.context, stop); });
    // The first entry in the folder is the executor's temporary file, which shows that the copy
    // has begun.
    ASSERT_TRUE(wait_until([&] { return !fs::is_empty(f.dir / "dst"); }, 10s));

    const auto stopped_at = std::chrono::steady_clock::now();
    task.request_stop();
    ASSERT_TRUE(task.wait_for(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);

    // Empty means that neither the temporary file nor a partial a.txt is left behind.
    EXPECT_TRUE(fs::is_empty(f.dir / "dst"));
    EXPECT_EQ(f.seen(), (std::vector<std::string>{
                            "GET /api/jobs/agent/A1 ", "POST /api/jobs/S1/runs ",
                            R"(PATCH /api/jobs/S1/runs/R-1 {"errorMessage":"Transfer cancelled","status":"failed"})"}));
    auto lines = agent_lines(logs);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERROR Server sync: oneShot job 'copy' failed: Transfer cancelled");
}

// A stop that comes while the dashboard's run is being created, or once it exists and before the job starts: the
// creation is not aborted. With a run the job counts as started: it does not run, its run is closed as
// cancelled in one send within the stop's limit, whatever the dashboard does with it, and the next poll
// runs nothing. Without one (refused, or no reply within the limit) it leaves the store, so the next poll
// imports it again and runs it once. Either way it is never left stored and unrun.
TEST(ServerSyncIt, StopWhileTheRunIsCreatedOrBeforeTheJobStarts) {
    const std::string poll = "GET /api/jobs/agent/A1 ";
    const std::string post = "POST /api/jobs/S1/runs ";
    const std::string cancelled =
        R"(PATCH /api/jobs/S1/runs/R-1 {"errorMessage":"Transfer cancelled","status":"failed"})";
    const std::string completed = R"(PATCH /api/jobs/S1/runs/R-1 {"status":"completed"})";
    const std::string failed = "ERROR Server sync: oneShot job 'copy' failed: Transfer cancelled";
    const std::string removed =
        "INFO Server sync: 1 imported one-shot job(s) not started before the stop; a later poll imports them again";
    // Where the stop hits. CreationRead fires from the client's log line, once the reply has been
    // read; CreationSent fires inside the dashboard's script, while the client is still waiting
    // for the reply.
    enum class StopAt { CreationRead, CreationSent };
    struct Case {
        std::string name;
        StopAt stop_at;
        StandInReply create;  // the first creation's reply, `create_delay` after the stop
        // Both delays apply to the first tick only. One second more than kAfterStop stands for a
        // dashboard that does not answer in time.
        std::chrono::milliseconds create_delay, update_delay;
        std::vector<std::string> requests;  // after the poll
        std::vector<std::string> lines;     // after "executing", as prefixes
        std::vector<std::string> stored;
        std::vector<std::string> next_poll;  // the next tick's requests after its poll
    };
    const StandInReply refused = StandInReply::with(500, "");
    const std::vector<Case> cases = {
        {"stop once the run exists",
         StopAt::CreationRead,
         kRunCreated,
         0ms,
         0ms,
         {post, cancelled},
         {failed},
         {"S1"},
         {}},
        {"report unanswered",
         StopAt::CreationRead,
         kRunCreated,
         0ms,
         dashboard::kAfterStop + 1s,
         {post, cancelled},
         {failed, "WARN Server sync: failed to report job failure: Failed to update job run: "},
         {"S1"},
         {}},
        {"creation answered within the limit",
         StopAt::CreationSent,
         kRunCreated,
         100ms,
         0ms,
         {post, cancelled},
         {failed},
         {"S1"},
         {}},
        {"creation refused", StopAt::CreationSent, refused, 100ms, 0ms, {post}, {removed}, {}, {post, completed}},
        {"creation unanswered within the limit",
         StopAt::CreationSent,
         kRunCreated,
         dashboard::kAfterStop + 1s,
         0ms,
         {post},
         {removed},
         {},
         {post, completed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncFixture f;
        std::stop_source stop;
        // Written by the reply script while the tick is running; `answered` is also read by the
        // test itself.
        std::atomic<int> creations{0};
        std::atomic<bool> answered{false};
        f.dash.reply_with([&](const RecordedRequest& r) {
            if (r.method == "GET") return listing({f.one_shot_copy()});
            if (r.method == "POST") {
                // Only the first creation follows the case. A second one belongs to the next poll
                // and succeeds at once.
                if (++creations > 1) return kRunCreated;
                if (c.stop_at == StopAt::CreationSent) {
                    // The stop is requested before the sleep, so create_delay is measured from the
                    // stop, as the limit is.
                    stop.request_stop();
                    std::this_thread::sleep_for(c.create_delay);
                }
                answered = true;
                return c.create;
            }
            if (creations == 1) std::this_thread::sleep_for(c.update_delay);
            return kUpdated;
        });
        std::vector<std::string> runs;
        f.context.run_job = [&](const ScheduledJob& job, TransferQueue&, const Clock&, std::stop_token) {
            runs.push_back(job.name);
            return Result<std::string, std::string>(Ok(std::string("T-1")));
        };
        // The client's DEBUG line after it has read the new run: the stop comes right there.
        test::LogCapture logs("debug", [&](const std::string& line) {
            if (c.stop_at == StopAt::CreationRead && line.find("Job run created: R-1") != std::string::npos) {
                stop.request_stop();
            }
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(server_sync_tick(f.context, stop.get_token()));
        // If the tick waited for a reply that takes kAfterStop + 1s, it would break this bound;
        // giving up at kAfterStop keeps it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, dashboard::kAfterStop + 1s);
        EXPECT_TRUE(runs.empty());
        auto requests = c.requests;
        requests.insert(requests.begin(), poll);
        // In the unanswered case the tick returns while the script is still asleep. This waits for
        // that first creation to finish before the next tick begins.
        EXPECT_TRUE(wait_until([&] { return answered.load(); }, 3s));
        EXPECT_EQ(f.seen(), requests);
        auto lines = agent_lines(logs);
        auto executing = std::find(lines.begin(), lines.end(), "INFO Server sync: executing oneShot job 'copy'");
        ASSERT_NE(executing, lines.end());
        std::vector<std::string> after(executing + 1, lines.end());
        ASSERT_EQ(after.size(), c.lines.size());
        // Compared as prefixes, because the warning's ending, the reason the update got no answer,
        // is left open in the table.
        for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].rfind(c.lines[i], 0), 0u) << after[i];
        EXPECT_EQ(f.stored_ids(), c.stored);

        // The next poll of the same listing.
        EXPECT_TRUE(server_sync_tick(f.context, {}));
        // Builds a list of no or one "copy": a case that expects no requests after the next poll
        // expects no run either.
        EXPECT_EQ(runs, std::vector<std::string>(c.next_poll.empty() ? 0 : 1, "copy"));
        requests.push_back(poll);
        requests.insert(requests.end(), c.next_poll.begin(), c.next_poll.end());
        EXPECT_EQ(f.seen(), requests);
        EXPECT_EQ(f.stored_ids(), std::vector<std::string>{"S1"});
    }
}

// A stop that comes once the import has stored one-shot jobs: those not started leave the store again in
// one go, so the next poll of the same listing imports them and runs each once. One that started stays,
// with its run reported, and is not run again; the scheduled job stays.
TEST(ServerSyncIt, OneShotJobsAStopKeptFromStartingAreImportedAgainByTheNextPoll) {
    const std::string removed =
        " imported one-shot job(s) not started before the stop; a later poll imports them again";
    const std::string poll = "GET /api/jobs/agent/A1 ";
    // The requests of one completed run. The run id is R-1 for every job, since the fixture
    // answers each creation with the same reply.
    auto run = [](const std::string& id) {
        return std::vector<std::string>{"POST /api/jobs/" + id + "/runs ",
                                        "PATCH /api/jobs/" + id + R"(/runs/R-1 {"status":"completed"})"};
    };
    auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // `runs` and `requests` describe the tick that is stopped, `line` its last log line and
    // `stored` what it leaves behind; the `later_` fields describe only what the second tick adds.
    struct Case {
        std::string name;
        bool stop_in_first_run;  // else as soon as the import has stored the listing
        std::vector<std::string> runs, requests;
        std::string line;
        std::vector<std::string> stored;
        std::vector<std::string> later_runs, later_requests;
    };
    // The listing has one-shot jobs S1 and S3 and the scheduled S2. Stopped after the import, both
    // one-shots are removed ("2") and S2 remains. Stopped during S1's run, only S3 is removed
    // ("1"), and the next poll runs just "again".
    const std::vector<Case> cases = {
        {"stop after the import",
         false,
         {},
         {poll},
         "INFO Server sync: 2" + removed,
         {"S2"},
         {"copy", "again"},
         concat(concat({poll}, run("S1")), run("S3"))},
        {"stop in the first run",
         true,
         {"copy"},
         concat({poll}, run("S1")),
         "INFO Server sync: 1" + removed,
         {"S1", "S2"},
         {"again"},
         concat({poll}, run("S3"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncFixture f;
        // The order matters: "copy" comes first and so runs first, and "again" comes last, so its
        // import line means that the whole listing is stored.
        f.set_poll(listing({f.one_shot_copy(), definition("S2", "nightly", "/in", "/out", false),
                            definition("S3", "again", f.dir / "src/a.txt", f.dir / "dst/b.txt", true)}));
        std::stop_source stop;
        std::vector<std::string> runs;
        f.context.run_job = [&](const ScheduledJob& job, TransferQueue&, const Clock&, std::stop_token) {
            runs.push_back(job.name);
            // The job still returns success after asking for the stop, so its run is reported
            // completed, not cancelled. In the second tick this request has no effect, as that
            // tick holds an empty token.
            if (c.stop_in_first_run) stop.request_stop();
            return Result<std::string, std::string>(Ok(std::string("T-1")));
        };
        test::LogCapture logs("info", [&](const std::string& line) {
            if (!c.stop_in_first_run && line.find("imported job 'again'") != std::string::npos) stop.request_stop();
        });
        EXPECT_TRUE(server_sync_tick(f.context, stop.get_token()));
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(f.seen(), c.requests);
        auto lines = agent_lines(logs);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.line);
        EXPECT_EQ(f.stored_ids(), c.stored);

        // Cleared so that only the second tick's runs are compared, whereas the dashboard's
        // request list keeps growing and is checked as a whole.
        runs.clear();
        EXPECT_TRUE(server_sync_tick(f.context, {}));
        EXPECT_EQ(runs, c.later_runs);
        EXPECT_EQ(f.seen(), concat(c.requests, c.later_requests));
        EXPECT_EQ(f.stored_ids(), (std::vector<std::string>{"S1", "S2", "S3"}));
    }
}

// The removal meets another writer: it waits SQLite's busy time on the task's clock, not for ever, then
// gives up with a warning that names the job left stored and the way out.
TEST(ServerSyncIt, RemovalMeetingABusyDatabaseGivesUpAfterTheBusyWait) {
    SyncFixture f;
    test::FakeClock clock;
    // The waiting goes through this fake clock, which records each wait, so the test can add them
    // up without spending the time.
    f.context.clock = &clock;
    f.set_poll(listing({f.one_shot_copy()}));
    // Opened before the tick, so the callback only has to take the lock.
    auto other = open_plain_connection(f.context.db_path);
    ASSERT_TRUE(other.ok()) << other.error();
    std::stop_source stop;
    test::LogCapture logs("info", [&](const std::string& line) {
        if (line.find("imported job 'copy'") == std::string::npos) return;
        stop.request_stop();
        // BEGIN IMMEDIATE takes SQLite's write lock at once, not at the first write. It is held
        // until the ROLLBACK below, so the removal meets it on every try.
        EXPECT_TRUE(other->execute("BEGIN IMMEDIATE").ok());
    });
    EXPECT_TRUE(server_sync_tick(f.context, stop.get_token()));

    const auto waits = clock.waits();
    // The waits must add up to exactly five seconds, however they are divided. The nanoseconds
    // start value sets the type of the sum.
    EXPECT_EQ(std::accumulate(waits.begin(), waits.end(), std::chrono::nanoseconds(0)), std::chrono::seconds(5));
    // The transaction wrote nothing, so what is read after it is what the tick left in the store.
    ASSERT_TRUE(other->execute("ROLLBACK").ok());
    EXPECT_EQ(f.stored_ids(), std::vector<std::string>{"S1"});
    auto jobs = JobStore(*other).list_jobs();
    ASSERT_TRUE(jobs.ok()) << jobs.error();
    ASSERT_EQ(jobs->size(), 1u);
    // The warning names the job by its local id, the one the delete command takes, and not by S1;
    // it is therefore read back from the store. No "executing" line appears, as the job never
    // started.
    EXPECT_EQ(
        agent_lines(logs),
        (std::vector<std::string>{
            "INFO Server sync: imported job 'copy' (server_id=S1)",
            "WARN Server sync: DB error: database is locked; one-shot job(s) not started before the stop stay "
            "stored and do not run: 'copy' (id " +
                jobs->front().id + "); deleting them (jobs delete --id ID) lets a later poll import them again"}));
    EXPECT_EQ(f.seen(), std::vector<std::string>{"GET /api/jobs/agent/A1 "});
}

}  // namespace
}  // namespace vyn::agent
