// The hand-written parser over the grammar table. Rules it keeps that generic parsers do not: a following
// argument starting with "-" is never a value, each option at most once, flags take no value, exact names only.
#include "cli/parser.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <set>

#include "cli/extract.hpp"
#include "cli/grammar.hpp"
#include "cli/help.hpp"
#include "cli/suggestions.hpp"
#include "cli/values.hpp"
#include "common/text.hpp"

namespace vyn::cli {
namespace {

// Takes the last path component of args[0], ignoring trailing slashes: "/opt/bin/tool/" gives
// "tool". When nothing usable is left, as with "/", "." or an empty argument, the built-in name is
// used so that usage lines still name a program.
std::string program_name(const std::vector<std::string>& args) {
    if (args.empty()) return std::string(kProgramName);
    std::string_view path = args[0];
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) path = path.substr(slash + 1);
    if (path.empty() || path == "." || path == "..") return std::string(kProgramName);
    return utf8_lossy(path);
}

// "-" alone is a value (conventionally standard input); anything longer starting with "-" is an option.
bool is_option_word(std::string_view word) {
    // The separator "--" passes this test too, so run() and parse_leaf() compare a word with "--"
    // before handing it to parse_option_word().
    return word.size() > 1 && word.front() == '-';
}

// Help that was asked for is a success: status 0 on standard output, unlike the status 2 on
// standard error of the two functions below.
CliExit help_page(std::string text) {
    return {0, OutputStream::Stdout, std::move(text)};
}

// A command called without the subcommand it needs shows its help as the error.
CliExit help_as_error(const CommandSpec& command, std::string_view prefix) {
    return {2, OutputStream::Stderr, render_help(command, prefix)};
}

CliExit usage_error(std::string_view message, const std::vector<std::string>& tips, std::string_view usage) {
    return {2, OutputStream::Stderr, render_usage_error(message, tips, usage)};
}

std::string unexpected_argument_message(std::string_view word) {
    return fmt::format("unexpected argument '{}' found", utf8_lossy(word));
}

std::string unrecognized_subcommand_message(std::string_view word) {
    return fmt::format("unrecognized subcommand '{}'", utf8_lossy(word));
}

// Parses one argument list and is used once, since its state is not reset. Steps that return
// std::optional<CliExit> use nullopt for "carry on"; a value ends the parse and must be passed
// straight up. Pointers to specs, such as awaiting_, point into root_, so root_ must not change
// during a parse.
class Parser {
public:
    explicit Parser(const std::vector<std::string>& args)
        : args_(args), root_(cli_command()), program_(program_name(args)) {}

    CliOutcome run();

private:
    std::optional<CliExit> parse_leaf(const CommandSpec& command, std::string_view prefix);
    std::optional<CliExit> parse_option_word(const CommandSpec& command, std::string_view prefix);
    std::optional<CliExit> take(const OptionSpec& option, std::optional<std::string_view> attached,
                                std::string_view prefix, const CommandSpec& command);
    CliExit help_subcommand(const CommandSpec& level, std::string prefix);
    CliExit unexpected(std::string_view word, const CommandSpec& command, std::string_view prefix) const;
    CliExit unrecognized(std::string_view word, const CommandSpec& level, std::string_view usage) const;
    // Values are filed under the long name even when the short letter was typed, because
    // MatchReader looks them up by that name.
    void store(const OptionSpec& option, MatchValue value) {
        matches_.values[std::string(option.long_name())] = std::move(value);
    }

