// The scheduler's due rule, its log lines and its stop-aware wait; the loop itself is in the header.
#include "jobs/cron_scheduler.hpp"

#include "jobs/stored_time.hpp"

namespace vyn {

bool is_job_due(const SchedulerJob& job, const CronSchedule& schedule, SysTime now) {
    if (job.next_run_at) {
        auto next = parse_stored_time(*job.next_run_at);
        if (!next) {
            log::warn(kCronSchedulerTarget, "Invalid next_run_at for job {}: {}", job.id, next.error());
            return false;
        }
        if (now < *next) return false;
    }
    if (job.last_run_at) {
        auto last = parse_stored_time(*job.last_run_at);
        if (last && !schedule.next_after(*last)) return false;
    }
    return true;
}

std::optional<CronSchedule> due_schedule(const SchedulerJob& job, SysTime now) {
    if (!job.enabled) return std::nullopt;
    if (job.schedule.empty() || job.schedule == "oneshot") return std::nullopt;
    auto schedule = normalize_cron_expression(job.schedule);
    if (!schedule) {
        log::warn(kCronSchedulerTarget, "Invalid cron schedule for job {}: {}", job.id, schedule.error());
        return std::nullopt;
    }
    if (!is_job_due(job, *schedule, now)) return std::nullopt;
    return *schedule;
}

namespace cron_detail {

std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

void log_starting(std::chrono::milliseconds interval) {
    log::info(kCronSchedulerTarget, "Starting cron scheduler (poll interval: {}s)",
              std::chrono::duration_cast<std::chrono::seconds>(interval).count());
}

void log_job_due(std::string_view name) {
    log::info(kCronSchedulerTarget, "Cron scheduler: job '{}' is due, executing...", name);
}

void log_job_failed(std::string_view name, std::string_view error) {
    log::error(kCronSchedulerTarget, "Cron scheduler: job '{}' failed: {}", name, error);
}

void log_job_completed(std::string_view name, std::string_view transfer_id) {
    log::info(kCronSchedulerTarget, "Cron scheduler: job '{}' completed: {}", name, transfer_id);
}

bool wait_for_tick(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace cron_detail
}  // namespace vyn
