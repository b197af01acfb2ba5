#include "cli/jobs_run_now.hpp"

#include <optional>

#include "cli/dashboard_config.hpp"
#include "common/text.hpp"

namespace vyn::cli {
namespace {

// Creates the dashboard's run of the job before anything runs; none without a dashboard or on failure.
std::optional<std::string> create_dashboard_run(const std::string& id, const dashboard::RunReporter& reporter,
                                                std::ostream& out, std::ostream& err) {
    auto run = reporter.create(id);
    if (!run) return std::nullopt;
    if (!*run) {
        err << "Warning: Failed to create job run on dashboard: " << escape_controls(run->error()) << "\n";
        err.flush();
        return std::nullopt;
    }
    out << "Job run created on dashboard: " << escape_controls(**run) << "\n";
    out.flush();
    return std::move(*run).value();
}

}  // namespace

Result<void, std::string> run_jobs_run_now(const std::string& id, const AgentConfig& config,
                                           const ManualJobRunner& runner, std::ostream& out, std::ostream& err,
                                           const dashboard::ClientOptions& client_options, std::stop_token stop) {
    out << "Running job " << escape_controls(id) << " immediately...\n";
    out.flush();
    // A stop request ends the resends, but the run's creation under way is waited for a moment
    // (dashboard::kAfterStop): a run the dashboard made is then reported failed rather than left open there,
    // in one send of the same bound, and the job never starts. A second Ctrl+C ends the process at once.
    dashboard::ClientOptions options = client_options;
    if (stop.stop_possible()) options.stop = stop;
    std::optional<std::string> dashboard_run =
        create_dashboard_run(id, run_reporter_from_config(config, options), out, err);

    auto ran = runner.run_now(id, stop);
    if (ran) {
        out << "Job completed successfully. Run ID: " << *ran << "\n";
        out.flush();
    } else {
        err << "Job failed: " << escape_controls(ran.error()) << "\n";
        err.flush();
    }
    const auto reporter = run_reporter_from_config(config, options);
    if (ran) {
        if (!dashboard_run) return ok();
        if (auto reported = reporter.finish(id, *dashboard_run, ran); !reported) {
            err << "Warning: Failed to update job run on dashboard: " << escape_controls(reported.error()) << "\n";
            err.flush();
        }
        return ok();
    }
    if (dashboard_run) {
        // The command fails either way; a failed report changes nothing for the user.
        (void)reporter.finish(id, *dashboard_run, ran);
    }
    return Err("Job execution failed: " + ran.error());
}

}  // namespace vyn::cli
