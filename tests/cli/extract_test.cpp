// Record extraction's guards: matches that fit no record fail with a message instead of a half-filled record.
#include "cli/extract.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/grammar.hpp"

namespace vyn::cli {
namespace {

TEST(CliExtract, GuardsAgainstMatchesThatFitNoRecord) {
    struct Case {
        CliMatches matches;
        std::string message;
    };
    const CommandSpec root = cli_command();
    for (const auto& c : std::vector<Case>{
             {{{}, {}}, "a subcommand is required but one was not provided"},
             {{{"restart"}, {}}, "the subcommand 'restart' wasn't recognized"},
             {{{"jobs"}, {}}, "a subcommand is required but one was not provided"},
             {{{"service", "restart"}, {{"user", false}}}, "the subcommand 'restart' wasn't recognized"},
             {{{"retry"}, {}}, "the following required argument was not provided: transfer_id"},
             {{{"list-transfers"}, {{"limit", std::string("20")}}},
              "the following required argument was not provided: limit"},
         }) {
        auto result = extract_cli(root, c.matches);
        ASSERT_FALSE(result.ok()) << c.message;
        EXPECT_EQ(result.error(), c.message);
    }
}

// Every table entry names an extraction or does not compile; this catches a command without subcommands that
// was given the extraction of one with subcommands, whatever its options.
void expect_every_command_extracts(const CommandSpec& root, const CommandSpec& command, std::vector<std::string> path) {
    if (!path.empty() && !command.requires_subcommand) {
        auto result = extract_cli(root, CliMatches{path, {}});
        const std::string joined = fmt::format("{}", fmt::join(path, " "));
        if (!result.ok()) {
            EXPECT_EQ(result.error().rfind("the following required argument was not provided: ", 0), 0u)
                << joined << ": " << result.error();
        }
    }
    for (const auto& sub : command.subcommands) {
        auto longer = path;
        longer.emplace_back(sub.name);
        expect_every_command_extracts(root, sub, longer);
    }
}

TEST(CliExtract, EveryCommandOfTheGrammarHasARecord) {
    const CommandSpec root = cli_command();
    ASSERT_FALSE(root.subcommands.empty());
    expect_every_command_extracts(root, root, {});
}

}  // namespace
}  // namespace vyn::cli
