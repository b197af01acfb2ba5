// The one road from a stored job to a transfer: exclusions, one queue record per attempt, hooks,
// packing, the transfer itself, retries with back-off and dead letters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "core/protocols/protocol.hpp"
#include "core/queue.hpp"
#include "jobs/job.hpp"

namespace vyn {

inline constexpr const char* kExecutorTarget = "vyn_agent::jobs::executor";

// Builds one attempt's handler by protocol; the failure is the run's final text with its lead-in.
using HandlerBuilder = std::function<Result<std::unique_ptr<ProtocolHandler>, std::string>(const ScheduledJob&)>;

struct ExecutorSeams {
    HandlerBuilder build_handler;  // empty: make_handler with the job's connection fields and `clock`
    // Ends the run with "Transfer cancelled": the transfer, packing or hook in progress is ended, the
    // attempt is neither retried nor followed by the on-failure hook.
    std::stop_token stop;
    // Stamps each attempt's record, spaces its byte-count updates, paces the throttles (the handler's own
    // too) and waits between attempts (a stop request ends the wait); must outlive the run.
    const Clock* clock = &real_clock();
};

// Runs the job with the hooks it carries: transfer id text on success, else the failure text.
Result<std::string, std::string> execute_job(const ScheduledJob& job, TransferQueue& queue,
                                             const ExecutorSeams& seams = {});

// The longest single wait between attempts. A row's negative back-off reads as 2^64-1 ms; without a
// cap it would block the job, and every job queued behind it, for ever.
inline constexpr uint64_t kMaxRetryWaitMs = uint64_t{3600} * 1000;

// The back-off before the attempt after attempt n (from 0): base x 2^n, held at kMaxRetryWaitMs.
uint64_t backoff_ms(uint64_t base, int32_t attempt);

// A duration as the retry log line shows it: "1s", "1.5s", "500ms", "0ns".
std::string format_wait(uint64_t millis);

}  // namespace vyn
