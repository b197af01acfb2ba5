#include "cli/job_import.hpp"

#include "cli/jobs_create.hpp"
#include "cli/registration.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "db/database.hpp"
#include "jobs/persistence.hpp"

namespace vyn::cli {

ScheduledJob job_from_config(const dashboard::JobConfig& config) {
    ScheduledJob job;
    job.id = new_uuid();
    job.name = config.name;
    // A one-shot definition runs once through the server sync; the cron scheduler never runs "oneshot".
    job.schedule = config.one_shot ? kOneShotSchedule : config.schedule;
    job.source = config.source;
    job.destination = config.destination;
    job.protocol = config.protocol;
    job.enabled = config.enabled;
    job.created_at = now_rfc3339();
    job.max_retries = 3;
    job.retry_backoff_ms = 1000;
    job.encryption_enabled = false;
    job.max_bandwidth_mbps = 0;
    job.server_job_id = config.id;
    job.host = config.host;
    job.port = config.port;
    job.username = config.username;
    job.password = config.password;
    job.private_key_path = config.private_key_path;
    // The dashboard's `compress` is not taken over: imported jobs never pack.
    job.compression = "none";
    return job;
}

Result<ImportOutcome, std::string> import_server_jobs(const std::filesystem::path& db_path,
                                                      const std::vector<dashboard::JobConfig>& configs) {
    // `start` created the folder and brought the schema up to date before the sync began.
    auto conn = open_plain_connection(db_path);
    if (!conn) return Err(conn.error());
    const JobStore store(*conn);

    ImportOutcome outcome;
    for (const auto& config : configs) {
        ScheduledJob job = job_from_config(config);
        auto stored = store.import_job(job);
        if (!stored) {
            log::warn(kAgentTarget, "Server sync: failed to import job: {}", stored.error());
            continue;
        }
        if (!*stored) continue;
        log::info(kAgentTarget, "Server sync: imported job '{}' (server_id={})", config.name, config.id);
        ++outcome.imported;
        if (config.one_shot) outcome.one_shot_jobs.push_back(std::move(job));
    }
    return outcome;
}

}  // namespace vyn::cli
