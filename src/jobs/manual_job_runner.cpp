#include "jobs/manual_job_runner.hpp"

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "jobs/executor.hpp"

namespace vyn {

ManualJobRunner::ManualJobRunner(const JobStore& store, TransferQueue& queue, JobExecutor executor)
    : store_(store), queue_(queue), executor_(std::move(executor)) {
    if (!executor_) {
        executor_ = [](const ScheduledJob& job, const std::optional<JobHooks>& hooks, TransferQueue& queue,
                       std::stop_token stop) {
            ExecutorSeams seams;
            seams.stop = std::move(stop);
            return execute_job(job, hooks, queue, seams);
        };
    }
}

Result<std::string, std::string> ManualJobRunner::run_now(const std::string& job_id, std::stop_token stop) const {
    auto found = store_.get_job(job_id);
    if (!found) return Err(found.error());
    if (!*found) return Err("Job " + job_id + " not found");
    const ScheduledJob& job = **found;
    std::optional<JobHooks> hooks = job.hooks;

    JobRun run;
    run.job_id = job_id;
    run.started_at = now_rfc3339();
    auto executed = executor_(job, hooks, queue_, std::move(stop));
    run.completed_at = now_rfc3339();
    run.id = new_uuid();
    if (executed) {
        run.status = JobRunStatus::Success;
    } else {
        run.status = JobRunStatus::Failed;
        run.error_message = executed.error();
    }
    if (auto saved = store_.save_job_run(run); !saved) return Err(saved.error());
    if (!executed) return Err(executed.error());
    return Ok(run.id);
}

}  // namespace vyn
