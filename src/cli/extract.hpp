// extract_cli: what the parser matched in, the typed command record out.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/values.hpp"
#include "common/result.hpp"

namespace vyn::cli {

// What the parser matched: the subcommand path and each option's value under its long name, defaults filled in.
struct CliMatches {
    std::vector<std::string> path;
    std::map<std::string, MatchValue, std::less<>> values;
};

// Turns matches into the records; fails with the guard's message when they do not fit the records.
Result<Cli, std::string> extract_cli(const CliMatches& matches);

}  // namespace vyn::cli
