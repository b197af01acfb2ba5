// Runs a stored job at once, by hand, and records the run in job_runs. The queue is the caller's own:
// a command's runs never share a queue with a running agent's transfers.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "core/queue.hpp"
#include "jobs/job.hpp"
#include "jobs/job_runner.hpp"
#include "jobs/persistence.hpp"

namespace vyn {

class ManualJobRunner {
public:
    // Borrows the queue and the clock, which must outlive the runner; the clock also stamps the run's
    // start and end.
    ManualJobRunner(const JobStore& store, TransferQueue& queue, JobRunner runner = execute_stored_job,
                    const Clock& clock = real_clock());

    // Runs the stored job with its hooks and records the run in job_runs: the run's id, or the store's
    // or the executor's failure text ("Job {} not found" when no job has the id). A stop request cancels
    // the execution, which is then recorded failed with "Transfer cancelled".
    Result<std::string, std::string> run_now(const std::string& job_id, std::stop_token stop = {}) const;

private:
    JobStore store_;
    TransferQueue& queue_;
    JobRunner runner_;
    const Clock* clock_;
};

}  // namespace vyn
