// The cron scheduler of the running agent: polls the stored jobs at once and then on a fixed grid, runs the
// due ones one after another and stores a job's run times after it succeeds. The database, the executor and
// the clock come in through CronSchedulerSeams so the loop can be driven without them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "jobs/cron.hpp"
#include "jobs/job.hpp"

namespace vyn {

inline constexpr std::string_view kCronSchedulerTarget = "vyn_agent::jobs::cron_scheduler";

// Due when next_run_at is not later than `now`, or when it is absent and the schedule has an occurrence
// after `now`: a schedule with nothing left to run never runs. A next_run_at that is no RFC 3339 text is
// logged and not due. A job that has run and whose schedule has no occurrence after that run is not due
// either: otherwise a schedule whose years have all passed would run at every poll.
bool is_job_due(const ScheduledJob& job, const CronSchedule& schedule, SysTime now);

// The parsed schedule of a job this poll must run, or none: disabled jobs, jobs without a cron schedule
// ("" or the one-shot schedule), schedules that do not parse (logged) and jobs that are not due are passed over.
std::optional<CronSchedule> due_schedule(const ScheduledJob& job, SysTime now);

struct DueJob {
    ScheduledJob job;
    CronSchedule schedule;
};

// What the scheduler needs from the rest of the agent.
struct CronSchedulerSeams {
    // Opens a connection of its own, lists every job in the store's order and closes it again.
    // Failure texts: "DB open: {}" or the store's own text.
    std::function<Result<std::vector<ScheduledJob>, std::string>()> load_jobs;
    // Runs one job without hooks on the shared queue: the transfer id, or the failure text. The stop
    // token is the scheduler's own: stopping the scheduler cancels the job in progress.
    std::function<Result<std::string, std::string>(const ScheduledJob&, std::stop_token)> run_job;
    // Opens a connection of its own and stores the run times (RFC 3339 texts); every failure is dropped.
    std::function<void(const std::string& job_id, const std::string& last_run_at,
                       const std::optional<std::string>& next_run_at)>
        store_run_times;
    // True once the agent's shutdown has begun: from then on no job starts and no poll runs, while a job
    // already running goes on (empty: never).
    std::function<bool()> shutting_down;
    // The wall time of the due rule and the stored run times, and the poll grid's time; must outlive the
    // scheduler.
    const Clock* clock = &real_clock();
    std::chrono::milliseconds poll_interval{60'000};
};

// Lists the jobs and keeps the due ones, in the store's order; "now" is taken once, after the listing.
Result<std::vector<DueJob>, std::string> load_due_jobs(const CronSchedulerSeams& seams);

// One poll: load, then run the due jobs one by one; a stop request or the shutdown ends it between two jobs.
void poll_cron_jobs(const CronSchedulerSeams& seams, std::stop_token stop);

// The scheduler's body: polls at once, then every poll_interval on a fixed grid (a late poll is followed at
// once by the ticks it missed), until a stop is requested or the shutdown has begun.
void run_cron_scheduler(const CronSchedulerSeams& seams, std::stop_token stop);

// Starts the scheduler thread; the returned handle stops and joins it when destroyed.
std::jthread start_cron_scheduler(CronSchedulerSeams seams);

}  // namespace vyn
