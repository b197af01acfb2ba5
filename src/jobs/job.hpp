// The agent's job as stored and run: its definition, its shell hooks and the record of a run started by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vyn {

// The schedule text of a job that the cron scheduler never runs: it runs by hand (run-now) or, when the
// dashboard defined it, once through the server sync.
inline constexpr const char* kOneShotSchedule = "oneshot";

struct JobHooks {
    std::optional<std::string> pre_transfer;
    std::optional<std::string> post_transfer;
    std::optional<std::string> on_failure;
    bool operator==(const JobHooks&) const = default;
};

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

inline const char* as_str(JobRunStatus status) {
    return status == JobRunStatus::Success ? "success" : "failed";
}

struct JobRun {
    std::string id;
    std::string job_id;
    std::string started_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> error_message;
    JobRunStatus status = JobRunStatus::Success;
};

}  // namespace vyn
