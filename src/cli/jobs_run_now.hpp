// `jobs run-now`: runs one stored job in this process, records the run locally and mirrors it on the
// dashboard when one is configured.
#pragma once

#include <ostream>
#include <stop_token>
#include <string>

#include "common/result.hpp"
#include "config/agent_config.hpp"
#include "dashboard/client.hpp"
#include "jobs/manual_job_runner.hpp"

namespace vyn::cli {

// Progress and the run id go to `out`; "Job failed: {}" and dashboard warnings to `err`.
// `client_options` is a test seam. `stop` (the signals' stop request) cancels the run: it is recorded
// failed with "Transfer cancelled" and the dashboard's run is reported failed with a single send.
Result<void, std::string> run_jobs_run_now(const std::string& id, const AgentConfig& config,
                                           const ManualJobRunner& runner, std::ostream& out, std::ostream& err,
                                           const dashboard::ClientOptions& client_options = {},
                                           std::stop_token stop = {});

}  // namespace vyn::cli
