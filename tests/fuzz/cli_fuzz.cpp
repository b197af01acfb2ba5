// The command line: NUL-separated arguments after the program name, through the agent's parser. A command
// it accepts is written back as arguments (every value attached, "--name=value") and parsed again: the
// second reading must be the first.
#include <variant>

#include "cli/keys.hpp"
#include "cli/parser.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace vyn::cli;

// The arguments that say the parsed command again.
class Render {
public:
    // Begins with the program name because parse_cli is given it in front, as in the fuzz target
    // below. Nothing clears the list, so one Render serves one command.
    std::vector<std::string> args{"vyn-agent-cli"};

    Render& word(std::string_view w) {
        args.emplace_back(w);
        return *this;
    }
    template <ValueKind K>
    Render& value(OptionKey<K> key, std::string_view text) {
        // Attaching the value keeps a text that is empty or starts with a dash with its option:
        // the value "--x" becomes "--name=--x" and cannot be taken for an option of its own.
        args.push_back("--" + std::string(key.long_name) + "=" + std::string(text));
        return *this;
    }
    template <ValueKind K, typename T>
    Render& maybe(OptionKey<K> key, const std::optional<T>& v) {
        // An absent value writes nothing, while a present but empty one still writes "--name=", so
        // the second reading can tell the two apart.
        if (v) value(key, text_of(*v));
        return *this;
    }
    Render& flag(OptionKey<ValueKind::Flag> key, bool on) {
        // A flag has no value to attach; off is said by leaving it out.
        if (on) args.push_back("--" + std::string(key.long_name));
        return *this;
    }

    // std::visit picks one of these overloads by the type the command holds, so a new command type
    // needs its own overload here. A new field must be written as well, or an input that sets it
    // breaks the round trip.
    void operator()(const CliCommand::Start& c) {
        word(cmd::kStart).maybe(opt::kConfig, c.config).maybe(opt::kDashboardUrl, c.dashboard_url);
        flag(opt::kDaemon, c.daemon);
    }
    void operator()(const CliCommand::Stop& c) { word(cmd::kStop).maybe(opt::kPidFile, c.pid_file); }
    void operator()(const CliCommand::Status& c) { word(cmd::kStatus).maybe(opt::kConfig, c.config); }
    void operator()(const CliCommand::ListTransfers& c) {
        // The limit is a plain number that does not tell whether the option was given, so it is
        // written every time.
        word(cmd::kListTransfers).maybe(opt::kConfig, c.config).value(opt::kLimit, std::to_string(c.limit));
    }
    void operator()(const CliCommand::Configure& c) {
        word(cmd::kConfigure).maybe(opt::kDashboardUrl, c.dashboard_url).maybe(opt::kApiKey, c.api_key);
        maybe(opt::kEnableTelemetry, c.enable_telemetry).maybe(opt::kConfig, c.config);
    }
    void operator()(const CliCommand::DeadLetters& c) { word(cmd::kDeadLetters).maybe(opt::kConfig, c.config); }
    void operator()(const CliCommand::Retry& c) {
        word(cmd::kRetry).value(opt::kTransferId, c.transfer_id).maybe(opt::kConfig, c.config);
    }
    void operator()(const CliCommand::Jobs& c) {
        word(cmd::kJobs);
        // Visits with this same object, so the subcommand's word and options land in the same
        // list, right after the word of the outer command.
        std::visit(*this, c.command.value);
    }
    void operator()(const CliCommand::Service& c) {
        word(cmd::kService);
        std::visit(*this, c.command.value);
    }
    void operator()(const JobsCommand::Create& c) {
        word(cmd::jobs::kCreate).maybe(opt::kName, c.name).value(opt::kSource, c.source);
        value(opt::kDestination, c.destination).value(opt::kProtocol, c.protocol).value(opt::kSchedule, c.schedule);
        flag(opt::kEnabled, c.enabled).value(opt::kMaxRetries, std::to_string(c.max_retries));
        value(opt::kRetryBackoffMs, std::to_string(c.retry_backoff_ms));
        maybe(opt::kEncryption, c.encryption).maybe(opt::kConfig, c.config);
    }
    void operator()(const JobsCommand::List& c) {
        word(cmd::jobs::kList).maybe(opt::kConfig, c.config).flag(opt::kEnabled, c.enabled);
    }
    void operator()(const JobsCommand::Delete& c) { job_id(cmd::jobs::kDelete, c.id, c.config); }
    void operator()(const JobsCommand::Enable& c) { job_id(cmd::jobs::kEnable, c.id, c.config); }
    void operator()(const JobsCommand::Disable& c) { job_id(cmd::jobs::kDisable, c.id, c.config); }
    void operator()(const JobsCommand::RunNow& c) { job_id(cmd::jobs::kRunNow, c.id, c.config); }
    void operator()(const ServiceCommand::Install& c) {
        word(cmd::service::kInstall).flag(opt::kUser, c.user).maybe(opt::kBinaryPath, c.binary_path);
        maybe(opt::kConfigPath, c.config_path).maybe(opt::kDescription, c.description);
    }
    void operator()(const ServiceCommand::Uninstall& c) { word(cmd::service::kUninstall).flag(opt::kUser, c.user); }
    void operator()(const ServiceCommand::Status& c) { word(cmd::service::kStatus).flag(opt::kUser, c.user); }

private:
    static std::string text_of(const std::string& s) { return s; }
    static std::string text_of(const std::filesystem::path& p) { return p.string(); }
    // An optional bool is written with its value, so a given false stays different from one that
    // was not given.
    static std::string text_of(bool b) { return b ? "true" : "false"; }

    // The four job commands that name a job differ only in their word, so they share this one
    // form.
    void job_id(std::string_view name, const std::string& id, const OptionalPath& config) {
        word(name).value(opt::kId, id).maybe(opt::kConfig, config);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"vyn-agent-cli"};
    // Empty parts are kept: "a", NUL, NUL, "b" gives three arguments, the middle one empty, and an
    // empty input still gives one empty argument.
    for (auto& arg : vyn::fuzz::split(vyn::fuzz::as_text(data, size), '\0')) args.push_back(std::move(arg));
    const auto outcome = parse_cli(args);
    // An exit carries no command to write back, so its status is all that can be checked.
    if (const auto* exit = std::get_if<CliExit>(&outcome)) {
        vyn::fuzz::require(exit->status == 0 || exit->status == 2, "the parser exits with status 0 or 2");
        return 0;
    }
    const Cli& first = std::get<Cli>(outcome);
    Render render;
    // The visitor is passed as a named object, not a temporary, because its argument list is read
    // after the visit.
    std::visit(render, first.command.value);
    const auto again = parse_cli(render.args);
    // The pointer is null when the second reading ends in an exit, which also breaks the property;
    // the null test has to come before the comparison. The comparison covers the whole Cli, not
    // just its command.
    const Cli* second = std::get_if<Cli>(&again);
    vyn::fuzz::require(second != nullptr && *second == first, "the command written back parses to itself");
    return 0;
}
