/*
 * Runs a stored job in the caller's thread and writes one finished row to job_runs. The
 * constructor settles which executor is used, so run_job_now can call it unchecked, and each store
 * call borrows the connection of the database held here.
 */
#include "jobs/scheduler.hpp"

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "jobs/executor.hpp"

namespace vyn {

JobScheduler::JobScheduler(Database db, std::shared_ptr<TransferQueue> queue, JobExecutor executor)
    : queue_(std::move(queue)), db_(std::move(db)), executor_(std::move(executor)) {
    // Calling an empty std::function throws, so the default is put in place here; it hands the
    // stop token to execute_job through the seams.
    if (!executor_) {
        executor_ = [](const ScheduledJob& job, const std::optional<JobHooks>& hooks, TransferQueue& queue,
                       std::stop_token stop) {
            ExecutorSeams seams;
            seams.stop = std::move(stop);
            return execute_job(job, hooks, queue, seams);
        };
    }
}

Result<std::string, std::string> JobScheduler::run_job_now(const std::string& job_id, std::stop_token stop) {
    auto found = store().get_job(job_id);
    if (!found) return Err(found.error());
    if (!*found) return Err("Job " + job_id + " not found");
    const ScheduledJob& job = **found;
    std::optional<JobHooks> hooks = job.hooks;
    std::shared_ptr<TransferQueue> queue = queue_;

    JobRun run;
    run.job_id = job_id;
    run.started_at = now_rfc3339();
    auto executed = executor_(job, hooks, *queue, std::move(stop));
    run.completed_at = now_rfc3339();
    run.id = new_uuid();
    if (executed) {
        run.status = JobRunStatus::Success;
    } else {
        run.status = JobRunStatus::Failed;
        run.error_message = executed.error();
    }
    // Saved before the execution error is returned, so failed runs are recorded too; if both fail,
    // the caller gets the store's error.
    if (auto saved = store().save_job_run(run); !saved) return Err(saved.error());
    if (!executed) return Err(executed.error());
    return Ok(run.id);
}

}  // namespace vyn
