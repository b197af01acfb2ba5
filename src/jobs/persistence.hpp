// The job store: the agent's jobs (table jobs) and the runs started by hand (table job_runs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "db/sqlite.hpp"

namespace vyn {

struct JobHooks {
    std::optional<std::string> pre_transfer;
    std::optional<std::string> post_transfer;
    std::optional<std::string> on_failure;
    bool operator==(const JobHooks&) const = default;
};

// The JSON text stored in the hooks column, and its reader (nullopt: not a valid hooks text).
std::string hooks_to_json(const JobHooks& hooks);
std::optional<JobHooks> hooks_from_json(const std::string& text);

struct ScheduledJob {
    std::string id;
    std::string name;
    std::string schedule;
    std::string source;
    std::string destination;
    std::string protocol;
    bool enabled = true;
    std::string created_at;
    std::optional<std::string> last_run_at;
    std::optional<std::string> next_run_at;
    int32_t max_retries = 3;
    uint64_t retry_backoff_ms = 1000;
    bool encryption_enabled = false;
    uint32_t max_bandwidth_mbps = 0;
    std::optional<JobHooks> hooks;
    std::optional<std::string> server_job_id;
    std::optional<std::string> host;
    std::optional<uint16_t> port;
    std::optional<std::string> username;
    std::optional<std::string> password;  // never stored
    std::optional<std::string> private_key_path;
    std::string compression = "none";          // never stored
    std::optional<uint8_t> compression_level;  // never stored
    std::optional<std::vector<std::string>> exclude_patterns;

    bool operator==(const ScheduledJob&) const = default;
};

enum class JobRunStatus { Success, Failed };
const char* as_str(JobRunStatus status);

struct JobRun {
    std::string id;
    std::string job_id;
    std::string started_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> error_message;
    JobRunStatus status = JobRunStatus::Success;
};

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
    Result<void, std::string> update_job_timestamps(const std::string& id,
                                                    const std::optional<std::string>& last_run_at,
                                                    const std::optional<std::string>& next_run_at) const;
    Result<void, std::string> save_job_run(const JobRun& run) const;

private:
    const db::Connection& conn_;
};

}  // namespace vyn
