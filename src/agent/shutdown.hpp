// The graceful shutdown of a running agent: five logged steps over the shared queue, then the cron
// scheduler is stopped, the dashboard told that the agent is offline and the PID file removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "common/background_task.hpp"
#include "common/clock.hpp"
#include "core/queue.hpp"
#include "dashboard/agent_http.hpp"

namespace vyn::agent {

struct AgentTasks {
    BackgroundTask cron;
    BackgroundTask heartbeat;  // only while registered
    BackgroundTask sync;       // only while registered
};

struct ShutdownContext {
    std::shared_ptr<TransferQueue> queue;
    uint64_t timeout_secs = 60;
    bool registered = false;
    std::optional<std::string> agent_id;
    std::string agent_key;
    std::string dashboard_url;
    std::string version;
    std::shared_ptr<const dashboard::AgentHttpClient> http;
    std::filesystem::path pid_file;
    // How long the cron scheduler and the heartbeat get, once stopped, to remove their temporary files and
    // send their last report; the server sync is waited for until it ends.
    std::chrono::milliseconds cleanup_grace = kStoppedTaskGrace;
    // How often Step 4 counts the running transfers.
    std::chrono::milliseconds check_every{100};
    // The clock of that wait and of the grace's deadline; must outlive the shutdown.
    const Clock* clock = &real_clock();
};

// Never fails: every problem is logged and passed over. Ends with "Agent stopped." on `out`.
void shutdown_agent(const ShutdownContext& context, AgentTasks& tasks, std::ostream& out);

}  // namespace vyn::agent
