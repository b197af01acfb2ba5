// `start` in process on a clock the test moves, against the stand-in dashboard: what the running agent does
// a period after its start is shown without waiting a real period.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_start.hpp"
#include "config/agent_config.hpp"
#include "db/database.hpp"
#include "jobs/persistence.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in_dashboard.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RecordedRequest;
using test::StandInReply;

constexpr const char* kApiKey = "vyn_lk_0123456789abcdef";
constexpr const char* kAgentKey = "vyn_ak_agent-key-7";
constexpr size_t kGiB = size_t{1} << 30;

std::string beat_body(const std::string& status) {
    char name[256] = {0};
    gethostname(name, sizeof name - 1);
    return R"({"agentId":"agent-7","hostname":")" + std::string(name) + R"(","status":")" + status +
           R"(","version":"0.3.0"})";
}

// A configuration with the API key under a private HOME, and `start` run on its own thread with a manual
// clock and a shutdown the test asks for.
class AgentStartIt : public testing::Test {
protected:
    void TearDown() override { stop(); }

    // `agent_id`: a stored identity (under kAgentKey); none registers at the start.
    void start(const std::optional<std::string>& agent_id = std::nullopt) {
        AgentConfig config = AgentConfig::defaults();
        config.api_key = kApiKey;
        config.dashboard_url = dash_.url();
        config.agent_id = agent_id;
        if (agent_id) config.agent_key = kAgentKey;
        fs::create_directories(home_ / "vyn-agent");
        ASSERT_TRUE(config.save(home_ / "vyn-agent/config.toml").ok());
        seams_.out = &out_;
        seams_.err = &err_;
        seams_.clock = &clock_;
        shutdown_ = std::promise<void>();
        shutdown_asked_ = false;
        seams_.wait_for_shutdown = [waited = shutdown_.get_future().share()] {
            waited.wait();
            return Result<signals::StopSignal, std::string>(Ok(signals::StopSignal::Terminate));
        };
        agent_ = std::thread([this] { result_ = agent::run_start({}, seams_); });
    }
    void ask_shutdown() {
        if (shutdown_asked_) return;
        shutdown_asked_ = true;
        shutdown_.set_value();
    }
    // Asks for the shutdown and waits for run_start to return.
    void stop() {
        if (!agent_.joinable()) return;
        ask_shutdown();
        agent_.join();
    }

    // Starts the agent again with the stored identity, lets its first poll after the restart run, and
    // stops it.
    void restart_through_the_first_poll() {
        const auto restart = clock_.now();
        ASSERT_NO_FATAL_FAILURE(start("agent-7"));
        ASSERT_TRUE(clock_.await_sleepers({restart + 30s, restart + 30s, restart + 60s}));
        clock_.advance(30s);
        ASSERT_TRUE(clock_.await_sleepers({restart + 60s, restart + 60s, restart + 60s}));
        stop();
    }

    test::TempDir home_;
    test::ScopedEnv env_home_{"HOME", home_.path().c_str()};
    test::ScopedEnv env_config_{"XDG_CONFIG_HOME", home_.path().c_str()};
    test::ScopedEnv env_timeout_{"VYN_SHUTDOWN_TIMEOUT_SECS", "60"};
    test::StandInDashboard dash_;
    test::LogCapture logs_;
    test::ManualClock clock_;
    const Clock::time_point start_ = clock_.now();
    agent::StartSeams seams_;
    std::ostringstream out_;
    std::ostringstream err_;
    std::promise<void> shutdown_;
    bool shutdown_asked_ = false;
    std::optional<Result<void, app::CommandError>> result_;
    std::thread agent_;
};

