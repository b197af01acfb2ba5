// The server sync of a registered agent: every period it polls the dashboard for the agent's jobs,
// imports the new ones and runs the new one-shot jobs, reporting each run to the dashboard.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "common/background_task.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "core/queue.hpp"
#include "dashboard/client.hpp"
#include "jobs/job.hpp"
#include "jobs/job_runner.hpp"

namespace vyn::agent {

struct ServerSyncContext {
    std::string dashboard_url;
    std::string agent_key;
    std::string agent_id;
    std::filesystem::path db_path;
    std::shared_ptr<TransferQueue> queue;  // only its shutdown flag is read
    std::chrono::milliseconds period{30000};
    // Seams: the options of each tick's dashboard client (the task sets their stop token) and the
    // runner of one-shot jobs, which gets them without their hooks.
    dashboard::ClientOptions client_options;
    JobRunner run_job = execute_stored_job;
    const Clock* clock = &real_clock();  // the ticks' grid and the runs' clock; must outlive the loop
};

// One tick's work; false when the queue's shutdown flag was set and the task must end.
bool server_sync_tick(const ServerSyncContext& context, std::stop_token stop);

// Ticks one period after the start and then every period on a fixed grid, until stopped or the
// shutdown flag is seen. A stop request cancels the poll in progress, and a one-shot run whose dashboard
// run exists: that run is reported with the run's outcome ("Transfer cancelled" when the stop ended it) in
// one send. A run being created when the stop comes is waited for (dashboard::kAfterStop): with its id the
// job counts as started. The one-shot jobs of the tick that the stop kept from starting (no run id among
// them) leave the store again, for a later start's poll to import and run; when that fails, a warning names
// them. What the task does after a stop is thus bounded by that send limit and the database's busy wait.
void run_server_sync_loop(const ServerSyncContext& context, std::stop_token stop);

}  // namespace vyn::agent
