// The command-line grammar as data: every command, option, short letter, value name, default and help
// text of vyn-agent-cli, and how each command's matches become its record. The parser, the help pages and
// the record extraction are all driven by this one table.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "cli/keys.hpp"

namespace vyn::cli {

// An option key with its kind held as a value, so that options of every kind fit one table.
struct AnyOptionKey {
    std::string_view long_name;
    ValueKind kind;

    template <ValueKind K>
    constexpr AnyOptionKey(OptionKey<K> key)  // implicit: the table names its keys directly
        : long_name(key.long_name), kind(K) {}
};

struct OptionSpec {
    AnyOptionKey key;
    char short_name = 0;                        // 0: no short form
    std::string value_name{};                   // empty for flags
    std::optional<std::string> default_text{};  // parsed as if typed when the option is left out
    bool required = false;
    std::string help{};

    std::string_view long_name() const { return key.long_name; }
    ValueKind kind() const { return key.kind; }
    // "--config <CONFIG>", or "--daemon" for a flag.
    std::string display() const;
};

class MatchReader;

// How a command's matches become its record. It has no default, so every entry of the table must name one:
// a command added without its extraction does not compile.
struct Extraction {
    using Fn = CliCommand (*)(MatchReader&);

    template <std::convertible_to<Fn> F>
    constexpr Extraction(F fn)  // implicit: the table names its lambdas directly
        : fn(fn) {}

    Fn fn;  // null only for a command whose subcommand carries the record
};
// The extraction of a command with subcommands: the record is its subcommand's.
inline constexpr Extraction kBySubcommand{nullptr};

struct CommandSpec {
    std::string_view name{};  // a constant of keys.hpp, or the program name
    std::string about{};
    std::vector<OptionSpec> options{};
    Extraction extract;
    std::vector<CommandSpec> subcommands{};
    // A subcommand must follow; called with nothing after it, the command prints its help as an error.
    bool requires_subcommand = false;

    const CommandSpec* find_subcommand(std::string_view word) const;
    const OptionSpec* find_long(std::string_view long_name) const;
    const OptionSpec* find_short(char letter) const;
};

// About text of the help subcommand that every command with subcommands offers.
inline constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";
inline constexpr std::string_view kProgramName = "vyn-agent-cli";

// The whole grammar, built afresh on each call.
CommandSpec cli_command();
// Adds the nine top-level subcommands (and those of `jobs` and `service`).
void augment_cli_commands(CommandSpec& command);
// Adds the six subcommands of `jobs`.
void augment_jobs_commands(CommandSpec& jobs);

}  // namespace vyn::cli
