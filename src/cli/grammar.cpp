// The grammar table. Texts here are what the user sees in help pages and error reports; keep them exact.
#include "cli/grammar.hpp"

#include <algorithm>

namespace vyn::cli {

std::string OptionSpec::id() const {
    std::string out = long_name;
    std::replace(out.begin(), out.end(), '-', '_');
    return out;
}

std::string OptionSpec::display() const {
    if (kind == ValueKind::Flag) return "--" + long_name;
    return "--" + long_name + " <" + value_name + ">";
}

const CommandSpec* CommandSpec::find_subcommand(std::string_view word) const {
    for (const auto& sub : subcommands) {
        if (sub.name == word) return &sub;
    }
    return nullptr;
}

const OptionSpec* CommandSpec::find_long(std::string_view long_name) const {
    for (const auto& opt : options) {
        if (opt.long_name == long_name) return &opt;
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
    return {.long_name = "config",
            .short_name = 'c',
            .value_name = "CONFIG",
            .kind = ValueKind::Path,
            .help = "Path to configuration file (default: ~/.config/vyn-agent/config.toml)"};
}

CommandSpec config_only(std::string name, std::string about) {
    return {.name = std::move(name), .about = std::move(about), .options = {config_option()}};
}

// delete, enable, disable and run-now share one form and differ only in their texts.
CommandSpec job_id_command(std::string name, std::string about, std::string id_help) {
    return {.name = std::move(name),
            .about = std::move(about),
            .options = {
                {.long_name = "id",
                 .short_name = 'i',
                 .value_name = "ID",
                 .kind = ValueKind::Text,
                 .required = true,
                 .help = std::move(id_help)},
                config_option(),
            }};
}

CommandSpec service_command() {
    return {.name = "service",
            .about = "Manage systemd service installation",
            .subcommands =
                {
                    {.name = "install",
                     .about = "Install systemd service",
                     .options =
                         {
                             {.long_name = "user",
                              .kind = ValueKind::Flag,
                              .help = "User-level installation (--user for non-root installation)"},
                             {.long_name = "binary-path",
                              .value_name = "BINARY_PATH",
                              .kind = ValueKind::Path,
                              .help = "Custom binary path (default: auto-detect)"},
                             {.long_name = "config-path",
                              .value_name = "CONFIG_PATH",
                              .kind = ValueKind::Path,
                              .help = "Custom config path (default: ~/.config/vyn-agent/config.toml)"},
                             {.long_name = "description",
                              .value_name = "DESCRIPTION",
                              .kind = ValueKind::Text,
                              .help = "Custom service description"},
                         }},
                    {.name = "uninstall",
                     .about = "Uninstall systemd service",
                     .options = {{.long_name = "user",
                                  .kind = ValueKind::Flag,
                                  .help = "User-level installation (--user for non-root installation)"}}},
                    {.name = "status",
                     .about = "Show service status",
                     .options = {{.long_name = "user",
                                  .kind = ValueKind::Flag,
                                  .help = "User-level service (--user for non-root installation)"}}},
                },
            .requires_subcommand = true};
}

}  // namespace

CommandSpec cli_command() {
    CommandSpec root{.name = std::string(kProgramName),
                     .about = "Headless Vyn Agent for Linux servers",
                     .requires_subcommand = true};
    augment_cli_commands(root);
    return root;
}

void augment_cli_commands(CommandSpec& command) {
    CommandSpec jobs{.name = "jobs", .about = "Manage scheduled transfer jobs", .requires_subcommand = true};
    augment_jobs_commands(jobs);

    auto& subs = command.subcommands;
    subs.push_back({.name = "start",
                    .about = "Start the agent engine (runs in foreground)",
                    .options = {
                        config_option(),
                        {.long_name = "dashboard-url",
                         .value_name = "DASHBOARD_URL",
                         .kind = ValueKind::Text,
                         .help = "Dashboard URL (default: " VYN_DEFAULT_DASHBOARD_URL ")"},
                        {.long_name = "daemon",
                         .short_name = 'd',
                         .kind = ValueKind::Flag,
                         .help = "Run as a daemon (fork to background)"},
                    }});
    subs.push_back({.name = "stop",
                    .about = "Stop a running agent",
                    .options = {{.long_name = "pid-file",
                                 .short_name = 'p',
                                 .value_name = "PID_FILE",
                                 .kind = ValueKind::Path,
                                 .help = "Path to PID file (default: ~/.config/vyn-agent/vyn-agent.pid)"}}});
    subs.push_back(config_only("status", "Show current agent status"));
    subs.push_back({.name = "list-transfers",
                    .about = "List recent transfers",
                    .options = {
                        config_option(),
                        {.long_name = "limit",
                         .short_name = 'l',
                         .value_name = "LIMIT",
                         .kind = ValueKind::U64,
                         .default_text = "20",
                         .help = "Maximum number of transfers to show"},
                    }});
    subs.push_back(
        {.name = "configure",
         .about = "Configure initial settings",
         .options = {
             {.long_name = "dashboard-url",
              .value_name = "DASHBOARD_URL",
              .kind = ValueKind::Text,
              .help = "Dashboard API URL"},
             {.long_name = "api-key", .value_name = "API_KEY", .kind = ValueKind::Text, .help = "Dashboard API key"},
             {.long_name = "enable-telemetry",
              .value_name = "ENABLE_TELEMETRY",
              .kind = ValueKind::Bool,
              .help = "Enable telemetry"},
             config_option(),
         }});
    subs.push_back(std::move(jobs));
    subs.push_back(config_only("dead-letters", "List dead letter transfers (failed after max retries)"));
    subs.push_back({.name = "retry",
                    .about = "Retry a dead letter transfer",
                    .options = {
                        {.long_name = "transfer-id",
                         .short_name = 't',
                         .value_name = "TRANSFER_ID",
                         .kind = ValueKind::Text,
                         .required = true,
                         .help = "Transfer ID to retry"},
                        config_option(),
                    }});
    subs.push_back(service_command());
}

void augment_jobs_commands(CommandSpec& jobs) {
    auto& subs = jobs.subcommands;
    subs.push_back({.name = "create",
                    .about = "Create a new scheduled transfer job",
                    .options = {
                        {.long_name = "name",
                         .short_name = 'n',
                         .value_name = "NAME",
                         .kind = ValueKind::Text,
                         .help = "Job name (optional, auto-generated if not provided)"},
                        {.long_name = "source",
                         .short_name = 's',
                         .value_name = "SOURCE",
                         .kind = ValueKind::Text,
                         .required = true,
                         .help = "Source path"},
                        {.long_name = "destination",
                         .short_name = 'd',
                         .value_name = "DESTINATION",
                         .kind = ValueKind::Text,
                         .required = true,
                         .help = "Destination path"},
                        {.long_name = "protocol",
                         .short_name = 'p',
                         .value_name = "PROTOCOL",
                         .kind = ValueKind::Text,
                         .default_text = "local",
                         .help = "Transfer protocol (local, sftp, s3, azureblob)"},
                        {.long_name = "schedule",
                         .value_name = "SCHEDULE",
                         .kind = ValueKind::Text,
                         .required = true,
                         .help = "Cron schedule (e.g., \"0 2 * * *\" for daily at 2 AM)"},
                        {.long_name = "enabled", .kind = ValueKind::Flag, .help = "Enable the job immediately"},
                        {.long_name = "max-retries",
                         .value_name = "MAX_RETRIES",
                         .kind = ValueKind::I32,
                         .default_text = "3",
                         .help = "Maximum number of retry attempts for transient failures (default: 3)"},
                        {.long_name = "retry-backoff-ms",
                         .value_name = "RETRY_BACKOFF_MS",
                         .kind = ValueKind::U64,
                         .default_text = "1000",
                         .help = "Initial backoff time in milliseconds for exponential backoff (default: 1000)"},
                        {.long_name = "encryption",
                         .value_name = "TYPE",
                         .kind = ValueKind::Text,
                         .help = "Enable in-transit encryption (aes256)"},
                        config_option(),
                    }});
    subs.push_back({.name = "list",
                    .about = "List all scheduled jobs",
                    .options = {
                        config_option(),
                        {.long_name = "enabled", .kind = ValueKind::Flag, .help = "Show only enabled jobs"},
                    }});
    subs.push_back(job_id_command("delete", "Delete a scheduled job", "Job ID to delete"));
    subs.push_back(job_id_command("enable", "Enable a scheduled job", "Job ID to enable"));
    subs.push_back(job_id_command("disable", "Disable a scheduled job", "Job ID to disable"));
    subs.push_back(job_id_command("run-now", "Run a job immediately", "Job ID to run"));
}

}  // namespace vyn::cli
