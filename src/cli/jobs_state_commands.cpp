/*
 * Lists, deletes, enables and disables scheduled jobs by calling a JobStore and writing the
 * outcome to the stream it is given. Store errors go back to the caller as Err, before anything is
 * written. Enabling and disabling share one helper that reads the job first, while deleting goes
 * straight to the store. The listing text is built apart from store access, from a plain vector of
 * jobs.
 */
#include "cli/jobs_state_commands.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace vyn::cli {
namespace {

constexpr size_t kStatusWidth = 12;
constexpr size_t kNameWidth = 20;
constexpr size_t kScheduleWidth = 12;
constexpr size_t kPathWidth = 30;

std::string table_line(std::string_view status, std::string_view name, std::string_view schedule,
                       std::string_view source, std::string_view destination) {
    return pad_right(status, kStatusWidth) + " " + pad_right(name, kNameWidth) + " " +
           pad_right(schedule, kScheduleWidth) + " " + pad_right(source, kPathWidth) + " " +
           pad_right(destination, kPathWidth) + "\n";
}

// The store is asked to toggle, not to set a state, so the current state must be read first:
// toggling a job that is already in the wanted state would reverse it. That case succeeds with an
// "already" message and no write.
Result<void, std::string> set_enabled(const std::string& id, bool wanted, const JobStore& store, std::ostream& out) {
    auto job = store.get_job(id);
    if (!job) return Err(job.error());
    if (!*job) return Err("Job " + id + " not found");
    const char* state = wanted ? "enabled" : "disabled";
    if ((*job)->enabled == wanted) {
        out << "Job " << escape_controls(id) << " was already " << state << ".\n";
        return ok();
    }
    if (auto r = store.toggle_job(id); !r) return Err(r.error());
    out << "Job " << escape_controls(id) << " " << state << ".\n";
    return ok();
}

}  // namespace

std::string format_job_table(const std::vector<ScheduledJob>& jobs, bool only_enabled) {
    size_t shown = 0;
    // Counted ahead of the rows because the title line needs the total first: three jobs with one
    // disabled give "(2/3)" when only_enabled is set and "(3/3)" otherwise.
    for (const auto& j : jobs) shown += (!only_enabled || j.enabled) ? 1 : 0;
    std::string out = fmt::format("Scheduled Jobs ({}/{}):\n", shown, jobs.size());
    out += table_line("Status", "Name", "Schedule", "Source", "Destination");
    out += std::string(kStatusWidth + kNameWidth + kScheduleWidth + 2 * kPathWidth, '-') + "\n";
    for (const auto& j : jobs) {
        if (only_enabled && !j.enabled) continue;
        out += table_line(j.enabled ? "Enabled" : "Disabled", j.name, cut_cell(j.schedule, kScheduleWidth),
                          cut_cell(j.source, kPathWidth), cut_cell(j.destination, kPathWidth));
        if (j.next_run_at) out += "            Next run: " + escape_controls(*j.next_run_at) + "\n";
        if (j.last_run_at) out += "            Last run: " + escape_controls(*j.last_run_at) + "\n";
    }
    return out;
}

Result<void, std::string> run_jobs_list(bool only_enabled, const JobStore& store, std::ostream& out) {
    auto jobs = store.list_jobs();
    if (!jobs) return Err(jobs.error());
    // This tests the unfiltered list, so a store holding only disabled jobs still prints the title
    // and column heads, with a shown count of 0, when only_enabled is set.
    if (jobs->empty()) {
        out << "No scheduled jobs found.\n";
        return ok();
    }
    out << format_job_table(*jobs, only_enabled);
    return ok();
}

Result<void, std::string> run_jobs_delete(const std::string& id, const JobStore& store, std::ostream& out) {
    if (auto r = store.delete_job(id); !r) return Err(r.error());
    out << "Job " << escape_controls(id) << " deleted.\n";
    return ok();
}

Result<void, std::string> run_jobs_enable(const std::string& id, const JobStore& store, std::ostream& out) {
    return set_enabled(id, true, store, out);
}

Result<void, std::string> run_jobs_disable(const std::string& id, const JobStore& store, std::ostream& out) {
    return set_enabled(id, false, store, out);
}

}  // namespace vyn::cli
