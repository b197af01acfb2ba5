#include "cli/server_sync.hpp"

#include <exception>
#include <optional>

#include "cli/job_import.hpp"
#include "cli/registration.hpp"
#include "common/log.hpp"
#include "common/stop_wait.hpp"
#include "jobs/executor.hpp"

namespace vyn::cli {
namespace {

// The import is the tick's blocking work: nothing it throws may end the task.
std::optional<ImportOutcome> import_or_warn(const ServerSyncContext& context,
                                            const std::vector<dashboard::JobConfig>& configs) {
    try {
        auto imported = import_server_jobs(context.db_path, configs);
        if (!imported) {
            log::warn(kAgentTarget, "Server sync: DB error: {}", imported.error());
            return std::nullopt;
        }
        return std::move(imported).value();
    } catch (const std::exception& e) {
        log::warn(kAgentTarget, "Server sync: blocking task error: {}", std::string(e.what()));
    } catch (...) {
        log::warn(kAgentTarget, "Server sync: blocking task error: {}", std::string("unknown error"));
    }
    return std::nullopt;
}

Result<std::string, std::string> run_one_shot(const ServerSyncContext& context, const ScheduledJob& job,
                                              TransferQueue& queue, std::stop_token stop) {
    if (context.run_job) return context.run_job(job, queue, stop);
    ExecutorSeams seams;
    seams.stop = stop;
    return execute_job(job, std::nullopt, queue, seams);
}

// Runs one one-shot job and reports its outcome when the dashboard issued a run. A stop request ends
// the task at once: the run it interrupted is neither logged as failed nor reported, as an aborted task
// leaves it.
void execute_and_report(const ServerSyncContext& context, const dashboard::DashboardClient& client,
                        const ScheduledJob& job, std::stop_token stop) {
    log::info(kAgentTarget, "Server sync: executing oneShot job '{}'", job.name);
    const std::string dashboard_job_id = job.server_job_id.value_or("");
    // A run that cannot be created leaves only the client's own events; the job runs regardless.
    std::optional<std::string> run_id;
    if (auto run = client.create_job_run(dashboard_job_id)) run_id = std::move(run).value();
    if (stop.stop_requested()) return;

    TransferQueue queue;
    auto outcome = run_one_shot(context, job, queue, stop);
    if (stop.stop_requested()) return;

    if (outcome) {
        log::info(kAgentTarget, "Server sync: oneShot job '{}' completed: {}", job.name, *outcome);
        if (!run_id) return;
        auto reported = client.update_job_run(dashboard_job_id, *run_id, {"completed", std::nullopt, std::nullopt});
        if (!reported && !stop.stop_requested()) {
            log::warn(kAgentTarget, "Server sync: failed to report job completion: {}", reported.error());
        }
        return;
    }
    log::error(kAgentTarget, "Server sync: oneShot job '{}' failed: {}", job.name, outcome.error());
    if (!run_id) return;
    auto reported = client.update_job_run(dashboard_job_id, *run_id, {"failed", outcome.error(), std::nullopt});
    if (!reported && !stop.stop_requested()) {
        log::warn(kAgentTarget, "Server sync: failed to report job failure: {}", reported.error());
    }
}

}  // namespace

bool server_sync_tick(const ServerSyncContext& context, std::stop_token stop) {
    if (context.queue && context.queue->is_shutdown()) {
        log::info(kAgentTarget, "Shutdown in progress, stopping server sync loop");
        return false;
    }
    // A stopped task ends at its next wait: the loop's sleep sees the same request.
    if (stop.stop_requested()) return true;

    dashboard::DashboardConfig config;
    config.base_url = context.dashboard_url;
    config.api_key = context.agent_key;
    config.client_enabled = true;
    dashboard::ClientOptions options = context.client_options;
    options.stop = stop;
    auto created = dashboard::DashboardClient::create(std::move(config), std::move(options));
    if (!created) {
        log::warn(kAgentTarget, "Server sync: failed to create client: {}", created.error());
        return true;
    }
    const auto client = std::move(created).value().with_agent_id(context.agent_id);

    auto configs = client.poll_job_configs();
    if (stop.stop_requested()) return true;
    if (!configs) {
        log::debug(kAgentTarget, "Server sync poll failed: {}", configs.error());
        return true;
    }
    // Nothing listed: the database is not opened.
    if (configs->empty()) return true;

    auto outcome = import_or_warn(context, *configs);
    if (!outcome || stop.stop_requested()) return true;
    if (outcome->imported > 0) {
        log::info(kAgentTarget, "Server sync: imported {} new job(s)", outcome->imported);
    }
    for (const auto& job : outcome->one_shot_jobs) {
        if (stop.stop_requested()) return true;
        execute_and_report(context, client, job, stop);
    }
    return true;
}

void run_server_sync_loop(const ServerSyncContext& context, std::stop_token stop) {
    const Clock& clock = *context.clock;
    run_periodically(clock, clock.now() + context.period, context.period, stop,
                     [&] { return server_sync_tick(context, stop); });
}

}  // namespace vyn::cli
