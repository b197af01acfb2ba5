// Record extraction: the matched subcommand path and option values become the records of cli.hpp. The parser
// only hands over matches that fit, so the failures here are guards, not user errors.
#include "cli/extract.hpp"

#include <fmt/format.h>

#include <optional>

namespace vyn::cli {
namespace {

// Reads the values that extract_cli needs; a missing or mistyped required value is remembered, not thrown.
class MatchReader {
public:
    explicit MatchReader(const CliMatches& matches) : matches_(matches) {}

    template <class T>
    std::optional<T> optional(const std::string& id) {
        auto it = matches_.values.find(id);
        if (it == matches_.values.end()) return std::nullopt;
        if (const T* value = std::get_if<T>(&it->second)) return *value;
        note_missing(id);
        return std::nullopt;
    }

    template <class T>
    T required(const std::string& id) {
        auto value = optional<T>(id);
        if (!value) {
            note_missing(id);
            return T{};
        }
        return *value;
    }

    const std::string& missing() const { return missing_; }

private:
    void note_missing(const std::string& id) {
        if (missing_.empty()) missing_ = id;
    }

    const CliMatches& matches_;
    std::string missing_;
};

using Path = std::filesystem::path;

std::optional<JobsCommand> extract_jobs(const std::string& name, MatchReader& r) {
    auto id_and_config = [&]<class T>(T record) {
        record.id = r.required<std::string>("id");
        record.config = r.optional<Path>("config");
        return JobsCommand{record};
    };
    if (name == "create") {
        JobsCommand::Create c;
        c.name = r.optional<std::string>("name");
        c.source = r.required<std::string>("source");
        c.destination = r.required<std::string>("destination");
        c.protocol = r.required<std::string>("protocol");
        c.schedule = r.required<std::string>("schedule");
        c.enabled = r.required<bool>("enabled");
        c.max_retries = r.required<int32_t>("max_retries");
        c.retry_backoff_ms = r.required<uint64_t>("retry_backoff_ms");
        c.encryption = r.optional<std::string>("encryption");
        c.config = r.optional<Path>("config");
        return JobsCommand{c};
    }
    if (name == "list") {
        JobsCommand::List l;
        l.config = r.optional<Path>("config");
        l.enabled = r.required<bool>("enabled");
        return JobsCommand{l};
    }
    if (name == "delete") return id_and_config(JobsCommand::Delete{});
    if (name == "enable") return id_and_config(JobsCommand::Enable{});
    if (name == "disable") return id_and_config(JobsCommand::Disable{});
    if (name == "run-now") return id_and_config(JobsCommand::RunNow{});
    return std::nullopt;
}

std::optional<ServiceCommand> extract_service(const std::string& name, MatchReader& r) {
    if (name == "install") {
        return ServiceCommand{ServiceCommand::Install{r.required<bool>("user"), r.optional<Path>("binary_path"),
                                                      r.optional<Path>("config_path"),
                                                      r.optional<std::string>("description")}};
    }
    if (name == "uninstall") return ServiceCommand{ServiceCommand::Uninstall{r.required<bool>("user")}};
    if (name == "status") return ServiceCommand{ServiceCommand::Status{r.required<bool>("user")}};
    return std::nullopt;
}

}  // namespace

Result<Cli, std::string> extract_cli(const CliMatches& matches) {
    const std::string kNoSubcommand = "a subcommand is required but one was not provided";
    auto unrecognized = [](const std::string& name) {
        return Err(fmt::format("the subcommand '{}' wasn't recognized", name));
    };
    if (matches.path.empty()) return Err(kNoSubcommand);
    const std::string& name = matches.path[0];
    const std::string* sub = matches.path.size() > 1 ? &matches.path[1] : nullptr;
    MatchReader r(matches);
    std::optional<CliCommand> command;
    if (name == "start") {
        command = CliCommand{CliCommand::Start{r.optional<Path>("config"), r.optional<std::string>("dashboard_url"),
                                               r.required<bool>("daemon")}};
    } else if (name == "stop") {
        command = CliCommand{CliCommand::Stop{r.optional<Path>("pid_file")}};
    } else if (name == "status") {
        command = CliCommand{CliCommand::Status{r.optional<Path>("config")}};
    } else if (name == "list-transfers") {
        command = CliCommand{CliCommand::ListTransfers{r.optional<Path>("config"), r.required<uint64_t>("limit")}};
    } else if (name == "configure") {
        command = CliCommand{CliCommand::Configure{r.optional<std::string>("dashboard_url"),
                                                   r.optional<std::string>("api_key"),
                                                   r.optional<bool>("enable_telemetry"), r.optional<Path>("config")}};
    } else if (name == "jobs") {
        if (sub == nullptr) return Err(kNoSubcommand);
        auto jobs = extract_jobs(*sub, r);
        if (!jobs) return unrecognized(*sub);
        command = CliCommand{CliCommand::Jobs{std::move(*jobs)}};
    } else if (name == "dead-letters") {
        command = CliCommand{CliCommand::DeadLetters{r.optional<Path>("config")}};
    } else if (name == "retry") {
        command = CliCommand{CliCommand::Retry{r.required<std::string>("transfer_id"), r.optional<Path>("config")}};
    } else if (name == "service") {
        if (sub == nullptr) return Err(kNoSubcommand);
        auto service = extract_service(*sub, r);
        if (!service) return unrecognized(*sub);
        command = CliCommand{CliCommand::Service{std::move(*service)}};
    } else {
        return unrecognized(name);
    }
    if (!r.missing().empty()) return Err("the following required argument was not provided: " + r.missing());
    return Ok(Cli{std::move(*command)});
}

}  // namespace vyn::cli
