// The grammar table. Texts here are what the user sees in help pages and error reports; keep them exact.
#include "cli/grammar.hpp"

#include <fmt/format.h>

#include "cli/match_reader.hpp"

namespace vyn::cli {

// The spelling shown to users: a flag is its name alone, while an option with a value adds the
// placeholder, as in "--transfer-id <TRANSFER_ID>".
std::string OptionSpec::display() const {
    std::string out = fmt::format("--{}", long_name());
    if (kind() != ValueKind::Flag) out += fmt::format(" <{}>", value_name);
    return out;
}

// Matches the whole word, with no abbreviations. The pointer leads into this command's own vector,
// so adding a subcommand or destroying the command can leave it dangling; build the tree
// completely before searching it.
const CommandSpec* CommandSpec::find_subcommand(std::string_view word) const {
    for (const auto& sub : subcommands) {
        if (sub.name == word) return &sub;
    }
    return nullptr;
}

// Expects the name without its leading dashes, as long_name() gives it. Only this command's own
// options are searched, not those of a parent or a subcommand.
const OptionSpec* CommandSpec::find_long(std::string_view long_name) const {
    for (const auto& opt : options) {
        if (opt.long_name() == long_name) return &opt;
    }
    return nullptr;
}

// Letters need to be unique only within one command: 'd' is the daemon flag of `start` but the
// destination of `jobs create`. Within one command the first match wins, so a repeated letter
// would hide the later option.
const OptionSpec* CommandSpec::find_short(char letter) const {
    // Zero stands for "no short letter" and must not match an option that has none.
    if (letter == 0) return nullptr;
    for (const auto& opt : options) {
        if (opt.short_name == letter) return &opt;
    }
    return nullptr;
}

namespace {

// One definition keeps the letter and the help text the same in every command that uses it. The
// default path appears only as help text; the option has no default_text, so an omitted path stays
// unset in the record and the handler picks the file.
OptionSpec config_option() {
    return {.key = opt::kConfig,
            .short_name = 'c',
            .value_name = "CONFIG",
            .help = "Path to configuration file (default: ~/.config/vyn-agent/config.toml)"};
}

// Adds the two outer layers, Jobs and CliCommand, so that each jobs extraction returns the one
// type an extraction must have.
CliCommand jobs_record(JobsCommand jobs) {
    return CliCommand{CliCommand::Jobs{std::move(jobs)}};
}
CliCommand service_record(ServiceCommand service) {
    return CliCommand{CliCommand::Service{std::move(service)}};
}

// The records of delete, enable, disable and run-now: an id and a configuration path.
template <class Record>
CliCommand id_and_config(MatchReader& r) {
    // Works for any record with members named `id` and `config`. The record's type alone decides
    // which command results, since the fields read are the same for all four.
    Record record;
    // A missing id does not stop the extraction. The reader notes it, and extract_cli checks
    // missing() afterwards and discards the record.
    record.id = r.required(opt::kId);
    record.config = r.optional(opt::kConfig);
    return jobs_record(JobsCommand{record});
}

// The form of a command whose only option is the configuration path. The caller supplies the
// extraction, because the record type differs from command to command.
CommandSpec config_only(std::string_view name, std::string about, Extraction extract) {
    return {.name = name, .about = std::move(about), .options = {config_option()}, .extract = extract};
}

// delete, enable, disable and run-now share one form and differ only in their texts.
CommandSpec job_id_command(std::string_view name, std::string about, std::string id_help, Extraction extract) {
    // The extraction must be the id_and_config instance for the same command as `name`; nothing
    // here checks that the two agree.
    return {
        .name = name,
        .about = std::move(about),
        .options =
            {
                {.key = opt::kId, .short_name = 'i', .value_name = "ID", .required = true, .help = std::move(id_help)},
                config_option(),
            },
        .extract = extract};
}

// The service group has no extraction of its own. extract_cli moves down the matched path until it
// meets a command that has one, so each of the three subcommands below carries its own.
CommandSpec service_command() {
    // Copied into both install and uninstall, so a change to its text shows in both; status spells
    // out its own help for the same key.
    const OptionSpec user_install{.key = opt::kUser,
                                  .help = "User-level installation (--user for non-root installation)"};
    return {
        .name = cmd::kService,
        .about = "Manage systemd service installation",
        .extract = kBySubcommand,
        .subcommands =
            {
                {.name = cmd::service::kInstall,
                 .about = "Install systemd service",
                 .options =
                     {
                         user_install,
                         {.key = opt::kBinaryPath,
                          .value_name = "BINARY_PATH",
                          .help = "Custom binary path (default: auto-detect)"},
                         {.key = opt::kConfigPath,
                          .value_name = "CONFIG_PATH",
                          .help = "Custom config path (default: ~/.config/vyn-agent/config.toml)"},
                         {.key = opt::kDescription, .value_name = "DESCRIPTION", .help = "Custom service description"},
                     },
                 .extract =
                     [](MatchReader& r) {
                         // The order follows the fields of ServiceCommand::Install. The two paths
                         // share a type, so the compiler would not notice if they were exchanged.
                         return service_record(
                             {ServiceCommand::Install{r.required(opt::kUser), r.optional(opt::kBinaryPath),
                                                      r.optional(opt::kConfigPath), r.optional(opt::kDescription)}});
                     }},
                {.name = cmd::service::kUninstall,
                 .about = "Uninstall systemd service",
                 .options = {user_install},
                 .extract =
                     [](MatchReader& r) {
                         // The inner braces build the ServiceCommand around the record, and
                         // service_record adds the outer layers.
                         return service_record({ServiceCommand::Uninstall{r.required(opt::kUser)}});
                     }},
                {.name = cmd::service::kStatus,
                 .about = "Show service status",
                 .options = {{.key = opt::kUser, .help = "User-level service (--user for non-root installation)"}},
                 .extract =
                     [](MatchReader& r) { return service_record({ServiceCommand::Status{r.required(opt::kUser)}}); }},
            },
        .requires_subcommand = true};
}

CommandSpec start_command() {
    // The macro is a string literal joined to its neighbours at compile time. It only completes
    // the help text: without the option the record's URL stays empty, and the handler applies the
    // default.
    return {.name = cmd::kStart,
            .about = "Start the agent engine (runs in foreground)",
            .options =
                {
                    config_option(),
                    {.key = opt::kDashboardUrl,
                     .value_name = "DASHBOARD_URL",
                     .help = "Dashboard URL (default: " VYN_DEFAULT_DASHBOARD_URL ")"},
                    {.key = opt::kDaemon, .short_name = 'd', .help = "Run as a daemon (fork to background)"},
                },
            .extract = [](MatchReader& r) {
                // The reader call follows the field's type: optional() for fields that may stay
                // unset, required() for plain values such as the daemon flag, although the flag is
                // not marked as required in the table.
                return CliCommand{CliCommand::Start{r.optional(opt::kConfig), r.optional(opt::kDashboardUrl),
                                                    r.required(opt::kDaemon)}};
            }};
}

// Takes no configuration option: the handler gets only the PID file path, which stays unset when
// it is not given.
CommandSpec stop_command() {
    return {.name = cmd::kStop,
            .about = "Stop a running agent",
            .options = {{.key = opt::kPidFile,
                         .short_name = 'p',
                         .value_name = "PID_FILE",
                         .help = "Path to PID file (default: ~/.config/vyn-agent/vyn-agent.pid)"}},
            .extract = [](MatchReader& r) { return CliCommand{CliCommand::Stop{r.optional(opt::kPidFile)}}; }};
}

// The limit has a default text, so required() finds a value even when the user gives none. With no
// options at all the record holds an unset path and a limit of 20.
CommandSpec list_transfers_command() {
    return {.name = cmd::kListTransfers,
            .about = "List recent transfers",
            .options =
                {
                    config_option(),
                    {.key = opt::kLimit,
                     .short_name = 'l',
                     .value_name = "LIMIT",
                     .default_text = "20",
                     .help = "Maximum number of transfers to show"},
                },
            .extract = [](MatchReader& r) {
                return CliCommand{CliCommand::ListTransfers{r.optional(opt::kConfig), r.required(opt::kLimit)}};
            }};
}

// None of these options is required or has a default text, so a setting the user leaves out stays
// unset in the record. Telemetry has a value placeholder because it is given as a value and not as
// a bare flag, which lets the user state false as well as true.
CommandSpec configure_command() {
    return {.name = cmd::kConfigure,
            .about = "Configure initial settings",
            .options =
                {
                    {.key = opt::kDashboardUrl, .value_name = "DASHBOARD_URL", .help = "Dashboard API URL"},
                    {.key = opt::kApiKey, .value_name = "API_KEY", .help = "Dashboard API key"},
                    {.key = opt::kEnableTelemetry, .value_name = "ENABLE_TELEMETRY", .help = "Enable telemetry"},
                    config_option(),
                },
            .extract = [](MatchReader& r) {
                // The URL and the key are both optional strings; exchanging them here would
                // compile and put each into the other's field.
                return CliCommand{CliCommand::Configure{r.optional(opt::kDashboardUrl), r.optional(opt::kApiKey),
                                                        r.optional(opt::kEnableTelemetry), r.optional(opt::kConfig)}};
            }};
}

CommandSpec retry_command() {
    return {.name = cmd::kRetry,
            .about = "Retry a dead letter transfer",
            .options =
                {
                    {.key = opt::kTransferId,
                     .short_name = 't',
                     .value_name = "TRANSFER_ID",
                     .required = true,
                     .help = "Transfer ID to retry"},
                    config_option(),
                },
            .extract = [](MatchReader& r) {
                // The id passes through as plain text. run_retry checks its form later, so a
                // malformed id is reported by the command and not by the parser.
                return CliCommand{CliCommand::Retry{r.required(opt::kTransferId), r.optional(opt::kConfig)}};
            }};
}

// Three kinds of option meet here. Source, destination and schedule must be given; protocol,
// retries and backoff fall back to a default text; name, encryption and configuration may stay
// unset. An option that is given a default here should be read with required() below, and one that
// may be absent with optional().
CommandSpec jobs_create_command() {
    return {.name = cmd::jobs::kCreate,
            .about = "Create a new scheduled transfer job",
            .options =
                {
                    {.key = opt::kName,
                     .short_name = 'n',
                     .value_name = "NAME",
                     .help = "Job name (optional, auto-generated if not provided)"},
                    {.key = opt::kSource,
                     .short_name = 's',
                     .value_name = "SOURCE",
                     .required = true,
                     .help = "Source path"},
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
                },
            .extract = [](MatchReader& r) {
                // Fields are assigned by name because many share a type: a positional list would
                // let two strings change places unnoticed.
                JobsCommand::Create c;
                c.name = r.optional(opt::kName);
                c.source = r.required(opt::kSource);
                c.destination = r.required(opt::kDestination);
                c.protocol = r.required(opt::kProtocol);
                c.schedule = r.required(opt::kSchedule);
                // A flag, so the record says false unless the user gives the option.
                c.enabled = r.required(opt::kEnabled);
                // The default text "3" takes the same way as typed input and arrives here as a
                // number, replacing the record's own 0. The backoff below works alike: "1000"
                // becomes 1000 milliseconds.
                c.max_retries = r.required(opt::kMaxRetries);
                c.retry_backoff_ms = r.required(opt::kRetryBackoffMs);
                c.encryption = r.optional(opt::kEncryption);
                c.config = r.optional(opt::kConfig);
                return jobs_record(JobsCommand{c});
            }};
}

// Uses the same key for its flag as `jobs create`, but here it filters the listing and does not
// set a job's state; only the help text and the record it fills differ.
CommandSpec jobs_list_command() {
    return {.name = cmd::jobs::kList,
            .about = "List all scheduled jobs",
            .options =
                {
                    config_option(),
                    {.key = opt::kEnabled, .help = "Show only enabled jobs"},
                },
            .extract = [](MatchReader& r) {
                JobsCommand::List l;
                l.config = r.optional(opt::kConfig);
                l.enabled = r.required(opt::kEnabled);
                return jobs_record(JobsCommand{l});
            }};
}

}  // namespace

// Builds a new tree on each call and returns it by value. Pointers obtained from the find
// functions lead into that tree, so the caller has to keep it alive while using them.
CommandSpec cli_command() {
    CommandSpec root{.name = kProgramName,
                     .about = "Headless Vyn Agent for Linux servers",
                     .extract = kBySubcommand,
                     .requires_subcommand = true};
    // The root itself has no extraction: a command line that names no subcommand ends in
    // extract_cli's "a subcommand is required" guard.
    augment_cli_commands(root);
    return root;
}

// Appends without looking for existing entries, so call it once for each root. A second call would
// add every subcommand again, and find_subcommand would keep returning the first set.
void augment_cli_commands(CommandSpec& command) {
    CommandSpec jobs{.name = cmd::kJobs,
                     .about = "Manage scheduled transfer jobs",
                     .extract = kBySubcommand,
                     .requires_subcommand = true};
    // The jobs group is filled before it is moved into the root below; anything added to the local
    // object after that move would not reach the tree.
    augment_jobs_commands(jobs);

    auto& subs = command.subcommands;
    subs.push_back(start_command());
    subs.push_back(stop_command());
    // The lambdas capture nothing; all they need comes through the reader, so an extraction holds
    // no state between runs.
    subs.push_back(config_only(cmd::kStatus, "Show current agent status", [](MatchReader& r) {
        return CliCommand{CliCommand::Status{r.optional(opt::kConfig)}};
    }));
    subs.push_back(list_transfers_command());
    subs.push_back(configure_command());
    subs.push_back(std::move(jobs));
    subs.push_back(
        config_only(cmd::kDeadLetters, "List dead letter transfers (failed after max retries)",
                    [](MatchReader& r) { return CliCommand{CliCommand::DeadLetters{r.optional(opt::kConfig)}}; }));
    subs.push_back(retry_command());
    subs.push_back(service_command());
}

// Also appends without checking for duplicates, so it must run once for each jobs group.
void augment_jobs_commands(CommandSpec& jobs) {
    auto& subs = jobs.subcommands;
    subs.push_back(jobs_create_command());
    subs.push_back(jobs_list_command());
    // Name and template argument have to be changed together. Pairing the delete name with the
    // Enable record would compile, and `jobs delete` would then enable the job.
    subs.push_back(job_id_command(cmd::jobs::kDelete, "Delete a scheduled job", "Job ID to delete",
                                  id_and_config<JobsCommand::Delete>));
    subs.push_back(job_id_command(cmd::jobs::kEnable, "Enable a scheduled job", "Job ID to enable",
                                  id_and_config<JobsCommand::Enable>));
    subs.push_back(job_id_command(cmd::jobs::kDisable, "Disable a scheduled job", "Job ID to disable",
                                  id_and_config<JobsCommand::Disable>));
    // The RunNow record matters beyond dispatch: moves_data recognises it and so decides how
    // signals are treated during the run.
    subs.push_back(job_id_command(cmd::jobs::kRunNow, "Run a job immediately", "Job ID to run",
                                  id_and_config<JobsCommand::RunNow>));
}

}  // namespace vyn::cli
