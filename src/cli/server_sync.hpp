// The server sync of a registered agent: every period it polls the dashboard for the agent's jobs,
// imports the new ones and runs the new one-shot jobs, reporting each run to the dashboard.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "core/queue.hpp"
#include "dashboard/client.hpp"
#include "jobs/job.hpp"

namespace vyn::cli {

// Runs one job without hooks on the given queue until done or stopped: the transfer id, or the failure.
using OneShotRunner =
    std::function<Result<std::string, std::string>(const ScheduledJob&, TransferQueue&, std::stop_token)>;

struct ServerSyncContext {
    std::string dashboard_url;
    std::string agent_key;
    std::string agent_id;
    std::filesystem::path db_path;
    std::shared_ptr<TransferQueue> queue;  // only its shutdown flag is read
    std::chrono::milliseconds period{30000};
    // Seams: the options of each tick's dashboard client (the task sets their stop token) and the
    // runner of one-shot jobs (empty: the job executor).
    dashboard::ClientOptions client_options;
    OneShotRunner run_job;
    const Clock* clock = &real_clock();  // the ticks' grid; must outlive the loop
};

// One tick's work; false when the queue's shutdown flag was set and the task must end.
bool server_sync_tick(const ServerSyncContext& context, std::stop_token stop);

// Ticks one period after the start and then every period on a fixed grid, until stopped or the
// shutdown flag is seen. A stop request cancels the poll, import wait or one-shot run in progress.
void run_server_sync_loop(const ServerSyncContext& context, std::stop_token stop);

}  // namespace vyn::cli
