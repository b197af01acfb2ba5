// Record extraction: the matched subcommand path and option values become the records of cli.hpp. The parser
// only hands over matches that fit, so the failures here are guards, not user errors.
#include "cli/extract.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace vyn::cli {
namespace {

// Reads the values that extract_cli needs; a missing or mistyped required value is remembered, not thrown.
class MatchReader {
public:
    explicit MatchReader(const CliMatches& matches) : matches_(matches) {}

    template <ValueKind K>
    std::optional<KindValueT<K>> optional(OptionKey<K> key) {
        auto it = matches_.values.find(key.long_name);
        if (it == matches_.values.end()) return std::nullopt;
        if (const auto* value = std::get_if<KindValueT<K>>(&it->second)) return *value;
        note_missing(key.long_name);
        return std::nullopt;
    }

    template <ValueKind K>
    KindValueT<K> required(OptionKey<K> key) {
        auto value = optional(key);
        if (!value) {
            note_missing(key.long_name);
            return {};
        }
        return *value;
    }

    const std::string& missing() const { return missing_; }

private:
    // Named as the record's field: the long name with "_" for "-".
    void note_missing(std::string_view long_name) {
        if (!missing_.empty()) return;
        missing_ = long_name;
        std::replace(missing_.begin(), missing_.end(), '-', '_');
    }

    const CliMatches& matches_;
    std::string missing_;
};

std::optional<JobsCommand> extract_jobs(const std::string& name, MatchReader& r) {
    auto id_and_config = [&]<class T>(T record) {
        record.id = r.required(opt::kId);
        record.config = r.optional(opt::kConfig);
        return JobsCommand{record};
    };
    if (name == cmd::jobs::kCreate) {
        JobsCommand::Create c;
        c.name = r.optional(opt::kName);
        c.source = r.required(opt::kSource);
        c.destination = r.required(opt::kDestination);
        c.protocol = r.required(opt::kProtocol);
        c.schedule = r.required(opt::kSchedule);
        c.enabled = r.required(opt::kEnabled);
        c.max_retries = r.required(opt::kMaxRetries);
        c.retry_backoff_ms = r.required(opt::kRetryBackoffMs);
        c.encryption = r.optional(opt::kEncryption);
        c.config = r.optional(opt::kConfig);
        return JobsCommand{c};
    }
    if (name == cmd::jobs::kList) {
        JobsCommand::List l;
        l.config = r.optional(opt::kConfig);
        l.enabled = r.required(opt::kEnabled);
        return JobsCommand{l};
    }
    if (name == cmd::jobs::kDelete) return id_and_config(JobsCommand::Delete{});
    if (name == cmd::jobs::kEnable) return id_and_config(JobsCommand::Enable{});
    if (name == cmd::jobs::kDisable) return id_and_config(JobsCommand::Disable{});
    if (name == cmd::jobs::kRunNow) return id_and_config(JobsCommand::RunNow{});
    return std::nullopt;
}

std::optional<ServiceCommand> extract_service(const std::string& name, MatchReader& r) {
    if (name == cmd::service::kInstall) {
        return ServiceCommand{ServiceCommand::Install{r.required(opt::kUser), r.optional(opt::kBinaryPath),
                                                      r.optional(opt::kConfigPath), r.optional(opt::kDescription)}};
    }
    if (name == cmd::service::kUninstall) return ServiceCommand{ServiceCommand::Uninstall{r.required(opt::kUser)}};
    if (name == cmd::service::kStatus) return ServiceCommand{ServiceCommand::Status{r.required(opt::kUser)}};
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
    if (name == cmd::kStart) {
        command = CliCommand{
            CliCommand::Start{r.optional(opt::kConfig), r.optional(opt::kDashboardUrl), r.required(opt::kDaemon)}};
    } else if (name == cmd::kStop) {
        command = CliCommand{CliCommand::Stop{r.optional(opt::kPidFile)}};
    } else if (name == cmd::kStatus) {
        command = CliCommand{CliCommand::Status{r.optional(opt::kConfig)}};
    } else if (name == cmd::kListTransfers) {
        command = CliCommand{CliCommand::ListTransfers{r.optional(opt::kConfig), r.required(opt::kLimit)}};
    } else if (name == cmd::kConfigure) {
        command = CliCommand{CliCommand::Configure{r.optional(opt::kDashboardUrl), r.optional(opt::kApiKey),
                                                   r.optional(opt::kEnableTelemetry), r.optional(opt::kConfig)}};
    } else if (name == cmd::kJobs) {
        if (sub == nullptr) return Err(kNoSubcommand);
        auto jobs = extract_jobs(*sub, r);
        if (!jobs) return unrecognized(*sub);
        command = CliCommand{CliCommand::Jobs{std::move(*jobs)}};
    } else if (name == cmd::kDeadLetters) {
        command = CliCommand{CliCommand::DeadLetters{r.optional(opt::kConfig)}};
    } else if (name == cmd::kRetry) {
        command = CliCommand{CliCommand::Retry{r.required(opt::kTransferId), r.optional(opt::kConfig)}};
    } else if (name == cmd::kService) {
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
