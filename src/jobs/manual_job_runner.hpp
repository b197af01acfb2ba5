// Runs a stored job at once, by hand, and records the run in job_runs. The queue is the caller's own:
// a command's runs never share a queue with a running agent's transfers.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "common/result.hpp"
#include "core/queue.hpp"
#include "jobs/job.hpp"
#include "jobs/persistence.hpp"

namespace vyn {

// Runs one job with the given hooks on the given queue until done or stopped: the transfer id, or the
// failure text.
using JobExecutor = std::function<Result<std::string, std::string>(const ScheduledJob&, const std::optional<JobHooks>&,
                                                                   TransferQueue&, std::stop_token)>;

class ManualJobRunner {
public:
    // Borrows the queue, which must outlive the runner. An empty executor means the agent's job executor.
    ManualJobRunner(const JobStore& store, TransferQueue& queue, JobExecutor executor = {});

    // Runs the stored job with its hooks and records the run in job_runs: the run's id, or the store's
    // or the executor's failure text ("Job {} not found" when no job has the id). A stop request cancels
    // the execution, which is then recorded failed with "Transfer cancelled".
    Result<std::string, std::string> run_now(const std::string& job_id, std::stop_token stop = {}) const;

private:
    JobStore store_;
    TransferQueue& queue_;
    JobExecutor executor_;
};

}  // namespace vyn
