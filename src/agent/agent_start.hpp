// The `start` command: the running agent, from loading the configuration to the graceful shutdown.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "agent/server_sync.hpp"
#include "app/command_error.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/signals.hpp"
#include "dashboard/agent_http.hpp"
#include "dashboard/client.hpp"

namespace vyn::agent {

// The given URL unchanged, else the built-in default dashboard URL.
std::string or_default_dashboard_url(const std::optional<std::string>& url);

// What the command line gives `start`.
struct StartOptions {
    std::optional<std::filesystem::path> config;
    std::optional<std::string> dashboard_url;
    bool daemon = false;
};

// Seams for tests; the defaults are what the agent uses.
struct StartSeams {
    std::ostream* out = nullptr;  // null: standard output
    std::ostream* err = nullptr;  // null: standard error
    // Blocks until the shutdown is asked for and names the signal; fails when no wait can be set up.
    std::function<Result<signals::StopSignal, std::string>()> wait_for_shutdown;  // empty: the signals
    dashboard::AgentHttpClient http;
    std::chrono::milliseconds heartbeat_period{30000};
    std::chrono::milliseconds sync_period{30000};
    std::chrono::milliseconds cron_period{60000};
    std::chrono::milliseconds shutdown_check{100};  // how often the shutdown counts running transfers
    // Every period and wait of the agent and the wall time of what it stamps; must outlive the run.
    const Clock* clock = &real_clock();
    dashboard::ClientOptions sync_client_options;
    JobRunner run_one_shot = execute_stored_job;
};

// Runs the agent until the shutdown is asked for; success after the shutdown. Without an API key it
// writes its own error line and fails with an already reported error.
Result<void, app::CommandError> run_start(const StartOptions& args, const StartSeams& seams = {});

}  // namespace vyn::agent