// The periods are StartSeams' defaults, the ones the binary runs with: the first heartbeat and the first
// server-sync poll come exactly one period (30 s) after the start, not a moment before; the shutdown stops
// both loops and sends the offline beat.
TEST_F(AgentStartIt, FirstBeatAndSyncPollComeOnePeriodAfterTheStartThenTheOfflineBeat) {
    dash_.reply_with([](const RecordedRequest& r) {
        if (r.path == "/api/agents/register") {
            return test::registered_reply("agent-7", kAgentKey);
        }
        if (r.path == "/api/agents/heartbeat") return StandInReply::with(200, R"({"success":true})");
        if (r.path == "/api/jobs/agent/agent-7")
            return StandInReply::with(200, R"({"success":true,"data":{"jobs":[]}})");
        return StandInReply::with(404, "");
    });
    ASSERT_NO_FATAL_FAILURE(start());
    // Heartbeat and sync wait one period; the cron scheduler has polled once and waits its minute.
    ASSERT_TRUE(clock_.await_sleepers({start_ + 30s, start_ + 30s, start_ + 60s}));
    ASSERT_EQ(dash_.requests_to("/api/agents/register").size(), 1u);
    clock_.advance(30s - 1ms);
    ASSERT_TRUE(clock_.await_sleepers({start_ + 30s, start_ + 30s, start_ + 60s}));
    EXPECT_TRUE(dash_.requests_to("/api/agents/heartbeat").empty());
    EXPECT_TRUE(dash_.requests_to("/api/jobs/agent/agent-7").empty());

    clock_.advance(1ms);
    ASSERT_TRUE(clock_.await_sleepers({start_ + 60s, start_ + 60s, start_ + 60s}));
    auto beats = dash_.requests_to("/api/agents/heartbeat");
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].header("X-API-Key"), kAgentKey);
    EXPECT_EQ(beats[0].body, beat_body("online"));
    auto polls = dash_.requests_to("/api/jobs/agent/agent-7");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].header("X-API-Key"), kAgentKey);

    stop();
    ASSERT_TRUE(result_.has_value());
    EXPECT_TRUE(result_->ok());
    EXPECT_EQ(out_.str(), "Vyn Agent started (agent_id=agent-7). Press Ctrl+C to stop.\nAgent stopped.\n");
    EXPECT_EQ(err_.str(), "");
    beats = dash_.requests_to("/api/agents/heartbeat");
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_EQ(beats[1].header("X-API-Key"), kAgentKey);
    EXPECT_EQ(beats[1].body, beat_body("offline"));
    EXPECT_EQ(dash_.requests_to("/api/jobs/agent/agent-7").size(), 1u);
    EXPECT_TRUE(logs_.contains("Stopping heartbeat task"));
    EXPECT_TRUE(logs_.contains("Stopping server sync task"));
}

// This process's peak resident memory (VmHWM) in KiB, 0 when it cannot be read.
long peak_memory_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// A periodic beat answered with a 1 GiB body: nobody reads it, so the agent takes it whole without holding
// it (this process, agent and stand-in together, stays far below it), no heartbeat fails and the job poll
// of the same tick follows.
TEST_F(AgentStartIt, HeartbeatAnsweredWithOneGibIsNotHeld) {
    dash_.reply_with([](const RecordedRequest& r) {
        if (r.path == "/api/agents/heartbeat") {
            StandInReply reply;
            reply.generated_bytes = kGiB;
            return reply;
        }
        if (r.path == "/api/jobs/agent/agent-7")
            return StandInReply::with(200, R"({"success":true,"data":{"jobs":[]}})");
        return StandInReply::with(404, "");
    });
    ASSERT_NO_FATAL_FAILURE(start("agent-7"));
    ASSERT_TRUE(clock_.await_sleepers({start_ + 30s, start_ + 30s, start_ + 60s}));
    clock_.advance(30s);
    ASSERT_TRUE(clock_.await_sleepers({start_ + 60s, start_ + 60s, start_ + 60s}, 120s));
    EXPECT_EQ(dash_.generated_bodies_ended(), 1);
    EXPECT_EQ(dash_.generated_bytes_sent(), kGiB);
    EXPECT_EQ(dash_.requests_to("/api/jobs/agent/agent-7").size(), 1u);
    EXPECT_LT(peak_memory_kib(), 256 * 1024);
    stop();
    for (const auto& line : logs_.lines()) EXPECT_NE(line.rfind("WARN", 0), 0u) << line;
}

