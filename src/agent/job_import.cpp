// The import of one listing: one read of the stored dashboard ids, then the new definitions stored in one
// transaction.
#include "agent/job_import.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "agent/log_target.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "db/database.hpp"
#include "db/transaction.hpp"
#include "jobs/persistence.hpp"

namespace vyn::agent {
namespace {

// What became of one definition: stored (with its job), already present, or failed (with the text).
struct Fate {
    std::optional<ScheduledJob> stored;
    std::optional<std::string> failure;
};

// Logs each definition's fate in list order and sums up the stored ones.
ImportOutcome report(const std::vector<dashboard::JobConfig>& configs, std::vector<Fate> fates) {
    ImportOutcome outcome;
    for (size_t i = 0; i < configs.size(); ++i) {
        if (fates[i].failure) {
            log::warn(kAgentTarget, "Server sync: failed to import job: {}", *fates[i].failure);
            continue;
        }
        if (!fates[i].stored) continue;
        log::info(kAgentTarget, "Server sync: imported job '{}' (server_id={})", configs[i].name, configs[i].id);
        ++outcome.imported;
        if (configs[i].one_shot) outcome.one_shot_jobs.push_back(std::move(*fates[i].stored));
    }
    return outcome;
}

// Every definition whose id is not in `known` fails with the same text.
ImportOutcome fail_new(const std::vector<dashboard::JobConfig>& configs, const std::unordered_set<std::string>& known,
                       const std::string& failure) {
    std::vector<Fate> fates(configs.size());
    for (size_t i = 0; i < configs.size(); ++i) {
        if (known.count(configs[i].id) == 0) fates[i].failure = failure;
    }
    return report(configs, std::move(fates));
}

// Stores the definitions whose id is not stored yet in one transaction, a savepoint per job so that one
// that fails leaves the others. Nothing is logged before the commit: a failed commit stores none of them.
ImportOutcome import_new(const db::Connection& conn, const std::vector<dashboard::JobConfig>& configs,
                         const std::unordered_set<std::string>& known, const Clock& clock) {
    // The write lock first, then the ids again: a job stored meanwhile is not stored twice.
    auto tx = db::Transaction::begin_immediate(conn);
    if (!tx) return fail_new(configs, known, "Failed to save job: " + tx.error());
    const JobStore store(conn);
    auto stored = store.server_job_ids();
    if (!stored) return fail_new(configs, known, stored.error());

    std::vector<Fate> fates(configs.size());
    std::optional<std::string> lost;  // the whole transaction failed: nothing of it is kept
    for (size_t i = 0; i < configs.size() && !lost; ++i) {
        // A second definition with the same id in this listing is skipped too.
        if (stored->count(configs[i].id) > 0) continue;
        auto savepoint = db::Savepoint::open(conn, "import_job");
        if (!savepoint) {
            lost = "Failed to save job: " + savepoint.error();
            break;
        }
        ScheduledJob job = job_from_config(configs[i], clock);
        if (auto saved = store.save_job(job); !saved) {
            fates[i].failure = saved.error();
            // SQLite ends the whole transaction on some failures (disk full, I/O error).
            if (!tx->is_open()) lost = saved.error();
            continue;
        }
        if (auto kept = savepoint->release(); !kept) {
            lost = "Failed to save job: " + kept.error();
            break;
        }
        stored->insert(configs[i].id);
        fates[i].stored = std::move(job);
    }
    if (!lost) {
        if (auto committed = tx->commit(); !committed) lost = "Failed to save job: " + committed.error();
    }
    if (lost) {
        // Every definition this call would have stored fails with the transaction.
        for (size_t i = 0; i < configs.size(); ++i) {
            if (!fates[i].failure && (fates[i].stored || stored->count(configs[i].id) == 0)) {
                fates[i] = Fate{std::nullopt, *lost};
            }
        }
    }
    return report(configs, std::move(fates));
}

}  // namespace

ScheduledJob job_from_config(const dashboard::JobConfig& config, const Clock& clock) {
    ScheduledJob job;
    job.id = new_uuid();
    job.name = config.name;
    // A one-shot definition runs once through the server sync; the cron scheduler never runs it.
    job.schedule = config.one_shot ? kOneShotSchedule : config.schedule;
    job.source = config.source;
    job.destination = config.destination;
    job.protocol = config.protocol;
    job.enabled = config.enabled;
    job.created_at = rfc3339(clock.wall_now());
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
                                                      const std::vector<dashboard::JobConfig>& configs,
                                                      const Clock& clock) {
    // `start` created the folder and brought the schema up to date before the sync began.
    auto conn = open_plain_connection(db_path, clock);
    if (!conn) return Err(conn.error());
    const JobStore store(*conn);

    // One read of the stored ids serves the whole listing; most polls end here with nothing new and
    // without taking the write lock.
    auto stored = store.server_job_ids();
    if (!stored) return fail_new(configs, {}, stored.error());
    if (std::all_of(configs.begin(), configs.end(), [&](const auto& c) { return stored->count(c.id) > 0; })) {
        return ImportOutcome{};
    }
    return import_new(*conn, configs, *stored, clock);
}

Result<void, std::string> remove_imported_jobs(const std::filesystem::path& db_path, std::span<const ScheduledJob> jobs,
                                               const Clock& clock) {
    auto conn = open_plain_connection(db_path, clock);
    if (!conn) return Err(conn.error());
    auto tx = db::Transaction::begin_immediate(*conn);
    if (!tx) return Err(tx.error());
    const JobStore store(*conn);
    for (const auto& job : jobs) {
        if (auto removed = store.delete_job(job.id); !removed) return Err(removed.error());
    }
    return tx->commit();
}

}  // namespace vyn::agent
