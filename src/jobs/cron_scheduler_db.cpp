// Plain connections per use, as the scheduler runs beside the commands that use the same file.
#include "jobs/cron_scheduler_db.hpp"

#include "db/database.hpp"
#include "jobs/persistence.hpp"

namespace vyn {

Result<std::vector<ScheduledJob>, std::string> load_scheduled_jobs(const std::filesystem::path& db_path,
                                                                   const Clock& clock) {
    auto conn = open_plain_connection(db_path, clock);
    if (!conn) return Err("DB open: " + conn.error());
    return JobStore(*conn).list_jobs();
}

void update_run_timestamps(const std::filesystem::path& db_path, const std::string& job_id,
                           const std::string& last_run_at, const std::optional<std::string>& next_run_at,
                           const Clock& clock) {
    auto conn = open_plain_connection(db_path, clock);
    if (!conn) return;
    // Run times need no sync of their own: after a power cut the worst case is one more run of the job,
    // which a crash between the transfer and this store gives anyway. Other writes keep full syncs.
    (void)conn->execute("PRAGMA synchronous = NORMAL");
    (void)JobStore(*conn).update_job_timestamps(job_id, last_run_at, next_run_at);
}

CronSchedulerSeams cron_scheduler_seams(std::filesystem::path db_path, decltype(CronSchedulerSeams::run_job) run_job,
                                        const Clock& clock) {
    CronSchedulerSeams seams;
    seams.clock = &clock;
    seams.load_jobs = [db_path, clock = &clock] { return load_scheduled_jobs(db_path, *clock); };
    seams.run_job = std::move(run_job);
    seams.store_run_times = [db_path, clock = &clock](const std::string& id, const std::string& last,
                                                      const std::optional<std::string>& next) {
        update_run_timestamps(db_path, id, last, next, *clock);
    };
    return seams;
}

CronSchedulerSeams agent_cron_seams(const std::filesystem::path& db_path, std::shared_ptr<TransferQueue> queue,
                                    std::chrono::milliseconds poll_interval, JobRunner runner, const Clock& clock) {
    auto seams = cron_scheduler_seams(
        db_path,
        [queue, runner = std::move(runner), clock = &clock](const ScheduledJob& job, std::stop_token stop) {
            return runner(without_hooks(job), *queue, *clock, std::move(stop));
        },
        clock);
    seams.shutting_down = [queue] { return queue->is_shutdown(); };
    seams.poll_interval = poll_interval;
    return seams;
}

std::jthread start_cron_scheduler(const std::filesystem::path& db_path, std::shared_ptr<TransferQueue> queue,
                                  std::chrono::milliseconds poll_interval) {
    return start_cron_scheduler(agent_cron_seams(db_path, std::move(queue), poll_interval));
}

}  // namespace vyn
