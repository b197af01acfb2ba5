// Typo tips for usage errors: the known name most like an unknown word, worded as the report shows it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/grammar.hpp"

namespace vyn::cli {

// "a similar argument exists: '--config'" for an unknown long option `name` (without its "--") of `command`.
std::optional<std::string> similar_argument_tip(std::string_view name, const CommandSpec& command);

// "a similar subcommand exists: 'start'" for an unknown subcommand `word` of `level`.
std::optional<std::string> similar_subcommand_tip(std::string_view word, const CommandSpec& level);

}  // namespace vyn::cli