// A stop that reaches the server sync after its import stored a one-shot job and before the job started (the
// import waited for another writer's lock meanwhile): the job leaves the store again, and the next start's
// poll of the same listing imports it and runs it once, with one run on the dashboard.
TEST_F(AgentStartIt, OneShotJobAStopKeptFromStartingRunsOnceAfterTheRestart) {
    dash_.reply_with([](const RecordedRequest& r) {
        if (r.path == "/api/agents/heartbeat") return StandInReply::with(200, R"({"success":true})");
        if (r.path == "/api/jobs/agent/agent-7") {
            return StandInReply::with(
                200, R"({"success":true,"data":{"jobs":[{"id":"S1","name":"copy","schedule":"0 2 * * *",)"
                     R"("source":"/in/a","destination":"/out/a","protocol":"local","enabled":true,"oneShot":true}]}})");
        }
        if (r.path == "/api/jobs/S1/runs") {
            return StandInReply::with(201, R"({"success":true,"data":{"run":{"id":"R-1"}}})");
        }
        if (r.path == "/api/jobs/S1/runs/R-1") return StandInReply::with(200, "");
        return StandInReply::with(404, "");
    });
    std::atomic<int> runs{0};
    seams_.run_one_shot = [&](const ScheduledJob&, TransferQueue&, const Clock&, std::stop_token) {
        ++runs;
        return Result<std::string, std::string>(Ok(std::string("T-1")));
    };
    const fs::path db = home_ / "vyn-agent/agent.db";
    auto stored = [&] {
        auto conn = open_plain_connection(db);
        EXPECT_TRUE(conn.ok()) << conn.error();
        auto ids = JobStore(*conn).server_job_ids();
        EXPECT_TRUE(ids.ok()) << ids.error();
        return ids->count("S1") > 0;
    };

    ASSERT_NO_FATAL_FAILURE(start("agent-7"));
    ASSERT_TRUE(clock_.await_sleepers({start_ + 30s, start_ + 30s, start_ + 60s}));
    auto writer = open_plain_connection(db);
    ASSERT_TRUE(writer.ok()) << writer.error();
    ASSERT_TRUE(writer->execute("BEGIN IMMEDIATE").ok());
    clock_.advance(30s);
    // The import waits for the lock in its first busy step; the shutdown stops the sync meanwhile. Until the
    // lock is given back and the step has passed, a failure here must not end the test: the sync would
    // sleep on for good on this fixture's clock.
    EXPECT_TRUE(clock_.await_sleepers({start_ + 30s + 1ms, start_ + 60s, start_ + 60s}));
    ask_shutdown();
    EXPECT_TRUE(test::eventually([&] { return logs_.contains("Step 3: Transfer status before shutdown wait"); }));
    EXPECT_TRUE(writer->execute("ROLLBACK").ok());
    clock_.advance(100ms);  // past any busy step
    stop();
    EXPECT_TRUE(logs_.contains("Server sync: imported job 'copy' (server_id=S1)"));
    EXPECT_TRUE(logs_.contains(
        "INFO vyn_agent_cli: Server sync: 1 imported one-shot job(s) not started before the stop; a later poll "
        "imports them again"));
    EXPECT_FALSE(stored());
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(dash_.requests_to("/api/jobs/S1/runs").empty());

    ASSERT_NO_FATAL_FAILURE(restart_through_the_first_poll());
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(stored());
    EXPECT_EQ(dash_.requests_to("/api/jobs/S1/runs").size(), 1u);
    auto reports = dash_.requests_to("/api/jobs/S1/runs/R-1");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].body, R"({"status":"completed"})");
}

