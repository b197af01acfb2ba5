// One timed run of a job through the executor, as the agent runs a due job: a fresh queue, no hooks,
// no retries. Shared by the transfer benchmarks so their agent figures cover the whole road.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/log.hpp"
#include "common/time.hpp"
#include "core/queue.hpp"
#include "jobs/executor.hpp"
#include "jobs/persistence.hpp"
#include "support/now_rfc3339.hpp"

namespace vyn::bench {

// A job with everything but the connection fields filled in.
inline ScheduledJob bench_job(const std::string& protocol, const std::string& source, const std::string& destination) {
    ScheduledJob job;
    job.id = "bench-job";
    job.name = "bench";
    job.schedule = "0 * * * * *";
    job.source = source;
    job.destination = destination;
    job.protocol = protocol;
    job.created_at = test::now_rfc3339();
    job.max_retries = 0;
    return job;
}

// Seconds the whole run took, or the failure text. Log lines go to standard error: standard output
// carries the figure.
inline Result<double, std::string> timed_job_run(const ScheduledJob& job, const ExecutorSeams& seams = {}) {
    log::set_sink([](const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); });
    TransferQueue queue;
    const auto begin = std::chrono::steady_clock::now();
    auto r = execute_job(job, queue, seams);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!r) return Err(std::move(r).error());
    return Ok(seconds);
}

}  // namespace vyn::bench
