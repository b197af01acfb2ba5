/*
 * Runs the shutdown timeout parser over a table of texts, each paired with the seconds expected or
 * with none for a refusal.
 */
#include "agent/shutdown_timeout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyn::agent {
namespace {

TEST(ShutdownTimeout, OnlyUnsignedDecimalsThatFit) {
    struct Case {
        std::optional<std::string> text;
        std::optional<uint64_t> secs;
    };
    // 18446744073709551615 is the uint64_t maximum; one more must give none, not wrap to 0.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"5", 5},
        {"+5", 5},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5s", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++5", std::nullopt},
        {"1.5", std::nullopt},
    };
    for (const auto& c : cases) {
        // The view borrows the row's string, which outlives the call; absent text stays distinct
        // from "".
        auto text = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
        EXPECT_EQ(parse_shutdown_timeout(text), c.secs) << c.text.value_or("(absent)");
    }
}

}  // namespace
}  // namespace vyn::agent
