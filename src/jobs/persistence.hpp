// The job store: the agent's jobs (table jobs) and the runs started by hand (table job_runs).
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "db/sqlite.hpp"
#include "jobs/job.hpp"

namespace vyn {

// The JSON text stored in the hooks column, and its reader (nullopt: not a valid hooks text).
std::string hooks_to_json(const JobHooks& hooks);
std::optional<JobHooks> hooks_from_json(const std::string& text);

// Operations on a borrowed connection; every statement commits by itself.
class JobStore {
public:
    explicit JobStore(const db::Connection& conn) : conn_(conn) {}

    Result<void, std::string> save_job(const ScheduledJob& job) const;
    // A row that cannot be read is reported as absent.
    Result<std::optional<ScheduledJob>, std::string> get_job(const std::string& id) const;
    // Newest created_at first; the first unreadable row fails the whole listing.
    Result<std::vector<ScheduledJob>, std::string> list_jobs() const;
    Result<void, std::string> delete_job(const std::string& id) const;
    // Returns the new enabled flag.
    Result<bool, std::string> toggle_job(const std::string& id) const;
    // true when inserted, false when a job with the same server_job_id is stored already.
    Result<bool, std::string> import_job(const ScheduledJob& job) const;
    // Every stored server_job_id, read in one pass: the import checks a whole listing against it.
    Result<std::unordered_set<std::string>, std::string> server_job_ids() const;
    Result<void, std::string> update_job_timestamps(const std::string& id,
                                                    const std::optional<std::string>& last_run_at,
                                                    const std::optional<std::string>& next_run_at) const;
    Result<void, std::string> save_job_run(const JobRun& run) const;

private:
    const db::Connection& conn_;
};

}  // namespace vyn
