// Help pages, usage lines and usage-error reports rendered from the grammar table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar.hpp"

namespace vyn::cli {

// `prefix` is how the command is called: the program name followed by the subcommand path
// ("vyn-agent-cli jobs create").
std::string render_usage(const CommandSpec& command, std::string_view prefix);
std::string render_help(const CommandSpec& command, std::string_view prefix);

// The help subcommand's own usage and help, for a command with subcommands called as `prefix`.
std::string render_help_command_usage(std::string_view prefix);
std::string render_help_command_help(std::string_view prefix);

// "error: {message}", the tips, the usage line and the --help hint.
std::string render_usage_error(std::string_view message, const std::vector<std::string>& tips, std::string_view usage);

}  // namespace vyn::cli