// The dashboard's run of a one-shot job is being created when the shutdown begins: the creation is not aborted.
// Answered within the shutdown's limit, the job counts as started: it does not run, its run is reported
// cancelled and no later start runs it. Unanswered, the job leaves the store, and the next start's poll of the
// same listing imports it and runs it once, with a new run reported completed.
class AgentStartRunCreationIt : public AgentStartIt {
protected:
    void stop_while_the_run_is_created(bool answered_in_time) {
        // Shared with the stand-in's script and the agent, which may outlive this function when it fails early.
        struct Shared {
            std::promise<void> release;
            std::shared_future<void> released = release.get_future().share();
            std::atomic<int> creations{0};
            std::atomic<int> runs{0};
        };
        auto shared = std::make_shared<Shared>();
        dash_.reply_with([shared](const RecordedRequest& r) {
            if (r.path == "/api/agents/heartbeat") return StandInReply::with(200, R"({"success":true})");
            if (r.path == "/api/jobs/agent/agent-7") {
                return StandInReply::with(
                    200,
                    R"({"success":true,"data":{"jobs":[{"id":"S1","name":"copy","schedule":"0 2 * * *",)"
                    R"("source":"/in/a","destination":"/out/a","protocol":"local","enabled":true,"oneShot":true}]}})");
            }
            if (r.path == "/api/jobs/S1/runs") {
                const int n = ++shared->creations;
                if (n == 1) shared->released.wait_for(20s);
                return StandInReply::with(201,
                                          R"({"success":true,"data":{"run":{"id":"R-)" + std::to_string(n) + R"("}}})");
            }
            if (r.path.rfind("/api/jobs/S1/runs/", 0) == 0) return StandInReply::with(200, "");
            return StandInReply::with(404, "");
        });
        seams_.run_one_shot = [shared](const ScheduledJob&, TransferQueue&, const Clock&, std::stop_token) {
            ++shared->runs;
            return Result<std::string, std::string>(Ok(std::string("T-1")));
        };
        const std::atomic<int>& creations = shared->creations;
        const std::atomic<int>& runs = shared->runs;
        auto stored = [&] {
            auto conn = open_plain_connection(home_ / "vyn-agent/agent.db");
            EXPECT_TRUE(conn.ok()) << conn.error();
            auto ids = JobStore(*conn).server_job_ids();
            EXPECT_TRUE(ids.ok()) << ids.error();
            return ids->count("S1") > 0;
        };
        auto reports = [&](const std::string& run) {
            std::vector<std::string> bodies;
            for (const auto& r : dash_.requests_to("/api/jobs/S1/runs/" + run)) bodies.push_back(r.body);
            return bodies;
        };

        ASSERT_NO_FATAL_FAILURE(start("agent-7"));
        ASSERT_TRUE(clock_.await_sleepers({start_ + 30s, start_ + 30s, start_ + 60s}));
        clock_.advance(30s);
        EXPECT_TRUE(test::eventually([&] { return creations == 1; }));
        ask_shutdown();
        // The stop has reached the server sync once Step 3 is logged.
        EXPECT_TRUE(test::eventually([&] { return logs_.contains("Step 3: Transfer status before shutdown wait"); }));
        if (answered_in_time) shared->release.set_value();
        stop();
        if (!answered_in_time) shared->release.set_value();
        EXPECT_EQ(runs, 0);
        if (answered_in_time) {
            EXPECT_TRUE(logs_.contains("Server sync: oneShot job 'copy' failed: Transfer cancelled"));
            EXPECT_EQ(reports("R-1"),
                      std::vector<std::string>{R"({"errorMessage":"Transfer cancelled","status":"failed"})"});
        } else {
            EXPECT_TRUE(logs_.contains(
                "INFO vyn_agent_cli: Server sync: 1 imported one-shot job(s) not started before the stop; a later "
                "poll imports them again"));
            EXPECT_TRUE(reports("R-1").empty());
        }
        EXPECT_EQ(stored(), answered_in_time);

        ASSERT_NO_FATAL_FAILURE(restart_through_the_first_poll());
        EXPECT_TRUE(stored());
        EXPECT_EQ(runs, answered_in_time ? 0 : 1);
        EXPECT_EQ(creations, answered_in_time ? 1 : 2);
        EXPECT_EQ(reports("R-1").size(), answered_in_time ? 1u : 0u);
        if (!answered_in_time) {
            EXPECT_EQ(reports("R-2"), std::vector<std::string>{R"({"status":"completed"})"});
        }
    }
};

TEST_F(AgentStartRunCreationIt, RunAnsweredWithinTheLimitIsReportedCancelledAndNotRunAgain) {
    stop_while_the_run_is_created(true);
}

TEST_F(AgentStartRunCreationIt, RunUnansweredWithinTheLimitLeavesTheJobToRunOnceAfterTheRestart) {
    stop_while_the_run_is_created(false);
}

}  // namespace
}  // namespace vyn
