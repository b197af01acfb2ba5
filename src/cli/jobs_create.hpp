// `jobs create`: checks the schedule and encryption options, stores a new local job and announces it to
// the dashboard when one is configured.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "cli/cli.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "config/agent_config.hpp"
#include "dashboard/client.hpp"
#include "jobs/persistence.hpp"

namespace vyn::cli {

// `name` when given, else "job-" and the first 8 characters of `id`.
std::string default_job_name(const std::optional<std::string>& name, const std::string& id);

// The first occurrence of the schedule after `now` (UTC) as RFC 3339 text; none for the one-shot schedule, for a
// schedule that does not parse and for one that never fires again.
std::optional<std::string> next_run_time(const std::string& schedule, SysTime now);

// The job record of accepted options: a new id, created now, no hooks, no remote settings.
ScheduledJob new_scheduled_job(const JobsCommand::Create& args, SysTime now);

// Summary lines go to `out`, dashboard warnings to `err`. `client_options` and `clock` (the job's creation and
// next run times) are test seams.
Result<void, std::string> run_jobs_create(const JobsCommand::Create& args, const AgentConfig& config,
                                          const JobStore& store, std::ostream& out, std::ostream& err,
                                          const dashboard::ClientOptions& client_options = {},
                                          const Clock& clock = real_clock());

}  // namespace vyn::cli
