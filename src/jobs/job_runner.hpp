// The one way the agent runs a stored job: `jobs run-now`, the cron poll and the server sync all go
// through a JobRunner, so a test can put its own in their place.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "core/queue.hpp"
#include "jobs/job.hpp"

namespace vyn {

// Runs the job, with the hooks it carries, on the given queue until done or stopped: the transfer id,
// or the failure text. The clock paces the run's waits.
using JobRunner =
    std::function<Result<std::string, std::string>(const ScheduledJob&, TransferQueue&, const Clock&, std::stop_token)>;

// The job executor as a JobRunner: what every runner seam holds unless a test puts its own there.
Result<std::string, std::string> execute_stored_job(const ScheduledJob& job, TransferQueue& queue, const Clock& clock,
                                                    std::stop_token stop);

// The job as the cron poll and the server sync run it: without its hooks.
ScheduledJob without_hooks(ScheduledJob job);

}  // namespace vyn
