/*
 * Adapts the executor to the plain runner signature by packing clock and stop token into its
 * seams, and clears hooks on a job copy.
 */
#include "jobs/job_runner.hpp"

#include "jobs/executor.hpp"

namespace vyn {

Result<std::string, std::string> execute_stored_job(const ScheduledJob& job, TransferQueue& queue, const Clock& clock,
                                                    std::stop_token stop) {
    ExecutorSeams seams;
    seams.stop = std::move(stop);
    seams.clock = &clock;
    return execute_job(job, queue, seams);
}

ScheduledJob without_hooks(ScheduledJob job) {
    job.hooks.reset();
    return job;
}

}  // namespace vyn
