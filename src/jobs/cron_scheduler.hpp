// The cron scheduler of the running agent: polls the stored jobs at once and then on a fixed grid, runs the
// due ones one after another and stores a job's run times after it succeeds. The database, the executor and
// the clock come in through CronSchedulerSeams so the loop can be driven without either.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "jobs/cron.hpp"

namespace vyn {

inline constexpr std::string_view kCronSchedulerTarget = "vyn_agent::jobs::cron_scheduler";

// The fields of a stored job that the scheduler reads.
struct SchedulerJob {
    std::string_view id;
    std::string_view name;
    bool enabled = false;
    std::string_view schedule;
    std::optional<std::string_view> last_run_at;
    std::optional<std::string_view> next_run_at;
};

// A job record the scheduler can run: ScheduledJob has these fields.
template <class Job>
concept SchedulableJob = requires(const Job& j) {
    { j.id } -> std::convertible_to<std::string_view>;
    { j.name } -> std::convertible_to<std::string_view>;
    { j.enabled } -> std::convertible_to<bool>;
    { j.schedule } -> std::convertible_to<std::string_view>;
    { j.last_run_at } -> std::convertible_to<std::optional<std::string>>;
    { j.next_run_at } -> std::convertible_to<std::optional<std::string>>;
};

template <SchedulableJob Job>
SchedulerJob scheduler_view(const Job& job) {
    auto view = [](const std::optional<std::string>& v) {
        return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    return {
        job.id, job.name, static_cast<bool>(job.enabled), job.schedule, view(job.last_run_at), view(job.next_run_at)};
}

// Due when next_run_at is absent or not later than `now`; a next_run_at that is no RFC 3339 text is logged
// and not due. A job that has run and whose schedule has no occurrence after that run is not due either:
// otherwise a schedule whose years have all passed would run at every poll.
bool is_job_due(const SchedulerJob& job, const CronSchedule& schedule, SysTime now);

// The parsed schedule of a job this poll must run, or none: disabled jobs, jobs without a cron schedule
// ("" or "oneshot"), schedules that do not parse (logged) and jobs that are not due are passed over.
std::optional<CronSchedule> due_schedule(const SchedulerJob& job, SysTime now);

template <class Job>
struct DueJob {
    Job job;
    CronSchedule schedule;
};

// What the scheduler needs from the rest of the agent.
template <class Job>
struct CronSchedulerSeams {
    // Opens a connection of its own, lists every job in the store's order and closes it again.
    // Failure texts: "DB open: {}" or the store's own text.
    std::function<Result<std::vector<Job>, std::string>()> load_jobs;
    // Runs one job without hooks on the shared queue: the transfer id, or the failure text.
    std::function<Result<std::string, std::string>(const Job&)> run_job;
    // Opens a connection of its own and stores the run times (RFC 3339 texts); every failure is dropped.
    std::function<void(const std::string& job_id, const std::string& last_run_at,
                       const std::optional<std::string>& next_run_at)>
        store_run_times;
    std::function<SysTime()> now = [] { return SysTime{std::chrono::system_clock::now()}; };
    std::chrono::milliseconds poll_interval{60'000};
};

namespace cron_detail {

std::string exception_text(std::exception_ptr e);
void log_starting(std::chrono::milliseconds interval);
void log_job_due(std::string_view name);
void log_job_failed(std::string_view name, std::string_view error);
void log_job_completed(std::string_view name, std::string_view transfer_id);
// Waits until `deadline` or a stop request; false when stopped.
bool wait_for_tick(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

}  // namespace cron_detail

// Lists the jobs and keeps the due ones, in the store's order; "now" is taken once, after the listing.
template <SchedulableJob Job>
Result<std::vector<DueJob<Job>>, std::string> load_due_jobs(const CronSchedulerSeams<Job>& seams) {
    auto listed = seams.load_jobs();
    if (!listed) return Err(std::move(listed).error());
    SysTime now = seams.now();
    std::vector<DueJob<Job>> due;
    for (auto& job : listed.value()) {
        if (auto schedule = due_schedule(scheduler_view(job), now)) due.push_back({std::move(job), *schedule});
    }
    return Ok(std::move(due));
}

// Runs one due job and, after a success, stores its start and the schedule's next occurrence after it.
template <SchedulableJob Job>
void run_due_job(const CronSchedulerSeams<Job>& seams, const DueJob<Job>& due) {
    SchedulerJob view = scheduler_view(due.job);
    SysTime started = seams.now();
    cron_detail::log_job_due(view.name);
    Result<std::string, std::string> outcome = Err(std::string());
    try {
        outcome = seams.run_job(due.job);
    } catch (...) {
        outcome = Err(cron_detail::exception_text(std::current_exception()));
    }
    if (!outcome) {
        cron_detail::log_job_failed(view.name, outcome.error());
        return;
    }
    cron_detail::log_job_completed(view.name, outcome.value());
    auto next = due.schedule.next_after(started);
    try {
        seams.store_run_times(std::string(view.id), rfc3339(started),
                              next ? std::optional<std::string>(rfc3339(*next)) : std::nullopt);
    } catch (...) {
        // Dropped like every other failure to store the times: the job stays due and runs again.
    }
}

// One poll: load, then run the due jobs one by one. A stop request ends it between jobs.
template <SchedulableJob Job>
void poll_cron_jobs(const CronSchedulerSeams<Job>& seams, std::stop_token stop) {
    log::debug(kCronSchedulerTarget, "Cron scheduler: polling for due jobs...");
    std::optional<Result<std::vector<DueJob<Job>>, std::string>> loaded;
    try {
        loaded.emplace(load_due_jobs(seams));
    } catch (...) {
        log::error(kCronSchedulerTarget, "Cron scheduler: blocking task error: {}",
                   cron_detail::exception_text(std::current_exception()));
        return;
    }
    if (!loaded->ok()) {
        log::error(kCronSchedulerTarget, "Cron scheduler: DB error: {}", loaded->error());
        return;
    }
    for (const auto& due : loaded->value()) {
        if (stop.stop_requested()) return;
        run_due_job(seams, due);
    }
}

// The scheduler's body: polls at once, then every poll_interval on a fixed grid (a late poll is followed at
// once by the ticks it missed), until a stop is requested.
template <SchedulableJob Job>
void run_cron_scheduler(const CronSchedulerSeams<Job>& seams, std::stop_token stop) {
    cron_detail::log_starting(seams.poll_interval);
    auto tick = std::chrono::steady_clock::now();
    while (cron_detail::wait_for_tick(tick, stop)) {
        tick += seams.poll_interval;
        poll_cron_jobs(seams, stop);
    }
}

// Starts the scheduler thread; the returned handle stops and joins it when destroyed.
template <SchedulableJob Job>
std::jthread start_cron_scheduler(CronSchedulerSeams<Job> seams) {
    return std::jthread([seams = std::move(seams)](std::stop_token stop) { run_cron_scheduler(seams, stop); });
}

}  // namespace vyn
