/*
 * Translates a job's outcome into a run update and forwards run creation and completion to the
 * client, or does nothing when no client is held.
 */
#include "dashboard/run_reporter.hpp"

namespace vyn::dashboard {

JobRunUpdate run_update(const Result<std::string, std::string>& outcome) {
    if (outcome) return {"completed", std::nullopt, std::nullopt};
    return {"failed", outcome.error(), std::nullopt};
}

std::optional<Result<std::string, std::string>> RunReporter::create(const std::string& job_id) const {
    if (!client_) return std::nullopt;
    return client_->create_job_run(job_id);
}

Result<void, std::string> RunReporter::finish(const std::string& job_id, const std::string& run_id,
                                              const Result<std::string, std::string>& outcome) const {
    if (!client_) return ok();
    // The run_id must be the one create returned for this job.
    return client_->update_job_run(job_id, run_id, run_update(outcome));
}

}  // namespace vyn::dashboard
