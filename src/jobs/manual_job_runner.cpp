/*
 * Looks up a job, runs it through the injected runner between two clock readings, and stores one
 * run record for either outcome.
 */
#include "jobs/manual_job_runner.hpp"

#include "common/time.hpp"
#include "common/uuid.hpp"

namespace vyn {

ManualJobRunner::ManualJobRunner(const JobStore& store, TransferQueue& queue, JobRunner runner, const Clock& clock)
    : store_(store), queue_(queue), runner_(std::move(runner)), clock_(&clock) {}

Result<std::string, std::string> ManualJobRunner::run_now(const std::string& job_id, std::stop_token stop) const {
    auto found = store_.get_job(job_id);
    if (!found) return Err(found.error());
    if (!*found) return Err("Job " + job_id + " not found");
    const ScheduledJob& job = **found;

    JobRun run;
    run.job_id = job_id;
    run.started_at = rfc3339(clock_->wall_now());
    auto executed = runner_(job, queue_, *clock_, std::move(stop));
    run.completed_at = rfc3339(clock_->wall_now());
    run.id = new_uuid();
    if (executed) {
        run.status = JobRunStatus::Success;
    } else {
        run.status = JobRunStatus::Failed;
        run.error_message = executed.error();
    }
    // Saved before the run's own failure is returned, so failed runs are recorded too. If saving
    // fails, the store's error is what the caller gets, even after a successful transfer.
    if (auto saved = store_.save_job_run(run); !saved) return Err(saved.error());
    if (!executed) return Err(executed.error());
    return Ok(run.id);
}

}  // namespace vyn