    // Held by reference, so the caller's vector must outlive the parser.
    const std::vector<std::string>& args_;
    CommandSpec root_;
    std::string program_;
    // Index of the next unread argument; it starts at 1 to skip the program name.
    size_t pos_ = 1;
    CliMatches matches_;
    std::set<std::string_view> given_;  // long names
    // An option left without a value because an option word followed it; reported once that word is read.
    const OptionSpec* awaiting_ = nullptr;
};

// Descends one command level for each subcommand word, then reads the options of the command it
// ends on. For "jobs list" the path becomes {"jobs", "list"}, and prefix grows alongside it so
// that help and usage text show the full command.
CliOutcome Parser::run() {
    if (args_.size() <= 1) return help_as_error(root_, program_);

    const CommandSpec* level = &root_;
    std::string prefix = program_;
    while (!level->subcommands.empty()) {
        if (pos_ == args_.size()) {
            // A command that can run without a subcommand leaves the loop instead and goes through
            // parse_leaf, which then has no words to read but still checks required options and
            // fills in defaults.
            if (level->requires_subcommand) return help_as_error(*level, prefix);
            break;
        }
        const std::string& word = args_[pos_];
        // Nothing after "--" can be a subcommand: the next word is reported as unexpected, or the
        // absent subcommand when there is none.
        if (word == "--") {
            if (pos_ + 1 < args_.size()) return unexpected(args_[pos_ + 1], *level, prefix);
            return usage_error(fmt::format("'{}' requires a subcommand but one was not provided", prefix), {},
                               render_usage(*level, prefix));
        }
        if (is_option_word(word)) {
            // The only option of a command with subcommands is --help.
            if (auto exit = parse_option_word(*level, prefix)) return *exit;
            continue;
        }
        // Tested before the lookup, so "help" is handled at every level that has subcommands,
        // without an entry in the grammar table.
        if (word == "help") {
            ++pos_;
            return help_subcommand(*level, prefix);
        }
        const CommandSpec* sub = level->find_subcommand(word);
        if (sub == nullptr) return unrecognized(word, *level, render_usage(*level, prefix));
        matches_.path.push_back(word);
        prefix += " " + word;
        level = sub;
        ++pos_;
    }

    if (auto exit = parse_leaf(*level, prefix)) return *exit;
    // Extraction comes last because it reads the defaults that parse_leaf stores once all words
    // are consumed.
    auto cli = extract_cli(root_, matches_);
    if (!cli) return usage_error(cli.error(), {}, render_usage(cli_command(), program_));
    return std::move(cli).value();
}

// Reads the remaining words as options of one command, then checks required options and fills in
// defaults. Positional arguments are not accepted, before or after "--".
std::optional<CliExit> Parser::parse_leaf(const CommandSpec& command, std::string_view prefix) {
    bool positional_only = false;
    while (pos_ < args_.size()) {
        const std::string& word = args_[pos_];
        if (positional_only || !is_option_word(word)) return unexpected(word, command, prefix);
        // Saved before the next word is read, since that word may set awaiting_ for itself. In
        // "--limit --config x" the second option is read first, and then --limit is reported as
        // lacking its value. An error or help page produced by the second word takes precedence,
        // so "--limit --help" shows the help.
        const OptionSpec* waiting = awaiting_;
        if (word == "--") {
            positional_only = true;
            ++pos_;
        } else if (auto exit = parse_option_word(command, prefix)) {
            return exit;
        }
        if (waiting != nullptr) {
            return usage_error(missing_value_message(*waiting), {}, render_usage(command, prefix));
        }
    }
    // Catches a value option that was the very last argument, where no later pass of the loop
    // could report it.
    if (awaiting_ != nullptr) {
        return usage_error(missing_value_message(*awaiting_), {}, render_usage(command, prefix));
    }

    std::string missing;
    // Collects every absent option into one message. This runs before defaults are stored and
    // looks only at given_, so a default does not satisfy a required option.
    for (const auto& option : command.options) {
        if (option.required && !given_.contains(option.long_name())) missing += "\n  " + option.display();
    }
    if (!missing.empty()) {
        return usage_error("the following required arguments were not provided:" + missing, {},
                           render_usage(command, prefix));
    }

    // Flags that were not given are stored as false, so a reader finds an explicit value for them.
    // Other options without a default stay out of the map, which MatchReader::optional returns as
    // nullopt.
    for (const auto& option : command.options) {
        if (given_.contains(option.long_name())) continue;
        if (option.kind() == ValueKind::Flag) {
            store(option, KindValueT<ValueKind::Flag>{false});
        } else if (option.default_text) {
            auto value = convert_value(option, *option.default_text);
            if (value) store(option, std::move(value).value());
        }
    }
    return std::nullopt;
}

// Reads the option word at pos_ (and its value when that is the next argument), advancing pos_.
std::optional<CliExit> Parser::parse_option_word(const CommandSpec& command, std::string_view prefix) {
    const std::string& word = args_[pos_];
    if (word.starts_with("--")) {
        std::string_view body = std::string_view(word).substr(2);
        std::optional<std::string_view> attached;
        // Only the first "=" splits the word: "--name=a=b" yields the value "a=b". "--name="
        // attaches an empty value, which differs from no attached value and keeps take() from
        // consuming the next argument.
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            attached = body.substr(eq + 1);
            body = body.substr(0, eq);
        }
        // Help is answered at once, before any check for required options, so it works on an
        // otherwise incomplete command line.
        if (body == "help") {
            if (!attached) return help_page(render_help(command, prefix));
            return usage_error(unexpected_value_message(*attached, "--help"), {}, render_usage(command, prefix));
        }
        const OptionSpec* option = command.find_long(body);
        if (option == nullptr) return unexpected(fmt::format("--{}", body), command, prefix);
        // Must advance before take(), which reads args_[pos_] as the value when none is attached.
        ++pos_;
        return take(*option, attached, prefix, command);
    }

    // A cluster of short letters: flags may be followed by more letters, a value option takes the rest.
    for (size_t j = 1; j < word.size(); ++j) {
        char letter = word[j];
        if (letter == 'h') return help_page(render_help(command, prefix));
        const OptionSpec* option = command.find_short(letter);
        if (option == nullptr) return unexpected(word, command, prefix);
        std::string_view rest = std::string_view(word).substr(j + 1);
        // A flag followed by "=" falls through to the value path below, so that take() reports the
        // unexpected value instead of "=" being looked up as a letter. Otherwise pos_ stays on the
        // cluster, which is safe to do because take() does not use it for flags.
        if (option->kind() == ValueKind::Flag && !rest.starts_with('=')) {
            if (auto exit = take(*option, std::nullopt, prefix, command)) return exit;
            continue;
        }
        std::optional<std::string_view> attached;
        // For a value option with the letter x, "-x5" and "-x=5" both attach "5", while a bare
        // "-x" leaves attached unset and lets take() look at the next argument.
        if (rest.starts_with('=')) {
            attached = rest.substr(1);
        } else if (!rest.empty()) {
            attached = rest;
        }
        ++pos_;
        return take(*option, attached, prefix, command);
    }
    // Reached only when every letter was a flag, as a value option returns from inside the loop;
    // the whole cluster is consumed here.
    ++pos_;
    return std::nullopt;
}

