// extract_cli: what the parser matched in, the typed command record out, through the grammar's own extractions.
#pragma once

#include <string>

#include "cli/cli.hpp"
#include "cli/grammar.hpp"
#include "cli/match_reader.hpp"
#include "common/result.hpp"

namespace vyn::cli {

// Follows the matched path through `root` and runs the extraction found there; fails with the guard's message
// when the matches fit no record.
Result<Cli, std::string> extract_cli(const CommandSpec& root, const CliMatches& matches);

}  // namespace vyn::cli
