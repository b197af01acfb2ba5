// Command-line grammar: argument lists against the parsed records, the exit outcomes of help and usage
// errors, and a few complete help pages compared exactly.
#include "cli/grammar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/help.hpp"
#include "cli/parser.hpp"

namespace vyn::cli {
namespace {

using Args = std::vector<std::string>;
using Path = std::filesystem::path;

// Puts the program name in front, because parse_cli takes the first word as the name the program
// was started by and not as an argument. The list comes in by value, so the insertion changes only
// this copy. An empty list becomes the single word "vyn-agent-cli", the call of someone who typed
// nothing more.
CliOutcome parse(Args words) {
    words.insert(words.begin(), "vyn-agent-cli");
    return parse_cli(words);
}

// Renders an argument list for failure messages. Each word is quoted so that empty words and words
// with spaces stay visible: {"retry", "-t", ""} becomes 'retry' '-t' ''. A word adds at least its
// two quotes, so the text is empty only before the first word and the separator never leads.
std::string joined(const Args& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + ("'" + w + "'");
    return out;
}

// The expected values need the same nesting as the parser's result, since the tables compare whole
// records. This is the outermost layer, and jobs() and service() below add the layers of the
// nested commands.
Cli cli(CliCommand command) {
    return Cli{std::move(command)};
}
// Nests from the inside out: the jobs command goes into CliCommand::Jobs, that into CliCommand,
// and that into Cli.
Cli jobs(JobsCommand command) {
    return cli(CliCommand{CliCommand::Jobs{std::move(command)}});
}
Cli service(ServiceCommand command) {
    return cli(CliCommand{CliCommand::Service{std::move(command)}});
}

// The record expected from kCreateRequired alone. Source, destination and schedule repeat its
// arguments, while protocol, retries and backoff are what the grammar fills in when the options
// are absent. The remaining fields keep their initial values. A change to either this record or
// kCreateRequired has to be made in both.
JobsCommand::Create create_defaults() {
    JobsCommand::Create c;
    c.source = "/data/in";
    c.destination = "/data/out";
    c.protocol = "local";
    c.schedule = "oneshot";
    c.max_retries = 3;
    c.retry_backoff_ms = 1000;
    return c;
}
// The three options that `jobs create` insists on, and nothing else, so that a case built on them
// fails or passes because of its extra words alone.
const Args kCreateRequired{"jobs",          "create",    "--source",   "/data/in",
                           "--destination", "/data/out", "--schedule", "oneshot"};
// Extends a copy, which leaves the shared constant as it is for the other cases. The extra words
// follow a complete command, so an error in them is not hidden by a missing required option.
Args create_with(Args extra) {
    Args words = kCreateRequired;
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

TEST(CliGrammar, ParsesArgumentListsIntoRecords) {
    // Applies a change to the default record and wraps the result, so a case states only the
    // fields its extra options affect. The parameter is generic because each lambda passed in has
    // its own type.
    auto create = [](auto change) {
        auto c = create_defaults();
        change(c);
        return jobs(JobsCommand{c});
    };
    struct Case {
        Args args;
        Cli expected;
    };
    // The rows cover the spellings a value may have: a separate word, attached with '=', or glued
    // to the short letter. "-cfile.toml" and "-c=file.toml" both give file.toml, so one '=' after
    // the letter is dropped. Letters can be bundled: "-dc x.toml" sets the daemon flag, then lets
    // c take the next word. A lone "-" counts as a value, and "--" with nothing after it is
    // accepted. Empty text is kept as an empty string, distinct from an option that was not given.
    const std::vector<Case> cases{
        {{"start"}, cli(CliCommand{CliCommand::Start{}})},
        {{"start", "-d"}, cli(CliCommand{CliCommand::Start{.daemon = true}})},
        {{"start", "--daemon", "--config=/etc/a.toml", "--dashboard-url", "https://d.example"},
         cli(CliCommand{CliCommand::Start{Path("/etc/a.toml"), "https://d.example", true}})},
        {{"start", "-dc", "x.toml"}, cli(CliCommand{CliCommand::Start{Path("x.toml"), std::nullopt, true}})},
        {{"stop", "-p", "run/agent.pid"}, cli(CliCommand{CliCommand::Stop{Path("run/agent.pid")}})},
        {{"stop", "-p-"}, cli(CliCommand{CliCommand::Stop{Path("-")}})},
        {{"stop", "--pid-file", "-"}, cli(CliCommand{CliCommand::Stop{Path("-")}})},
        {{"status", "-cfile.toml"}, cli(CliCommand{CliCommand::Status{Path("file.toml")}})},
        {{"status", "-c=file.toml"}, cli(CliCommand{CliCommand::Status{Path("file.toml")}})},
        {{"status", "--"}, cli(CliCommand{CliCommand::Status{}})},
        {{"list-transfers"}, cli(CliCommand{CliCommand::ListTransfers{std::nullopt, 20}})},
        {{"list-transfers", "--limit", "0"}, cli(CliCommand{CliCommand::ListTransfers{std::nullopt, 0}})},
        {{"list-transfers", "-l", "+7"}, cli(CliCommand{CliCommand::ListTransfers{std::nullopt, 7}})},
        {{"list-transfers", "-l18446744073709551615"},
         cli(CliCommand{CliCommand::ListTransfers{std::nullopt, 18446744073709551615ULL}})},
        {{"configure", "--enable-telemetry", "false"},
         cli(CliCommand{CliCommand::Configure{.enable_telemetry = false}})},
        {{"configure", "--enable-telemetry=true", "--api-key=-abc", "--dashboard-url", ""},
         cli(CliCommand{CliCommand::Configure{"", "-abc", true, std::nullopt}})},
        {{"configure"}, cli(CliCommand{CliCommand::Configure{}})},
        {{"dead-letters", "--config", "c.toml"}, cli(CliCommand{CliCommand::DeadLetters{Path("c.toml")}})},
        {{"retry", "-t", ""}, cli(CliCommand{CliCommand::Retry{"", std::nullopt}})},
        {{"retry", "-c", "c.toml", "--transfer-id", "t-1"}, cli(CliCommand{CliCommand::Retry{"t-1", Path("c.toml")}})},
        {{"service", "install", "--user", "--description", "My agent"},
         service(ServiceCommand{ServiceCommand::Install{true, std::nullopt, std::nullopt, "My agent"}})},
        {{"service", "install", "--binary-path", "/opt/a", "--config-path", "/etc/c.toml"},
         service(ServiceCommand{ServiceCommand::Install{false, Path("/opt/a"), Path("/etc/c.toml"), std::nullopt}})},
        {{"service", "uninstall"}, service(ServiceCommand{ServiceCommand::Uninstall{false}})},
        {{"service", "status", "--user"}, service(ServiceCommand{ServiceCommand::Status{true}})},
        {kCreateRequired, jobs(JobsCommand{create_defaults()})},
        {{"jobs", "create", "--schedule", "oneshot", "-d", "/data/out", "-s", "/data/in"},
         jobs(JobsCommand{create_defaults()})},
        {create_with({"--enabled", "--max-retries=-1", "--retry-backoff-ms", "18446744073709551615"}),
         create([](auto& c) {
             // The negative number is attached with '=' because a separate "-1" would be taken for
             // an option, as the usage error table shows. The backoff is the largest unsigned
             // 64-bit value, and one more is beyond that type.
             c.enabled = true;
             c.max_retries = -1;
             c.retry_backoff_ms = 18446744073709551615ULL;
         })},
        {create_with({"-n", "", "-pftp", "--encryption=", "--max-retries=2147483647", "--retry-backoff-ms=+0"}),
         create([](auto& c) {
             // An empty name or encryption replaces the unset value by an empty string. The
             // protocol is plain text to the grammar, so "ftp" passes although the help page does
             // not list it. The number forms show that a leading plus is allowed: "+0" gives 0.
             c.name = "";
             c.protocol = "ftp";
             c.encryption = "";
             c.max_retries = 2147483647;
             c.retry_backoff_ms = 0;
         })},
        {create_with(
             {"--max-retries=-2147483648", "-n", "Nightly", "-p", "sftp", "--encryption", "aes256", "-c", "c.toml"}),
         create([](auto& c) {
             // The lower end of the accepted range, as 2147483647 in the case above is the upper
             // one. The error table tries the neighbours -2147483649 and 2147483648, which are
             // refused.
             c.max_retries = -2147483648;
             c.name = "Nightly";
             c.protocol = "sftp";
             c.encryption = "aes256";
             c.config = Path("c.toml");
         })},
        {{"jobs", "list"}, jobs(JobsCommand{JobsCommand::List{}})},
        {{"jobs", "list", "--enabled"}, jobs(JobsCommand{JobsCommand::List{std::nullopt, true}})},
        {{"jobs", "delete", "-i", "j1"}, jobs(JobsCommand{JobsCommand::Delete{"j1", std::nullopt}})},
        {{"jobs", "enable", "--id="}, jobs(JobsCommand{JobsCommand::Enable{"", std::nullopt}})},
        {{"jobs", "disable", "--id", "J 1"}, jobs(JobsCommand{JobsCommand::Disable{"J 1", std::nullopt}})},
        {{"jobs", "run-now", "-i", "j1", "-c", "c.toml"}, jobs(JobsCommand{JobsCommand::RunNow{"j1", Path("c.toml")}})},
    };
    for (const auto& c : cases) {
        auto outcome = parse(c.args);
        // get_if gives null when the outcome is an exit instead of a record, which lets the test
        // print the parser's own message.
        const Cli* got = std::get_if<Cli>(&outcome);
        // This has to stop the test, since the next line dereferences the pointer. The streamed
        // text is evaluated only when the assertion fails, and at that point the outcome does hold
        // a CliExit, so std::get does not throw.
        ASSERT_NE(got, nullptr) << joined(c.args) << "\n" << std::get<CliExit>(outcome).text;
        // Compares with == inside EXPECT_TRUE and names the arguments itself. A mismatch does not
        // end the loop, so one run reports all differing records up to a failed parse.
        EXPECT_TRUE(*got == c.expected) << joined(c.args);
    }
}

TEST(CliGrammar, PathsNeedNotBeUnicodeButTextsMust) {
    // The byte 0xff occurs nowhere in valid UTF-8. Linux file names may hold such bytes, so a path
    // option has to let it through. The escape ends at the dot, which is not a hexadecimal digit.
    auto outcome = parse({"status", "-c", "conf\xff.toml"});
    ASSERT_TRUE(std::holds_alternative<Cli>(outcome));
    // A transfer id is text, so the same byte is a usage error here. If the parse succeeded,
    // std::get would throw and the test would fail.
    auto exit = std::get<CliExit>(parse({"retry", "-t", "id\xff"}));
    EXPECT_EQ(exit.status, 2);
    EXPECT_NE(exit.text.find("invalid UTF-8 was detected"), std::string::npos) << exit.text;
}

TEST(CliGrammar, HelpAndUsageErrorsEndWithStreamAndStatus) {
    struct Case {
        Args args;
        int status;
        OutputStream stream;
        std::vector<std::string> shown;  // key parts of the text
    };
    const auto out = OutputStream::Stdout;
    const auto err = OutputStream::Stderr;
    // Requested help goes to standard output with status 0, and everything else to standard error
    // with status 2, including the page shown when a subcommand is missing. Help wins as soon as
    // it is met: "status -h --bogus" never complains about the second word. Number errors depend
    // on how far off the value is: 2147483648 still fits a signed 64-bit integer and gets the
    // range message, while 12345678901234567890 does not fit and is reported as too large. A
    // repeated option is reported ahead of missing ones, as the doubled "-s" shows.
    const std::vector<Case> cases{
        // Help.
        {{}, 2, err, {"Headless Vyn Agent for Linux servers", "Usage: vyn-agent-cli <COMMAND>"}},
        {{"jobs"}, 2, err, {"Manage scheduled transfer jobs", "run-now"}},
        {{"service"}, 2, err, {"Manage systemd service installation", "uninstall"}},
        {{"--help"}, 0, out, {"Headless Vyn Agent for Linux servers"}},
        {{"-h"}, 0, out, {"Headless Vyn Agent for Linux servers"}},
        {{"help"}, 0, out, {"Headless Vyn Agent for Linux servers"}},
        {{"help", "retry"}, 0, out, {"Retry a dead letter transfer", "Transfer ID to retry"}},
        {{"retry", "--help"}, 0, out, {"Usage: vyn-agent-cli retry [OPTIONS] --transfer-id <TRANSFER_ID>"}},
        {{"service", "install", "-h"}, 0, out, {"Install systemd service", "--config-path <CONFIG_PATH>"}},
        {{"service", "help", "status"}, 0, out, {"User-level service (--user for non-root installation)"}},
        {{"help", "jobs", "run-now"}, 0, out, {"Usage: vyn-agent-cli jobs run-now [OPTIONS] --id <ID>"}},
        {{"jobs", "help"}, 0, out, {"Usage: vyn-agent-cli jobs <COMMAND>"}},
        {{"help", "help"}, 0, out, {"Usage: vyn-agent-cli help [COMMAND]..."}},
        {{"status", "-h", "--bogus"}, 0, out, {"Show current agent status"}},
        {{"list-transfers", "-h"}, 0, out, {"Maximum number of transfers to show [default: 20]"}},
        // Unrecognised subcommands, with a similar name where one exists.
        {{"restart"}, 2, err, {"unrecognized subcommand 'restart'", "a similar subcommand exists: 'start'"}},
        {{"Start"}, 2, err, {"unrecognized subcommand 'Start'"}},
        {{"jobs", "runnow"}, 2, err, {"unrecognized subcommand 'runnow'", "'run-now'", "--help"}},
        {{"help", "bogus"}, 2, err, {"unrecognized subcommand 'bogus'"}},
        {{"help", "retry", "extra"}, 2, err, {"unrecognized subcommand 'extra'"}},
        // Unexpected arguments.
        {{"--version"}, 2, err, {"unexpected argument '--version' found", "try '--help'"}},
        {{"-V"}, 2, err, {"unexpected argument '-V' found"}},
        {{"retry", "t-1"}, 2, err, {"unexpected argument 't-1' found"}},
        {{"status", "--limit", "5"}, 2, err, {"unexpected argument '--limit' found"}},
        {{"stop", "--config", "c.toml"}, 2, err, {"unexpected argument '--config' found"}},
        {{"status", "--conf", "c.toml"}, 2, err, {"unexpected argument '--conf' found", "'--config'"}},
        {{"--config", "c.toml", "status"}, 2, err, {"unexpected argument '--config' found"}},
        {{"jobs", "--id", "j1"}, 2, err, {"unexpected argument '--id' found"}},
        {{"status", "--", "x"}, 2, err, {"unexpected argument 'x' found"}},
        {{"jobs", "--"}, 2, err, {"requires a subcommand but one was not provided"}},
        {create_with({"--id", "x"}), 2, err, {"unexpected argument '--id' found"}},
        {{"jobs", "list", "--name", "x"}, 2, err, {"unexpected argument '--name' found"}},
        {{"configure", "--api-key", "-abc"}, 2, err, {"unexpected argument '-abc' found", "'--api-key=-abc'"}},
        {create_with({"--max-retries", "-1"}), 2, err, {"unexpected argument '-1' found", "'--max-retries=-1'"}},
        {create_with({"--max-retries", "-2147483648"}), 2, err, {"unexpected argument '-2147483648' found"}},
        {{"start", "-dx"}, 2, err, {"unexpected argument '-dx' found"}},
        // Missing required options and values.
        {{"retry"}, 2, err, {"required arguments were not provided", "--transfer-id <TRANSFER_ID>"}},
        {{"jobs", "run-now"}, 2, err, {"required arguments were not provided", "--id <ID>"}},
        {{"jobs", "create", "-s", "a", "-s", "0 2 * * *"}, 2, err, {"the argument '--source <SOURCE>' cannot"}},
        {{"jobs", "create", "-s", "a"},
         2,
         err,
         {"not provided:\n  --destination <DESTINATION>\n  --schedule <SCHEDULE>\n"}},
        {{"list-transfers", "--limit"}, 2, err, {"a value is required for '--limit <LIMIT>' but none was supplied"}},
        {{"list-transfers", "--limit", "--config", "c"}, 2, err, {"a value is required for '--limit <LIMIT>'"}},
        {{"list-transfers", "-l"}, 2, err, {"a value is required for '--limit <LIMIT>'"}},
        {{"status", "--config", ""}, 2, err, {"a value is required for '--config <CONFIG>' but none was supplied"}},
        {{"jobs", "list", "-c="}, 2, err, {"a value is required for '--config <CONFIG>'"}},
        {{"configure", "--enable-telemetry"}, 2, err, {"a value is required for '--enable-telemetry"}},
        // Invalid values.
        {{"list-transfers", "--limit", "abc"},
         2,
         err,
         {"invalid value 'abc' for '--limit <LIMIT>': invalid digit found in string"}},
        {{"list-transfers", "--limit=-1"}, 2, err, {"invalid value '-1' for '--limit <LIMIT>': invalid digit"}},
        {{"list-transfers", "-l", "1.5"}, 2, err, {"'1.5' for '--limit <LIMIT>': invalid digit found in string"}},
        {{"list-transfers", "-l", "18446744073709551616"}, 2, err, {"number too large to fit in target type"}},
        {{"list-transfers", "-l", ""}, 2, err, {"cannot parse integer from empty string"}},
        {{"list-transfers", "-l", "+"}, 2, err, {"invalid digit found in string"}},
        {create_with({"--max-retries", "2147483648"}),
         2,
         err,
         {"invalid value '2147483648' for '--max-retries <MAX_RETRIES>': 2147483648 is not in "
          "-2147483648..=2147483647"}},
        {create_with({"--max-retries=-2147483649"}), 2, err, {"-2147483649 is not in -2147483648..=2147483647"}},
        {create_with({"--max-retries", "12345678901234567890"}), 2, err, {"number too large to fit in target type"}},
        {create_with({"--max-retries=-12345678901234567890"}), 2, err, {"number too small to fit in target type"}},
        {create_with({"--max-retries=-"}), 2, err, {"invalid digit found in string"}},
        {create_with({"--retry-backoff-ms=-5"}), 2, err, {"invalid digit found in string"}},
        {{"configure", "--enable-telemetry", "yes"},
         2,
         err,
         {"invalid value 'yes' for '--enable-telemetry <ENABLE_TELEMETRY>'", "[possible values: true, false]"}},
        {{"configure", "--enable-telemetry", "True"}, 2, err, {"invalid value 'True'"}},
        // Flags take no value; nothing may repeat.
        {{"start", "--daemon=yes"}, 2, err, {"unexpected value 'yes' for '--daemon' found"}},
        {{"start", "-d=yes"}, 2, err, {"unexpected value 'yes' for '--daemon' found"}},
        {create_with({"--enabled=true"}), 2, err, {"unexpected value 'true' for '--enabled' found"}},
        {{"status", "-c", "a", "-c", "b"}, 2, err, {"the argument '--config <CONFIG>' cannot be used multiple times"}},
        {{"status", "-c", "a", "--config=a"}, 2, err, {"cannot be used multiple times"}},
        {{"start", "-d", "--daemon"}, 2, err, {"the argument '--daemon' cannot be used multiple times"}},
        {{"service", "status", "--user", "--user"}, 2, err, {"the argument '--user' cannot be used multiple times"}},
    };
    for (const auto& c : cases) {
        auto outcome = parse(c.args);
        // The counterpart of the record test: here a null pointer means that the arguments were
        // accepted although they should have ended the program.
        const CliExit* exit = std::get_if<CliExit>(&outcome);
        // Stops the test on an accepted list, because the checks below read through the pointer.
        ASSERT_NE(exit, nullptr) << joined(c.args);
        EXPECT_EQ(exit->status, c.status) << joined(c.args) << "\n" << exit->text;
        EXPECT_EQ(exit->stream, c.stream) << joined(c.args);
        // Each part may stand anywhere in the text, so neither their order nor the wording between
        // them is fixed here. The tests of exact pages do that for a few outputs.
        for (const auto& part : c.shown) {
            EXPECT_NE(exit->text.find(part), std::string::npos) << joined(c.args) << "\nmissing: " << part << "\nin:\n"
                                                                << exit->text;
        }
        // Status 2 alone does not mean an error report: a call without any words also ends with 2
        // but prints the help page, which starts with the program description and has no closing
        // hint. Only texts that start with "error: " must carry it.
        if (c.status == 2 && exit->text.starts_with("error: ")) {
            EXPECT_NE(exit->text.find("For more information, try '--help'."), std::string::npos) << joined(c.args);
        }
    }
}

// Fixes the order of the commands and the column layout as well as the words. Descriptions start
// two spaces after the longest name, list-transfers, so a longer command name would shift every
// row of the list.
TEST(CliGrammar, TopLevelHelpIsExact) {
    auto exit = std::get<CliExit>(parse({"--help"}));
    EXPECT_EQ(exit.text,
              "Headless Vyn Agent for Linux servers\n"
              "\n"
              "Usage: vyn-agent-cli <COMMAND>\n"
              "\n"
              "Commands:\n"
              "  start           Start the agent engine (runs in foreground)\n"
              "  stop            Stop a running agent\n"
              "  status          Show current agent status\n"
              "  list-transfers  List recent transfers\n"
              "  configure       Configure initial settings\n"
              "  jobs            Manage scheduled transfer jobs\n"
              "  dead-letters    List dead letter transfers (failed after max retries)\n"
              "  retry           Retry a dead letter transfer\n"
              "  service         Manage systemd service installation\n"
              "  help            Print this message or the help of the given subcommand(s)\n"
              "\n"
              "Options:\n"
              "  -h, --help  Print help\n");
    // Called with nothing, the same page is the error output.
    EXPECT_EQ(std::get<CliExit>(parse({})).text, exit.text);
}

// Usage names the required options one by one and folds the others into [OPTIONS]. In the list, an
// option without a short letter is indented so that the long names still line up, and the longest
// entry, --retry-backoff-ms with its value name, sets the column of the descriptions. String
// pieces without "\n" between them form one output line, so long descriptions are not wrapped.
TEST(CliGrammar, JobsCreateHelpIsExact) {
    auto exit = std::get<CliExit>(parse({"jobs", "create", "--help"}));
    EXPECT_EQ(
        exit.text,
        "Create a new scheduled transfer job\n"
        "\n"
        "Usage: vyn-agent-cli jobs create [OPTIONS] --source <SOURCE> --destination <DESTINATION> --schedule "
        "<SCHEDULE>\n"
        "\n"
        "Options:\n"
        "  -n, --name <NAME>                          Job name (optional, auto-generated if not provided)\n"
        "  -s, --source <SOURCE>                      Source path\n"
        "  -d, --destination <DESTINATION>            Destination path\n"
        "  -p, --protocol <PROTOCOL>                  Transfer protocol (local, sftp, s3, azureblob) [default: local]\n"
        "      --schedule <SCHEDULE>                  Cron schedule (e.g., \"0 2 * * *\" for daily at 2 AM)\n"
        "      --enabled                              Enable the job immediately\n"
        "      --max-retries <MAX_RETRIES>            Maximum number of retry attempts for transient failures "
        "(default: 3) [default: 3]\n"
        "      --retry-backoff-ms <RETRY_BACKOFF_MS>  Initial backoff time in milliseconds for exponential backoff "
        "(default: 1000) [default: 1000]\n"
        "      --encryption <TYPE>                    Enable in-transit encryption (aes256)\n"
        "  -c, --config <CONFIG>                      Path to configuration file (default: "
        "~/.config/vyn-agent/config.toml)\n"
        "  -h, --help                                 Print help\n");
    // The help subcommand must lead to the same page from the top level and from within `jobs`.
    // Usage therefore shows the path of the command described, "jobs create", and not the words
    // typed to reach it.
    EXPECT_EQ(std::get<CliExit>(parse({"help", "jobs", "create"})).text, exit.text);
    EXPECT_EQ(std::get<CliExit>(parse({"jobs", "help", "create"})).text, exit.text);
}

TEST(CliGrammar, StartHelpShowsBuiltInDashboardUrl) {
    auto exit = std::get<CliExit>(parse({"start", "-h"}));
    // The macro is joined to its neighbours as adjacent string literals, so it has to expand to a
    // literal itself. The expected text thus follows the address configured for the build instead
    // of repeating it.
    EXPECT_NE(exit.text.find("      --dashboard-url <DASHBOARD_URL>  Dashboard URL (default: " VYN_DEFAULT_DASHBOARD_URL
                             ")\n"),
              std::string::npos)
        << exit.text;
    // The padding is part of the check: the flag has no value name, yet its description must start
    // in the same column as that of --dashboard-url above.
    EXPECT_NE(exit.text.find("  -d, --daemon                         Run as a daemon (fork to background)\n"),
              std::string::npos)
        << exit.text;
}

// The table above looks only for fragments, so this pins the order of a whole report: error, tip,
// usage, hint, with a blank line between them. The usage is the top-level one because the unknown
// word stood where a top-level command belongs.
TEST(CliGrammar, UnrecognisedSubcommandReportIsExact) {
    auto exit = std::get<CliExit>(parse({"restart"}));
    EXPECT_EQ(exit.text,
              "error: unrecognized subcommand 'restart'\n"
              "\n"
              "  tip: a similar subcommand exists: 'start'\n"
              "\n"
              "Usage: vyn-agent-cli <COMMAND>\n"
              "\n"
              "For more information, try '--help'.\n");
}

// Calls parse_cli directly, since parse() would put its own program name first and the first word
// is what is being tested.
TEST(CliGrammar, UsageNamesProgramAsStarted) {
    struct Case {
        Args args;
        std::string usage;
    };
    // Usage shows the last component of the path: "./agent" gives "agent", and the trailing slash
    // of "bin/agent/" is ignored. An empty name and a list without any words both fall back to
    // "vyn-agent-cli".
    for (const auto& c : std::vector<Case>{
             {{"/usr/local/bin/vyn-agent-cli", "-h"}, "Usage: vyn-agent-cli <COMMAND>"},
             {{"./agent", "retry", "-h"}, "Usage: agent retry [OPTIONS] --transfer-id <TRANSFER_ID>"},
             {{"bin/agent/", "jobs"}, "Usage: agent jobs <COMMAND>"},
             {{"", "-h"}, "Usage: vyn-agent-cli <COMMAND>"},
             {{}, "Usage: vyn-agent-cli <COMMAND>"},
         }) {
        auto exit = std::get<CliExit>(parse_cli(c.args));
        // The added line break ties the match to the end of the line. Without it, "Usage: agent
        // jobs <COMMAND>" would also match a line that goes on with further text.
        EXPECT_NE(exit.text.find(c.usage + "\n"), std::string::npos) << joined(c.args) << "\n" << exit.text;
    }
}

// Walks the whole command tree with a stack of its own, so a command added at any depth is covered
// without a new case.
TEST(CliGrammar, ShortLettersAreUniqueWithinEachCommand) {
    std::vector<const CommandSpec*> pending{};
    // The stack holds pointers into this tree, so it must outlive the loop and must not be changed
    // during it.
    auto root = cli_command();
    pending.push_back(&root);
    while (!pending.empty()) {
        const CommandSpec* command = pending.back();
        pending.pop_back();
        // Starts afresh for each command, because letters need to be unique only within one: -d is
        // --daemon for `start` and --destination for `jobs create`. Starting with 'h' makes an
        // option that claims -h count as a duplicate.
        std::string letters = "h";  // the help option's
        for (const auto& option : command->options) {
            // Zero marks an option that has only a long name. Without the skip, the second such
            // option of a command would be reported as a clash.
            if (option.short_name == 0) continue;
            EXPECT_EQ(letters.find(option.short_name), std::string::npos) << command->name << " -" << option.short_name;
            letters += option.short_name;
        }
        // The addresses stay valid because the loop reads the subcommand lists without growing
        // them. The order of the visits does not matter, as no command depends on another.
        for (const auto& sub : command->subcommands) pending.push_back(&sub);
    }
}

}  // namespace
}  // namespace vyn::cli
