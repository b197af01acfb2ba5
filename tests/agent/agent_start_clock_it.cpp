// `start` in process on a clock the test moves, against the stand-in dashboard: what the running agent does
// a period after its start is shown without waiting a real period.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_start.hpp"
#include "config/agent_config.hpp"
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

std::vector<RecordedRequest> requests_to(const test::StandInDashboard& dash, const std::string& path) {
    std::vector<RecordedRequest> found;
    for (auto& r : dash.requests()) {
        if (r.path == path) found.push_back(r);
    }
    return found;
}

std::string beat_body(const std::string& status) {
    char name[256] = {0};
    gethostname(name, sizeof name - 1);
    return R"({"agentId":"agent-7","hostname":")" + std::string(name) + R"(","status":")" + status +
           R"(","version":"0.3.0"})";
}

// The periods are StartSeams' defaults, the ones the binary runs with: the first heartbeat and the first
// server-sync poll come exactly one period (30 s) after the start, not a moment before, then every period;
// the shutdown stops both loops and sends the offline beat.
TEST(AgentStartIt, FirstBeatAndSyncPollComeOnePeriodAfterTheStartThenTheOfflineBeat) {
    test::TempDir home;
    test::ScopedEnv env_home("HOME", home.path().c_str());
    test::ScopedEnv env_config("XDG_CONFIG_HOME", home.path().c_str());
    test::ScopedEnv env_timeout("VYN_SHUTDOWN_TIMEOUT_SECS", "60");
    test::StandInDashboard dash;
    dash.reply_with([](const RecordedRequest& r) {
        if (r.path == "/api/agents/register") {
            return StandInReply::with(
                201,
                std::string(R"({"success":true,"data":{"agent":{"id":"agent-7"},"apiKey":")") + kAgentKey + "\"}}");
        }
        if (r.path == "/api/agents/heartbeat") return StandInReply::with(200, R"({"success":true})");
        if (r.path == "/api/jobs/agent/agent-7")
            return StandInReply::with(200, R"({"success":true,"data":{"jobs":[]}})");
        return StandInReply::with(404, "");
    });
    AgentConfig config = AgentConfig::defaults();
    config.api_key = kApiKey;
    fs::create_directories(home / "vyn-agent");
    ASSERT_TRUE(config.save(home / "vyn-agent/config.toml").ok());

    test::LogCapture logs;
    test::ManualClock clock;
    std::promise<void> shutdown;
    std::ostringstream out;
    std::ostringstream err;
    agent::StartSeams seams;
    seams.out = &out;
    seams.err = &err;
    seams.clock = &clock;
    seams.wait_for_shutdown = [waited = shutdown.get_future().share()]() -> Result<signals::StopSignal, std::string> {
        waited.wait();
        return Ok(signals::StopSignal::Terminate);
    };
    std::optional<Result<void, app::CommandError>> result;
    std::thread agent([&] {
        result = agent::run_start({.config = std::nullopt, .dashboard_url = dash.url(), .daemon = false}, seams);
    });
    struct Release {
        std::promise<void>& shutdown;
        std::thread& agent;
        ~Release() {
            if (!agent.joinable()) return;
            shutdown.set_value();
            agent.join();
        }
    } release{shutdown, agent};

    const auto start = clock.now();
    // Heartbeat and sync wait one period; the cron scheduler has polled once and waits its minute.
    ASSERT_TRUE(clock.await_sleepers({start + 30s, start + 30s, start + 60s}));
    ASSERT_EQ(requests_to(dash, "/api/agents/register").size(), 1u);
    clock.advance(30s - 1ms);
    ASSERT_TRUE(clock.await_sleepers({start + 30s, start + 30s, start + 60s}));
    EXPECT_TRUE(requests_to(dash, "/api/agents/heartbeat").empty());
    EXPECT_TRUE(requests_to(dash, "/api/jobs/agent/agent-7").empty());

    clock.advance(1ms);
    ASSERT_TRUE(clock.await_sleepers({start + 60s, start + 60s, start + 60s}));
    auto beats = requests_to(dash, "/api/agents/heartbeat");
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].header("X-API-Key"), kAgentKey);
    EXPECT_EQ(beats[0].body, beat_body("online"));
    auto polls = requests_to(dash, "/api/jobs/agent/agent-7");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].header("X-API-Key"), kAgentKey);

    shutdown.set_value();
    agent.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->ok());
    EXPECT_EQ(out.str(), "Vyn Agent started (agent_id=agent-7). Press Ctrl+C to stop.\nAgent stopped.\n");
    EXPECT_EQ(err.str(), "");
    beats = requests_to(dash, "/api/agents/heartbeat");
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_EQ(beats[1].header("X-API-Key"), kAgentKey);
    EXPECT_EQ(beats[1].body, beat_body("offline"));
    EXPECT_EQ(requests_to(dash, "/api/jobs/agent/agent-7").size(), 1u);
    EXPECT_TRUE(logs.contains("Stopping heartbeat task"));
    EXPECT_TRUE(logs.contains("Stopping server sync task"));
}

}  // namespace
}  // namespace vyn
