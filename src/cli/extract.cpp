// Record extraction: the matched subcommand path leads to a command of the grammar, whose extraction fills its
// record. The parser only hands over matches that fit, so the failures here are guards, not user errors.
#include "cli/extract.hpp"

#include <fmt/format.h>

namespace vyn::cli {

Result<Cli, std::string> extract_cli(const CommandSpec& root, const CliMatches& matches) {
    const CommandSpec* level = &root;
    for (const auto& word : matches.path) {
        if (level->extract.fn != nullptr) break;
        level = level->find_subcommand(word);
        if (level == nullptr) return Err(fmt::format("the subcommand '{}' wasn't recognized", word));
    }
    if (level->extract.fn == nullptr) return Err(std::string("a subcommand is required but one was not provided"));
    MatchReader reader(matches);
    CliCommand command = level->extract.fn(reader);
    if (!reader.missing().empty()) return Err("the following required argument was not provided: " + reader.missing());
    return Ok(Cli{std::move(command)});
}

}  // namespace vyn::cli
