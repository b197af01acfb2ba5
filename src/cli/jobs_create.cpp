/*
 * Creates a job in a strict order: options are checked, the record is built and saved locally, the
 * summary is printed, and only then is the dashboard told. A bad option or a failed save ends the
 * command with an error before anything is printed or sent. Once the job is saved the command
 * succeeds, whatever the dashboard answers.
 */
#include "cli/jobs_create.hpp"

#include <fmt/format.h>

#include "cli/dashboard_config.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "jobs/cron.hpp"

namespace vyn::cli {
namespace {

// Letter case is ignored, so "AES-256" and "aes256" both pass, while "aes_256" does not.
bool is_supported_encryption(const std::string& value) {
    std::string lower = to_lower_ascii(value);
    return lower == "aes256" || lower == "aes-256";
}

}  // namespace

// An id of "3f2a9c1e-77b0" gives "job-3f2a9c1e"; an id shorter than 8 characters is used whole. A
// name that was given but is empty is kept as it is.
std::string default_job_name(const std::optional<std::string>& name, const std::string& id) {
    if (name) return *name;
    return "job-" + id.substr(0, 8);
}

// The empty result does not say which case applied, so run_jobs_create checks the schedule itself
// beforehand to have an error text to show.
std::optional<std::string> next_run_time(const std::string& schedule, SysTime now) {
    if (schedule == kOneShotSchedule) return std::nullopt;
    auto parsed = normalize_cron_expression(schedule);
    if (!parsed) return std::nullopt;
    auto next = parsed->next_after(now);
    if (!next) return std::nullopt;
    return rfc3339(*next);
}

ScheduledJob new_scheduled_job(const JobsCommand::Create& args, SysTime now) {
    ScheduledJob job;
    job.id = new_uuid();
    // The id must be set before this line, because the default name is cut from it.
    job.name = default_job_name(args.name, job.id);
    job.schedule = args.schedule;
    job.source = args.source;
    job.destination = args.destination;
    job.protocol = args.protocol;
    job.enabled = args.enabled;
    job.created_at = rfc3339(now);
    // Uses the same `now` as created_at, so the first run is counted from the moment of creation.
    // It is filled in whether or not the job is enabled.
    job.next_run_at = next_run_time(args.schedule, now);
    job.max_retries = args.max_retries;
    job.retry_backoff_ms = args.retry_backoff_ms;
    // Only the presence of the option is recorded, not its value, so the value must have been
    // checked before this is called.
    job.encryption_enabled = args.encryption.has_value();
    job.max_bandwidth_mbps = 0;
    job.compression = "none";
    return job;
}

Result<void, std::string> run_jobs_create(const JobsCommand::Create& args, const AgentConfig& config,
                                          const JobStore& store, std::ostream& out, std::ostream& err,
                                          const dashboard::ClientOptions& client_options, const Clock& clock) {
    // The one-shot word is exempt from cron parsing. For other schedules the parsed form is
    // dropped here and next_run_time parses the text again.
    if (args.schedule != kOneShotSchedule) {
        if (auto parsed = normalize_cron_expression(args.schedule); !parsed) {
            return Err(fmt::format("Invalid cron schedule '{}': {}", args.schedule, parsed.error()));
        }
    }
    if (args.encryption && !is_supported_encryption(*args.encryption)) {
        return Err(fmt::format("Unsupported encryption type: {}. Supported: aes256", *args.encryption));
    }

    ScheduledJob job = new_scheduled_job(args, clock.wall_now());
    if (auto saved = store.save_job(job); !saved) return Err(saved.error());

    out << fmt::format("Job '{}' created with ID: {}\n", escape_controls(job.name), job.id);
    out << fmt::format("Max retries: {}, Backoff: {}ms\n", job.max_retries, job.retry_backoff_ms);
    if (job.encryption_enabled)
        out << "In-transit encryption: flag recorded; the agent adds no encryption of its own (SFTP and FTPS jobs are "
               "encrypted by their protocol)\n";
    if (job.next_run_at) {
        out << "Next run: " << *job.next_run_at << "\n";
    } else if (job.schedule == kOneShotSchedule) {
        out << "Job disabled - next run will be calculated when enabled\n";
    } else {
        // Reached only by a cron schedule that parsed but has no later occurrence, since
        // unparsable ones were rejected above.
        out << "Next run: none (the schedule has no occurrence after now)\n";
    }
    // Flushed before the dashboard is contacted, so the new job's ID is visible even while that
    // request is still waiting.
    out.flush();

    auto client = dashboard_client_from_config(config, client_options);
    // No client to talk to is not an error: the job simply stays local.
    if (!client) return ok();
    auto remote = client->create_job(job);
    if (remote) {
        out << "Job synced to dashboard: " << escape_controls(*remote) << "\n";
        out.flush();
    } else {
        err << "Warning: Failed to sync job to dashboard: " << escape_controls(remote.error()) << "\n";
        err << "Job was saved locally only; the dashboard does not have it.\n";
        err.flush();
    }
    return ok();
}

}  // namespace vyn::cli
