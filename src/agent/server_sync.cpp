#include "agent/server_sync.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <span>

#include "agent/job_import.hpp"
#include "agent/log_target.hpp"
#include "common/log.hpp"
#include "common/stop_wait.hpp"
#include "core/protocols/protocol.hpp"
#include "dashboard/run_reporter.hpp"

namespace vyn::agent {
namespace {

// The import is the tick's blocking work: nothing it throws may end the task.
std::optional<ImportOutcome> import_or_warn(const ServerSyncContext& context,
                                            const std::vector<dashboard::JobConfig>& configs) {
    try {
        auto imported = import_server_jobs(context.db_path, configs, *context.clock);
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
    return context.run_job(without_hooks(job), queue, *context.clock, std::move(stop));
}

Result<dashboard::DashboardClient, std::string> make_client(const ServerSyncContext& context,
                                                            dashboard::ClientOptions options) {
    dashboard::DashboardConfig config;
    config.base_url = context.dashboard_url;
    config.api_key = context.agent_key;
    config.client_enabled = true;
    auto created = dashboard::DashboardClient::create(std::move(config), std::move(options));
    if (!created) return Err(std::move(created).error());
    return Ok(std::move(created).value().with_agent_id(context.agent_id));
}

// Reports a run's outcome ("completion" or "failure" in the warning). A stop request does not abort the
// report: it is then one send within the client's limit for a send after a stop.
void report_run(const dashboard::RunReporter& reporter, const std::string& job_id, const std::string& run_id,
                const Result<std::string, std::string>& outcome) {
    if (auto reported = reporter.finish(job_id, run_id, outcome); !reported) {
        log::warn(kAgentTarget, "Server sync: failed to report job {}: {}", outcome ? "completion" : "failure",
                  reported.error());
    }
}

// Runs one one-shot job and reports its outcome when the dashboard issued a run; false when the stop kept
// it from starting. The stop does not abort the run's creation: with a run id the job counts as started,
// does not run and is reported failed with "Transfer cancelled", so that no dashboard run stays open.
// Without one it has not started.
bool execute_and_report(const ServerSyncContext& context, const dashboard::RunReporter& reporter,
                        const ScheduledJob& job, std::stop_token stop) {
    log::info(kAgentTarget, "Server sync: executing oneShot job '{}'", job.name);
    const std::string dashboard_job_id = job.server_job_id.value_or("");
    // A run that cannot be created leaves only the client's own events; the job runs regardless.
    std::optional<std::string> run_id;
    if (auto run = reporter.create(dashboard_job_id); run && *run) run_id = std::move(*run).value();
    if (stop.stop_requested() && !run_id) return false;

    TransferQueue queue;
    Result<std::string, std::string> outcome = Err(std::string(kTransferCancelled));
    if (!stop.stop_requested()) outcome = run_one_shot(context, job, queue, stop);

    if (outcome) {
        log::info(kAgentTarget, "Server sync: oneShot job '{}' completed: {}", job.name, *outcome);
    } else {
        log::error(kAgentTarget, "Server sync: oneShot job '{}' failed: {}", job.name, outcome.error());
    }
    if (run_id) report_run(reporter, dashboard_job_id, *run_id, outcome);
    return true;
}

// "'name' (id ID)" for each job, comma separated.
std::string job_list(std::span<const ScheduledJob> jobs) {
    std::string out;
    for (const auto& job : jobs) {
        if (!out.empty()) out += ", ";
        out += fmt::format("'{}' (id {})", job.name, job.id);
    }
    return out;
}

// The one-shot jobs a stop kept from starting leave the store again in one transaction: stored with the
// schedule "oneshot" and their dashboard id, no later poll would import them and no scheduler would run
// them. The shutdown waits for this task, so the removal gets the whole busy wait.
void remove_not_started(const ServerSyncContext& context, std::span<const ScheduledJob> jobs) {
    if (jobs.empty()) return;
    if (auto removed = remove_imported_jobs(context.db_path, jobs, *context.clock); !removed) {
        log::warn(kAgentTarget,
                  "Server sync: DB error: {}; one-shot job(s) not started before the stop stay stored and do not run: "
                  "{}; deleting them (jobs delete --id ID) lets a later poll import them again",
                  removed.error(), job_list(jobs));
        return;
    }
    log::info(kAgentTarget,
              "Server sync: {} imported one-shot job(s) not started before the stop; a later poll imports them again",
              jobs.size());
}

}  // namespace

bool server_sync_tick(const ServerSyncContext& context, std::stop_token stop) {
    if (context.queue && context.queue->is_shutdown()) {
        log::info(kAgentTarget, "Shutdown in progress, stopping server sync loop");
        return false;
    }
    // A stopped task ends at its next wait: the loop's sleep sees the same request.
    if (stop.stop_requested()) return true;

    dashboard::ClientOptions options = context.client_options;
    options.stop = stop;
    auto created = make_client(context, std::move(options));
    if (!created) {
        log::warn(kAgentTarget, "Server sync: failed to create client: {}", created.error());
        return true;
    }
    auto client = std::move(created).value();

    auto configs = client.poll_job_configs();
    if (stop.stop_requested()) return true;
    if (!configs) {
        log::debug(kAgentTarget, "Server sync poll failed: {}", configs.error());
        return true;
    }
    // Nothing listed: the database is not opened.
    if (configs->empty()) return true;

    auto outcome = import_or_warn(context, *configs);
    if (!outcome) return true;
    const std::span<const ScheduledJob> one_shot = outcome->one_shot_jobs;
    if (stop.stop_requested()) {
        remove_not_started(context, one_shot);
        return true;
    }
    if (outcome->imported > 0) {
        log::info(kAgentTarget, "Server sync: imported {} new job(s)", outcome->imported);
    }
    const dashboard::RunReporter reporter(std::move(client));
    for (size_t i = 0; i < one_shot.size(); ++i) {
        // A job that started stays stored whatever the stop does to it: it ran, or its run was reported.
        if (stop.stop_requested() || !execute_and_report(context, reporter, one_shot[i], stop)) {
            remove_not_started(context, one_shot.subspan(i));
            return true;
        }
    }
    return true;
}

void run_server_sync_loop(const ServerSyncContext& context, std::stop_token stop) {
    const Clock& clock = *context.clock;
    run_periodically(clock, clock.now() + context.period, context.period, stop,
                     [&] { return server_sync_tick(context, stop); });
}

}  // namespace vyn::agent
