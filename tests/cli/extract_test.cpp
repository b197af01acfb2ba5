// Record extraction's guards: matches that fit no record fail with a message instead of a half-filled record.
#include "cli/extract.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyn::cli {
namespace {

TEST(CliExtract, GuardsAgainstMatchesThatFitNoRecord) {
    struct Case {
        CliMatches matches;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {{{}, {}}, "a subcommand is required but one was not provided"},
             {{{"restart"}, {}}, "the subcommand 'restart' wasn't recognized"},
             {{{"jobs"}, {}}, "a subcommand is required but one was not provided"},
             {{{"service", "restart"}, {{"user", false}}}, "the subcommand 'restart' wasn't recognized"},
             {{{"retry"}, {}}, "the following required argument was not provided: transfer_id"},
             {{{"list-transfers"}, {{"limit", std::string("20")}}},
              "the following required argument was not provided: limit"},
         }) {
        auto result = extract_cli(c.matches);
        ASSERT_FALSE(result.ok()) << c.message;
        EXPECT_EQ(result.error(), c.message);
    }
}

}  // namespace
}  // namespace vyn::cli
