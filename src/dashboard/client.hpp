// The agent's HTTP client of the dashboard API: job polling, job and run creation, run
// outcomes and transfer listing, each one keyed request with a JSON reply envelope and a
// shared resend policy for sends that got no response.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/http.hpp"
#include "common/result.hpp"
#include "crypto/pinning.hpp"
#include "dashboard/job_config.hpp"
#include "dashboard/mtls.hpp"

namespace vyn::dashboard {

// A development dashboard on this machine; every client the agent builds sets its own URL.
inline constexpr const char* kDevelopmentBaseUrl = "http://localhost:3000";

struct DashboardConfig {
    std::string base_url = kDevelopmentBaseUrl;  // request paths are appended as they are
    std::optional<std::string> api_key;          // sent as X-API-Key; never log it
    bool client_enabled = false;
    bool use_mtls = false;
    bool enable_pinning = true;
};

// The fields of a local job that create_job announces.
struct CreateJobRequest {
    std::string destination;
    bool enabled = false;
    bool encryption_enabled = false;
    uint32_t max_bandwidth_mbps = 0;
    int32_t max_retries = 0;
    std::string name;
    std::string protocol;
    int64_t retry_backoff_ms = 0;
    std::string schedule;
    std::string source;

    // From the job store's job record (any type with these fields).
    template <class Job>
    static CreateJobRequest from_job(const Job& job) {
        return CreateJobRequest{job.destination,
                                static_cast<bool>(job.enabled),
                                static_cast<bool>(job.encryption_enabled),
                                static_cast<uint32_t>(job.max_bandwidth_mbps),
                                static_cast<int32_t>(job.max_retries),
                                job.name,
                                job.protocol,
                                static_cast<int64_t>(job.retry_backoff_ms),
                                job.schedule,
                                job.source};
    }
    nlohmann::json to_json() const;
};

struct JobRunUpdate {
    std::string status;  // "completed" or "failed"
    std::optional<std::string> error_message;
    std::optional<uint64_t> bytes_transferred;
    nlohmann::json to_json() const;
};

// The reply envelope, probed key by key: only a boolean true `success` counts.
class DashboardResponse {
public:
    static Result<DashboardResponse, std::string> parse(const std::string& body);
    bool success() const;
    // The `error` string, or "Unknown error".
    std::string error() const;
    // `data` followed along the keys; nullptr where a step is absent or not an object.
    const nlohmann::json* data(std::initializer_list<const char*> keys = {}) const;

private:
    nlohmann::json value_;
};

// A send after a stop: a stop request ends an operation's resends, and aborts the send under way, except
// for the requests that open and close a run (create_job_run, update_job_run). Those are not aborted: the
// send under way at the stop, or begun after it, ends this long after the stop at the latest (after its
// own start when the stop came first). A run being created is thus not lost to the stop, and one that the
// stop ended is still reported, in one send.
inline constexpr std::chrono::milliseconds kAfterStop{1500};

// Seams for callers and tests; the defaults are what the agent uses.
struct ClientOptions {
    crypto::ConfigRoot config_root = nullptr;        // null: the per-user configuration folder
    const Clock* clock = &real_clock();              // the resend waits; must outlive the client
    std::stop_token stop;                            // aborts a request in flight and ends the resends
    std::chrono::milliseconds request_limit{30000};  // each send, from connecting to the end of the reply
};

class DashboardClient {
public:
    static Result<DashboardClient, std::string> create(DashboardConfig config, ClientOptions options = {});

    DashboardClient with_agent_id(std::string agent_id) &&;

    bool is_registered() const;
    const DashboardConfig& config() const { return config_; }
    const std::optional<std::string>& agent_id() const { return agent_id_; }

    Result<std::vector<JobConfig>, std::string> poll_job_configs() const;
    Result<std::string, std::string> create_job(const CreateJobRequest& job) const;
    template <class Job>
    requires(!std::same_as<Job, CreateJobRequest>) Result<std::string, std::string> create_job(const Job& job)
    const { return create_job(CreateJobRequest::from_job(job)); }
    Result<std::string, std::string> create_job_run(const std::string& job_id) const;
    Result<void, std::string> update_job_run(const std::string& job_id, const std::string& run_id,
                                             const JobRunUpdate& update) const;
    Result<std::vector<nlohmann::json>, std::string> list_agent_transfers(const std::string& agent_id,
                                                                          std::optional<uint64_t> limit) const;

private:
    DashboardClient(DashboardConfig config, ClientOptions options, SslCtxSetup ssl_ctx_setup);

    struct Call {
        const char* method;
        std::string url;
        std::optional<nlohmann::json> body;
        http::BodyPolicy reply_body;  // what the operation reads of the reply
        // Set for the requests that open and close a run: kAfterStop.
        std::optional<std::chrono::milliseconds> after_stop;
    };
    // The resend policy: up to three sends, 1 s then 2 s apart, only when no response arrived.
    Result<http::Response, http::Error> retry_with_backoff(const Call& call) const;
    bool wait(std::chrono::milliseconds delay) const;

    DashboardConfig config_;
    std::optional<std::string> agent_id_;
    ClientOptions options_;
    SslCtxSetup ssl_ctx_setup_;  // empty on the plain road
};

// An identifier as one path segment: every byte but ASCII letters, digits, "-", "_" and "~"
// percent-encoded, so "/", "?", "#", ".." or CR/LF cannot change where a request goes.
std::string path_segment(std::string_view id);

}  // namespace vyn::dashboard
