// The cron scheduler's database side: the job listing of each poll and the storing of a job's run times,
// each on a plain connection of its own that is closed again at once, so the scheduler holds no lock between polls.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "core/queue.hpp"
#include "jobs/cron_scheduler.hpp"
#include "jobs/job_runner.hpp"

namespace vyn {

// Every job, newest created_at first. Failures: "DB open: {}" or the store's own text. A busy database
// is waited for on `clock`, here and below.
Result<std::vector<ScheduledJob>, std::string> load_scheduled_jobs(const std::filesystem::path& db_path,
                                                                   const Clock& clock = real_clock());

// Stores last_run_at and next_run_at (NULL when none); every failure is dropped.
void update_run_timestamps(const std::filesystem::path& db_path, const std::string& job_id,
                           const std::string& last_run_at, const std::optional<std::string>& next_run_at,
                           const Clock& clock = real_clock());

// The scheduler's seams over the database file, on `clock`; `run_job` runs one job (no hooks, the
// shared queue).
CronSchedulerSeams cron_scheduler_seams(std::filesystem::path db_path, decltype(CronSchedulerSeams::run_job) run_job,
                                        const Clock& clock = real_clock());

// The seams of the agent's scheduler: due jobs of the database run through the executor, without
// hooks, on the shared queue; a stop request cancels the job in progress, and once the queue is shut
// down no job starts.
CronSchedulerSeams agent_cron_seams(const std::filesystem::path& db_path, std::shared_ptr<TransferQueue> queue,
                                    std::chrono::milliseconds poll_interval = std::chrono::seconds(60),
                                    JobRunner runner = execute_stored_job, const Clock& clock = real_clock());

// The agent's scheduler: due jobs of the database run through the executor, without hooks, on the
// shared queue. Keep the thread alive until the process ends (its destructor joins a running job).
std::jthread start_cron_scheduler(const std::filesystem::path& db_path, std::shared_ptr<TransferQueue> queue,
                                  std::chrono::milliseconds poll_interval = std::chrono::seconds(60));

}  // namespace vyn
