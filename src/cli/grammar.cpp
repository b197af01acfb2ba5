// The grammar table. Texts here are what the user sees in help pages and error reports; keep them exact.
#include "cli/grammar.hpp"

#include <fmt/format.h>

namespace vyn::cli {

std::string OptionSpec::display() const {
    std::string out = fmt::format("--{}", long_name());
    if (kind() != ValueKind::Flag) out += fmt::format(" <{}>", value_name);
    return out;
}

const CommandSpec* CommandSpec::find_subcommand(std::string_view word) const {
    for (const auto& sub : subcommands) {
        if (sub.name == word) return &sub;
    }
    return nullptr;
}

const OptionSpec* CommandSpec::find_long(std::string_view long_name) const {
    for (const auto& opt : options) {
        if (opt.long_name() == long_name) return &opt;
    }
    return nullptr;
}

const OptionSpec* CommandSpec::find_short(char letter) const {
    if (letter == 0) return nullptr;
    for (const auto& opt : options) {
        if (opt.short_name == letter) return &opt;
    }
    return nullptr;
}

namespace {

OptionSpec config_option() {
    return {.key = opt::kConfig,
            .short_name = 'c',
            .value_name = "CONFIG",
            .help = "Path to configuration file (default: ~/.config/vyn-agent/config.toml)"};
}

CommandSpec config_only(std::string_view name, std::string about) {
    return {.name = name, .about = std::move(about), .options = {config_option()}};
}

// delete, enable, disable and run-now share one form and differ only in their texts.
CommandSpec job_id_command(std::string_view name, std::string about, std::string id_help) {
    return {.name = name,
            .about = std::move(about),
            .options = {
                {.key = opt::kId, .short_name = 'i', .value_name = "ID", .required = true, .help = std::move(id_help)},
                config_option(),
            }};
}

CommandSpec service_command() {
    return {
        .name = cmd::kService,
        .about = "Manage systemd service installation",
        .subcommands =
            {
                {.name = cmd::service::kInstall,
                 .about = "Install systemd service",
                 .options =
                     {
                         {.key = opt::kUser, .help = "User-level installation (--user for non-root installation)"},
                         {.key = opt::kBinaryPath,
                          .value_name = "BINARY_PATH",
                          .help = "Custom binary path (default: auto-detect)"},
                         {.key = opt::kConfigPath,
                          .value_name = "CONFIG_PATH",
                          .help = "Custom config path (default: ~/.config/vyn-agent/config.toml)"},
                         {.key = opt::kDescription, .value_name = "DESCRIPTION", .help = "Custom service description"},
                     }},
                {.name = cmd::service::kUninstall,
                 .about = "Uninstall systemd service",
                 .options = {{.key = opt::kUser,
                              .help = "User-level installation (--user for non-root installation)"}}},
                {.name = cmd::service::kStatus,
                 .about = "Show service status",
                 .options = {{.key = opt::kUser, .help = "User-level service (--user for non-root installation)"}}},
            },
        .requires_subcommand = true};
}

}  // namespace

CommandSpec cli_command() {
    CommandSpec root{
        .name = kProgramName, .about = "Headless Vyn Agent for Linux servers", .requires_subcommand = true};
    augment_cli_commands(root);
    return root;
}

void augment_cli_commands(CommandSpec& command) {
    CommandSpec jobs{.name = cmd::kJobs, .about = "Manage scheduled transfer jobs", .requires_subcommand = true};
    augment_jobs_commands(jobs);

    auto& subs = command.subcommands;
    subs.push_back({.name = cmd::kStart,
                    .about = "Start the agent engine (runs in foreground)",
                    .options = {
                        config_option(),
                        {.key = opt::kDashboardUrl,
                         .value_name = "DASHBOARD_URL",
                         .help = "Dashboard URL (default: " VYN_DEFAULT_DASHBOARD_URL ")"},
                        {.key = opt::kDaemon, .short_name = 'd', .help = "Run as a daemon (fork to background)"},
                    }});
    subs.push_back({.name = cmd::kStop,
                    .about = "Stop a running agent",
                    .options = {{.key = opt::kPidFile,
                                 .short_name = 'p',
                                 .value_name = "PID_FILE",
                                 .help = "Path to PID file (default: ~/.config/vyn-agent/vyn-agent.pid)"}}});
    subs.push_back(config_only(cmd::kStatus, "Show current agent status"));
    subs.push_back({.name = cmd::kListTransfers,
                    .about = "List recent transfers",
                    .options = {
                        config_option(),
                        {.key = opt::kLimit,
                         .short_name = 'l',
                         .value_name = "LIMIT",
                         .default_text = "20",
                         .help = "Maximum number of transfers to show"},
                    }});
    subs.push_back({.name = cmd::kConfigure,
                    .about = "Configure initial settings",
                    .options = {
                        {.key = opt::kDashboardUrl, .value_name = "DASHBOARD_URL", .help = "Dashboard API URL"},
                        {.key = opt::kApiKey, .value_name = "API_KEY", .help = "Dashboard API key"},
                        {.key = opt::kEnableTelemetry, .value_name = "ENABLE_TELEMETRY", .help = "Enable telemetry"},
                        config_option(),
                    }});
    subs.push_back(std::move(jobs));
    subs.push_back(config_only(cmd::kDeadLetters, "List dead letter transfers (failed after max retries)"));
    subs.push_back({.name = cmd::kRetry,
                    .about = "Retry a dead letter transfer",
                    .options = {
                        {.key = opt::kTransferId,
                         .short_name = 't',
                         .value_name = "TRANSFER_ID",
                         .required = true,
                         .help = "Transfer ID to retry"},
                        config_option(),
                    }});
    subs.push_back(service_command());
}

void augment_jobs_commands(CommandSpec& jobs) {
    auto& subs = jobs.subcommands;
    subs.push_back(
        {.name = cmd::jobs::kCreate,
         .about = "Create a new scheduled transfer job",
         .options = {
             {.key = opt::kName,
              .short_name = 'n',
              .value_name = "NAME",
              .help = "Job name (optional, auto-generated if not provided)"},
             {.key = opt::kSource, .short_name = 's', .value_name = "SOURCE", .required = true, .help = "Source path"},
             {.key = opt::kDestination,
              .short_name = 'd',
              .value_name = "DESTINATION",
              .required = true,
              .help = "Destination path"},
             {.key = opt::kProtocol,
              .short_name = 'p',
              .value_name = "PROTOCOL",
              .default_text = "local",
              .help = "Transfer protocol (local, sftp, s3, azureblob)"},
             {.key = opt::kSchedule,
              .value_name = "SCHEDULE",
              .required = true,
              .help = "Cron schedule (e.g., \"0 2 * * *\" for daily at 2 AM)"},
             {.key = opt::kEnabled, .help = "Enable the job immediately"},
             {.key = opt::kMaxRetries,
              .value_name = "MAX_RETRIES",
              .default_text = "3",
              .help = "Maximum number of retry attempts for transient failures (default: 3)"},
             {.key = opt::kRetryBackoffMs,
              .value_name = "RETRY_BACKOFF_MS",
              .default_text = "1000",
              .help = "Initial backoff time in milliseconds for exponential backoff (default: 1000)"},
             {.key = opt::kEncryption, .value_name = "TYPE", .help = "Enable in-transit encryption (aes256)"},
             config_option(),
         }});
    subs.push_back({.name = cmd::jobs::kList,
                    .about = "List all scheduled jobs",
                    .options = {
                        config_option(),
                        {.key = opt::kEnabled, .help = "Show only enabled jobs"},
                    }});
    subs.push_back(job_id_command(cmd::jobs::kDelete, "Delete a scheduled job", "Job ID to delete"));
    subs.push_back(job_id_command(cmd::jobs::kEnable, "Enable a scheduled job", "Job ID to enable"));
    subs.push_back(job_id_command(cmd::jobs::kDisable, "Disable a scheduled job", "Job ID to disable"));
    subs.push_back(job_id_command(cmd::jobs::kRunNow, "Run a job immediately", "Job ID to run"));
}

}  // namespace vyn::cli
