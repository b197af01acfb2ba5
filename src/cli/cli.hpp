// The parsed command line: one record per command, filled by parse_cli and read by the command handlers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace vyn::cli {

// Defaults named in help texts (config file, PID file, dashboard URL) are applied by the handlers, not here.
using OptionalPath = std::optional<std::filesystem::path>;

// Each tagged union is a struct holding a std::variant; its alternatives are declared in a namespace of their
// own (and named through aliases) so they are complete types where the variant is declared.

namespace job_args {

// The grammar's extraction assigns these fields by name, so their order is free there. Source,
// destination and schedule have no default in the grammar and must be given by the user.
struct Create {
    std::optional<std::string> name{};
    std::string source{};
    std::string destination{};
    std::string protocol{};
    std::string schedule{};
    bool enabled = false;
    // The zeros here and below are not the command's defaults: the grammar supplies "3" and "1000"
    // as default texts, and extraction overwrites both fields. A record built by hand keeps 0.
    int32_t max_retries = 0;
    uint64_t retry_backoff_ms = 0;
    std::optional<std::string> encryption{};
    OptionalPath config{};
    bool operator==(const Create&) const = default;
};
struct List {
    OptionalPath config{};
    bool enabled = false;
    bool operator==(const List&) const = default;
};
// Delete, Enable, Disable and RunNow have the same fields but stay separate types, because the
// variant's alternative is what tells the commands apart. One template in the grammar fills all
// four and relies on the member names `id` and `config`.
struct Delete {
    std::string id{};
    OptionalPath config{};
    bool operator==(const Delete&) const = default;
};
struct Enable {
    std::string id{};
    OptionalPath config{};
    bool operator==(const Enable&) const = default;
};
struct Disable {
    std::string id{};
    OptionalPath config{};
    bool operator==(const Disable&) const = default;
};
// moves_data looks for this alternative, so `jobs run-now` counts as a command that moves data.
struct RunNow {
    std::string id{};
    OptionalPath config{};
    bool operator==(const RunNow&) const = default;
};

}  // namespace job_args

struct JobsCommand {
    using Create = job_args::Create;
    using List = job_args::List;
    using Delete = job_args::Delete;
    using Enable = job_args::Enable;
    using Disable = job_args::Disable;
    using RunNow = job_args::RunNow;

    // A default-constructed JobsCommand holds an empty Create, the first alternative; reordering
    // the list changes that.
    std::variant<Create, List, Delete, Enable, Disable, RunNow> value;
    bool operator==(const JobsCommand&) const = default;
};

namespace service_args {

// Filled by position in the grammar. binary_path and config_path have the same type, so swapping
// them here would still compile and would exchange the two values.
struct Install {
    bool user = false;
    OptionalPath binary_path{};
    OptionalPath config_path{};
    std::optional<std::string> description{};
    bool operator==(const Install&) const = default;
};
struct Uninstall {
    bool user = false;
    bool operator==(const Uninstall&) const = default;
};
struct Status {
    bool user = false;
    bool operator==(const Status&) const = default;
};

}  // namespace service_args

struct ServiceCommand {
    using Install = service_args::Install;
    using Uninstall = service_args::Uninstall;
    using Status = service_args::Status;

    // Equality first compares which alternative is held, so Uninstall and Status differ even when
    // both have the same `user`.
    std::variant<Install, Uninstall, Status> value;
    bool operator==(const ServiceCommand&) const = default;
};

namespace command_args {

// Built by position in the grammar, so a field added or moved here needs the same change there.
struct Start {
    OptionalPath config{};
    std::optional<std::string> dashboard_url{};
    bool daemon = false;
    bool operator==(const Start&) const = default;
};
struct Stop {
    OptionalPath pid_file{};
    bool operator==(const Stop&) const = default;
};
struct Status {
    OptionalPath config{};
    bool operator==(const Status&) const = default;
};
struct ListTransfers {
    OptionalPath config{};
    // Repeats the grammar's default text "20"; keep the two equal, since this one serves records
    // built without the parser.
    uint64_t limit = 20;
    bool operator==(const ListTransfers&) const = default;
};
struct Configure {
    std::optional<std::string> dashboard_url{};
    std::optional<std::string> api_key{};
    // Three states: not given, true and false. A plain bool could not tell "leave it out" from
    // "false".
    std::optional<bool> enable_telemetry{};
    OptionalPath config{};
    bool operator==(const Configure&) const = default;
};
// Nests the jobs subcommand, so a reader unpacks two variants: CliCommand first, then JobsCommand.
struct Jobs {
    JobsCommand command{};
    bool operator==(const Jobs&) const = default;
};
struct DeadLetters {
    OptionalPath config{};
    bool operator==(const DeadLetters&) const = default;
};
struct Retry {
    // Kept as typed; its form is checked by the retry handler, not while parsing.
    std::string transfer_id{};
    OptionalPath config{};
    bool operator==(const Retry&) const = default;
};
struct Service {
    ServiceCommand command{};
    bool operator==(const Service&) const = default;
};

}  // namespace command_args

struct CliCommand {
    using Start = command_args::Start;
    using Stop = command_args::Stop;
    using Status = command_args::Status;
    using ListTransfers = command_args::ListTransfers;
    using Configure = command_args::Configure;
    using Jobs = command_args::Jobs;
    using DeadLetters = command_args::DeadLetters;
    using Retry = command_args::Retry;
    using Service = command_args::Service;

    // The dispatcher visits this variant and needs an overload for each alternative; adding one
    // here without a handler there stops the build.
    std::variant<Start, Stop, Status, ListTransfers, Configure, Jobs, DeadLetters, Retry, Service> value;
    bool operator==(const CliCommand&) const = default;
};

struct Cli {
    CliCommand command;
    bool operator==(const Cli&) const = default;
};

}  // namespace vyn::cli
