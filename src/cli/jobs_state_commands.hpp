// `jobs list`, `jobs delete`, `jobs enable`, `jobs disable`: the local job table, no dashboard.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "jobs/persistence.hpp"

namespace vyn::cli {

Result<void, std::string> run_jobs_list(bool only_enabled, const JobStore& store, std::ostream& out);
Result<void, std::string> run_jobs_delete(const std::string& id, const JobStore& store, std::ostream& out);
Result<void, std::string> run_jobs_enable(const std::string& id, const JobStore& store, std::ostream& out);
Result<void, std::string> run_jobs_disable(const std::string& id, const JobStore& store, std::ostream& out);

// The listing's lines for the given jobs (header, dashes, rows), as printed by `jobs list`.
std::string format_job_table(const std::vector<ScheduledJob>& jobs, bool only_enabled);

}  // namespace vyn::cli
