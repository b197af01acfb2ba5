// Import of the dashboard's job definitions into the local job table: each new definition becomes a
// local job, one already stored (by its dashboard job id) is skipped, nothing stored is changed. Jobs a
// stop kept from running leave the table again through the removal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "dashboard/job_config.hpp"
#include "jobs/job.hpp"

namespace vyn::agent {

struct ImportOutcome {
    int32_t imported = 0;
    // The jobs stored by this call whose definition was one-shot, in the dashboard's order.
    std::vector<ScheduledJob> one_shot_jobs;
};

// The local job of one definition: a fresh id, created now (the clock's wall time), the agent's defaults for what the
// dashboard does not send.
ScheduledJob job_from_config(const dashboard::JobConfig& config, const Clock& clock = real_clock());

// Opens a connection of its own (a busy database waited for up to 5 s on `clock`, no folder created, no
// migration); the failure is the open's error text. The stored dashboard ids are read once; the new
// definitions are stored in one transaction, a savepoint each, and one that cannot be stored is logged
// and passed over.
Result<ImportOutcome, std::string> import_server_jobs(const std::filesystem::path& db_path,
                                                      const std::vector<dashboard::JobConfig>& configs,
                                                      const Clock& clock = real_clock());

// Takes stored jobs out of the store again in one transaction (all or none), so that a later poll imports
// them anew; the connection is opened as the import opens its own. The failure is the database's text.
Result<void, std::string> remove_imported_jobs(const std::filesystem::path& db_path, std::span<const ScheduledJob> jobs,
                                               const Clock& clock = real_clock());

}  // namespace vyn::agent
