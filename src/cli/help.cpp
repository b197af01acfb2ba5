// Help and error layout. Lines are never wrapped, so the output does not depend on the terminal.
#include "cli/help.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/text.hpp"

namespace vyn::cli {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Two-column block: each left cell padded to the widest, two blanks, then the right cell.
void append_rows(std::string& out, const Rows& rows) {
    // The width has to be known before the first row is written, hence two passes over the rows.
    // With left cells "list" and "create" the width is 6, so "list" gets two blanks of padding
    // before the two-blank gap. No rows means no output.
    size_t width = 0;
    for (const auto& [left, right] : rows) width = std::max(width, char_count(left));
    for (const auto& [left, right] : rows) out += fmt::format("  {}  {}\n", pad_right(left, width), right);
}

// The four blanks are as wide as "-c, ", so the long names start in the same column whether or not
// an option has a short letter.
std::string option_cell(const OptionSpec& opt) {
    std::string cell = opt.short_name != 0 ? fmt::format("-{}, ", opt.short_name) : std::string(4, ' ');
    return cell + opt.display();
}

// The notes follow the help text in a fixed order: a Bool option with default "true" ends in "
// [default: true] [possible values: true, false]".
std::string option_help(const OptionSpec& opt) {
    std::string text = opt.help;
    if (opt.default_text) text += fmt::format(" [default: {}]", *opt.default_text);
    if (opt.kind() == ValueKind::Bool) text += " [possible values: true, false]";
    return text;
}

}  // namespace

// Subcommands take precedence: a command that has them shows only "<COMMAND>", even if it also has
// options. Otherwise just the required options are spelled out, in table order, after "[OPTIONS]".
std::string render_usage(const CommandSpec& command, std::string_view prefix) {
    if (!command.subcommands.empty()) return fmt::format("{} <COMMAND>", prefix);
    std::string usage = fmt::format("{} [OPTIONS]", prefix);
    for (const auto& opt : command.options) {
        if (opt.required) usage += " " + opt.display();
    }
    return usage;
}

std::string render_help(const CommandSpec& command, std::string_view prefix) {
    std::string out = fmt::format("{}\n\nUsage: {}\n\n", command.about, render_usage(command, prefix));
    if (!command.subcommands.empty()) {
        Rows commands;
        for (const auto& sub : command.subcommands) commands.emplace_back(sub.name, sub.about);
        // The grammar table holds no entry for help, so its row is added by hand and comes last.
        commands.emplace_back("help", std::string(kHelpCommandAbout));
        out += "Commands:\n";
        append_rows(out, commands);
        out += "\n";
    }
    Rows options;
    for (const auto& opt : command.options) options.emplace_back(option_cell(opt), option_help(opt));
    // Added here for the same reason, which also means the options block has at least this one
    // row.
    options.emplace_back("-h, --help", "Print help");
    out += "Options:\n";
    append_rows(out, options);
    return out;
}

std::string render_help_command_usage(std::string_view prefix) {
    return fmt::format("{} help [COMMAND]...", prefix);
}

std::string render_help_command_help(std::string_view prefix) {
    std::string out =
        fmt::format("{}\n\nUsage: {}\n\nArguments:\n", kHelpCommandAbout, render_help_command_usage(prefix));
    append_rows(out, {{"[COMMAND]...", "Print help for the subcommand(s)"}});
    return out;
}

std::string render_usage_error(std::string_view message, const std::vector<std::string>& tips, std::string_view usage) {
    std::string out = fmt::format("error: {}\n\n", message);
    for (const auto& tip : tips) out += fmt::format("  tip: {}\n", tip);
    // The blank line closes the tips block. Without tips it is left out, since the message already
    // ends with one.
    if (!tips.empty()) out += "\n";
    out += fmt::format("Usage: {}\n\nFor more information, try '--help'.\n", usage);
    return out;
}

}  // namespace vyn::cli
