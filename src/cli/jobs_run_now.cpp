#include "cli/jobs_run_now.hpp"

#include <optional>

#include "cli/dashboard_config.hpp"
#include "common/text.hpp"

namespace vyn::cli {
namespace {

// Creates the dashboard's run of the job before anything runs; none without a client or on failure.
std::optional<std::string> create_dashboard_run(const std::string& id, const AgentConfig& config,
                                                const dashboard::ClientOptions& client_options, std::ostream& out,
                                                std::ostream& err) {
    auto client = dashboard_client_from_config(config, client_options);
    if (!client) return std::nullopt;
    auto run = client->create_job_run(id);
    if (!run) {
        err << "Warning: Failed to create job run on dashboard: " << escape_controls(run.error()) << "\n";
        err.flush();
        return std::nullopt;
    }
    out << "Job run created on dashboard: " << escape_controls(*run) << "\n";
    out.flush();
    return std::move(run).value();
}

}  // namespace

Result<void, std::string> run_jobs_run_now(const std::string& id, const AgentConfig& config,
                                           const ManualJobRunner& runner, std::ostream& out, std::ostream& err,
                                           const dashboard::ClientOptions& client_options, std::stop_token stop) {
    out << "Running job " << escape_controls(id) << " immediately...\n";
    out.flush();
    // A stop request also cuts the creation short; the run then never starts.
    dashboard::ClientOptions create_options = client_options;
    if (stop.stop_possible()) create_options.stop = stop;
    std::optional<std::string> dashboard_run = create_dashboard_run(id, config, create_options, out, err);

    auto ran = runner.run_now(id, stop);
    if (ran) {
        out << "Job completed successfully. Run ID: " << *ran << "\n";
        out.flush();
        auto client = dashboard_client_from_config(config, client_options);
        if (client && dashboard_run) {
            auto reported = client->update_job_run(id, *dashboard_run, {"completed", std::nullopt, std::nullopt});
            if (!reported) {
                err << "Warning: Failed to update job run on dashboard: " << escape_controls(reported.error()) << "\n";
                err.flush();
            }
        }
        return ok();
    }

    err << "Job failed: " << escape_controls(ran.error()) << "\n";
    err.flush();
    auto client = dashboard_client_from_config(config, client_options);
    if (client && dashboard_run) {
        // The command fails either way; a failed report changes nothing for the user. A user who
        // stopped the run does not wait for resends.
        const auto sends = stop.stop_requested() ? dashboard::Sends::Once : dashboard::Sends::WithResends;
        (void)client->update_job_run(id, *dashboard_run, {"failed", ran.error(), std::nullopt}, sends);
    }
    return Err("Job execution failed: " + ran.error());
}

}  // namespace vyn::cli