std::optional<CliExit> Parser::take(const OptionSpec& option, std::optional<std::string_view> attached,
                                    std::string_view prefix, const CommandSpec& command) {
    auto usage = [&] { return render_usage(command, prefix); };
    // Registered before the value is looked at, so the short and long spellings of one option
    // count as the same and a repeat is rejected even for flags.
    if (!given_.insert(option.long_name()).second) {
        return usage_error(fmt::format("the argument '{}' cannot be used multiple times", option.display()), {},
                           usage());
    }
    if (option.kind() == ValueKind::Flag) {
        if (attached) {
            return usage_error(unexpected_value_message(*attached, option.display()), {}, usage());
        }
        store(option, KindValueT<ValueKind::Flag>{true});
        return std::nullopt;
    }
    if (!attached) {
        // The error is deferred, not returned, so that the following word can be examined first
        // and may lead to a more useful message. A lone "-" is not an option word and is taken as
        // the value.
        if (pos_ == args_.size() || is_option_word(args_[pos_])) {
            awaiting_ = &option;
            return std::nullopt;
        }
        attached = args_[pos_++];
    }
    auto value = convert_value(option, *attached);
    if (!value) return usage_error(value.error(), {}, usage());
    store(option, std::move(value).value());
    return std::nullopt;
}

// Called with pos_ just past "help". "help jobs list" walks down to that command and prints its
// page, extending prefix on the way. The usage shown in errors is rendered beforehand, so it keeps
// describing the help command at the level where it was typed.
CliExit Parser::help_subcommand(const CommandSpec& level, std::string prefix) {
    const std::string help_usage = render_help_command_usage(prefix);
    const CommandSpec* target = &level;
    bool help_of_help = false;
    for (; pos_ < args_.size(); ++pos_) {
        const std::string& word = args_[pos_];
        if (is_option_word(word)) {
            return usage_error(unexpected_argument_message(word), {}, help_usage);
        }
        // No word may follow "help help" or a command that has no subcommands.
        if (help_of_help || target->subcommands.empty()) {
            return usage_error(unrecognized_subcommand_message(word), {}, help_usage);
        }
        if (word == "help") {
            help_of_help = true;
            continue;
        }
        const CommandSpec* sub = target->find_subcommand(word);
        if (sub == nullptr) return unrecognized(word, *target, help_usage);
        target = sub;
        prefix += " " + word;
    }
    return help_page(help_of_help ? render_help_command_help(prefix) : render_help(*target, prefix));
}

CliExit Parser::unexpected(std::string_view word, const CommandSpec& command, std::string_view prefix) const {
    std::vector<std::string> tips;
    // With "--limit -5" the "-5" is read as options; if no such short letter exists, the tip
    // offers "--limit=-5".
    if (awaiting_ != nullptr && is_option_word(word)) {
        // Most likely a dash-led value written as its own argument: show the attached form that works.
        tips.push_back(fmt::format("to pass '{}' as a value, use '--{}={}'", utf8_lossy(word), awaiting_->long_name(),
                                   utf8_lossy(word)));
    } else if (word.starts_with("--")) {
        if (auto tip = similar_argument_tip(word.substr(2), command)) tips.push_back(std::move(*tip));
    }
    return usage_error(unexpected_argument_message(word), tips, render_usage(command, prefix));
}

// The usage text comes from the caller because run() shows that of the current level and
// help_subcommand() that of the help command.
CliExit Parser::unrecognized(std::string_view word, const CommandSpec& level, std::string_view usage) const {
    std::vector<std::string> tips;
    if (auto tip = similar_subcommand_tip(word, level)) tips.push_back(std::move(*tip));
    return usage_error(unrecognized_subcommand_message(word), tips, usage);
}

}  // namespace

CliOutcome parse_cli(const std::vector<std::string>& args) {
    return Parser(args).run();
}

CliOutcome parse_cli(int argc, const char* const* argv) {
    std::vector<std::string> args;
    // A null entry becomes an empty argument, since building a std::string from a null pointer is
    // undefined. With argc of 0 the list stays empty, which program_name() and run() both handle.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return parse_cli(args);
}

// Writes by length, so the text is not treated as a format string, and returns the status for the
// caller to exit with instead of ending the process.
int print_cli_exit(const CliExit& exit) {
    std::FILE* stream = exit.stream == OutputStream::Stdout ? stdout : stderr;
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    std::fflush(stream);
    return exit.status;
}

}  // namespace vyn::cli
