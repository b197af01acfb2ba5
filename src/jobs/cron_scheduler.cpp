// The scheduler loop. Exceptions from the seams are caught here: one escaping the thread would end the agent.
#include "jobs/cron_scheduler.hpp"

#include <exception>

#include "common/log.hpp"
#include "common/stop_wait.hpp"
#include "common/time.hpp"

namespace vyn {
namespace {

constexpr std::string_view kTarget = kCronSchedulerTarget;

// An empty function means no shutdown is ever signalled; calling it would throw.
bool shutting_down(const CronSchedulerSeams& seams) {
    return seams.shutting_down && seams.shutting_down();
}

// Rethrows to recover the type; `e` must hold an exception. Anything not derived from
// std::exception gets a fixed text.
std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Runs one due job and, after a success, stores its start and the schedule's next occurrence after it.
void run_due_job(const CronSchedulerSeams& seams, const DueJob& due, std::stop_token stop) {
    // Taken before the run, so the next occurrence counts from the start. An every-minute job that
    // starts at 12:00:05 and ends at 12:03:10 stores 12:01:00, which is already past, so the next
    // poll runs it once more rather than once per missed minute.
    SysTime started = seams.clock->wall_now();
    log::info(kTarget, "Cron scheduler: job '{}' is due, executing...", due.job.name);
    Result<std::string, std::string> outcome = Err(std::string());
    try {
        outcome = seams.run_job(due.job, stop);
    } catch (...) {
        outcome = Err(exception_text(std::current_exception()));
    }
    // Nothing is stored after a failure, so the old next_run_at stands and the job can be due
    // again at the next poll.
    if (!outcome) {
        log::error(kTarget, "Cron scheduler: job '{}' failed: {}", due.job.name, outcome.error());
        return;
    }
    log::info(kTarget, "Cron scheduler: job '{}' completed: {}", due.job.name, outcome.value());
    auto next = due.schedule.next_after(started);
    try {
        seams.store_run_times(due.job.id, rfc3339(started),
                              next ? std::optional<std::string>(rfc3339(*next)) : std::nullopt);
    } catch (...) {
        // Dropped like every other failure to store the times: the job stays due and runs again.
    }
}

}  // namespace

bool is_job_due(const ScheduledJob& job, const CronSchedule& schedule, SysTime now) {
    if (job.next_run_at) {
        auto next = parse_rfc3339(*job.next_run_at);
        if (!next) {
            log::warn(kTarget, "Invalid next_run_at for job {}: {}", job.id, next.error());
            return false;
        }
        if (now < *next) return false;
    } else if (!schedule.next_after(now)) {
        // Never scheduled, and nothing of the schedule is left to run.
        return false;
    }
    if (job.last_run_at) {
        // Unlike next_run_at, a last_run_at that does not parse is ignored and does not hold the
        // job back.
        auto last = parse_rfc3339(*job.last_run_at);
        if (last && !schedule.next_after(*last)) return false;
    }
    return true;
}

std::optional<CronSchedule> due_schedule(const ScheduledJob& job, SysTime now) {
    if (!job.enabled) return std::nullopt;
    // Sorted out before parsing, so these jobs do not log an invalid schedule at every poll.
    if (job.schedule.empty() || job.schedule == kOneShotSchedule) return std::nullopt;
    auto schedule = normalize_cron_expression(job.schedule);
    if (!schedule) {
        log::warn(kTarget, "Invalid cron schedule for job {}: {}", job.id, schedule.error());
        return std::nullopt;
    }
    if (!is_job_due(job, *schedule, now)) return std::nullopt;
    return *schedule;
}

Result<std::vector<DueJob>, std::string> load_due_jobs(const CronSchedulerSeams& seams) {
    auto listed = seams.load_jobs();
    if (!listed) return Err(std::move(listed).error());
    SysTime now = seams.clock->wall_now();
    std::vector<DueJob> due;
    for (auto& job : listed.value()) {
        // The job can be moved because due_schedule has finished reading it and returned a
        // schedule of its own.
        if (auto schedule = due_schedule(job, now)) due.push_back({std::move(job), *schedule});
    }
    return Ok(std::move(due));
}

void poll_cron_jobs(const CronSchedulerSeams& seams, std::stop_token stop) {
    log::debug(kTarget, "Cron scheduler: polling for due jobs...");
    // Optional so that the result can be built inside the try block and still be read after it.
    std::optional<Result<std::vector<DueJob>, std::string>> loaded;
    try {
        loaded.emplace(load_due_jobs(seams));
    } catch (...) {
        log::error(kTarget, "Cron scheduler: blocking task error: {}", exception_text(std::current_exception()));
        return;
    }
    if (!loaded->ok()) {
        log::error(kTarget, "Cron scheduler: DB error: {}", loaded->error());
        return;
    }
    // The list is fixed when it is loaded: a job that falls due while an earlier one runs waits
    // for the next poll, and one disabled in the meantime still runs.
    for (const auto& due : loaded->value()) {
        if (stop.stop_requested() || shutting_down(seams)) return;
        run_due_job(seams, due, stop);
    }
}

void run_cron_scheduler(const CronSchedulerSeams& seams, std::stop_token stop) {
    log::info(kTarget, "Starting cron scheduler (poll interval: {}s)",
              std::chrono::duration_cast<std::chrono::seconds>(seams.poll_interval).count());
    // The shutdown is checked before the poll, so that a tick after it does not read the store,
    // and again afterwards, since it may have begun while jobs were running.
    run_periodically(*seams.clock, seams.clock->now(), seams.poll_interval, stop, [&] {
        if (shutting_down(seams)) return false;
        poll_cron_jobs(seams, stop);
        return !shutting_down(seams);
    });
}

std::jthread start_cron_scheduler(CronSchedulerSeams seams) {
    // The thread owns its copy of the seams, so the reference held by the loop stays valid until
    // the thread ends. The clock is only pointed to and is not kept alive by this. The token is
    // the jthread's own, which its destructor triggers before joining.
    return std::jthread([seams = std::move(seams)](std::stop_token stop) { run_cron_scheduler(seams, stop); });
}

}  // namespace vyn
