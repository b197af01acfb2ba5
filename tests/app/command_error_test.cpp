// The renderings a failed command is printed in, and the decimal readings of the command line and the
// PID file.
#include "app/command_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "app/decimal.hpp"

namespace vyn::app {
namespace {

// Pins the exact texts of errors and number readings by comparing literals with what the code
// returns. The first test covers both ways to render an errno value and the error object built
// from it. The second sends one table of inputs through three integer readers, which share their
// failure texts. The cases do not depend on one another.
TEST(CommandError, RenderingsOfMessagesAndOsErrors) {
    // The debug text is a quoted literal: inner quotes and the trailing newline come out as
    // backslash escapes, so the message stays on one line.
    EXPECT_EQ(CommandError::message("Agent (PID 7) is \"busy\"\n").debug, R"("Agent (PID 7) is \"busy\"\n")");
    EXPECT_FALSE(CommandError::message("x").already_reported);
    EXPECT_TRUE(CommandError::reported().already_reported);
    EXPECT_EQ(CommandError::reported().debug, "");
    struct Case {
        int err;
        std::string display, debug;
    };
    // EFBIG must come out as Uncategorized, with its number and message intact, while the other
    // four have named kinds.
    const std::vector<Case> cases = {
        {ENOENT, "No such file or directory (os error 2)",
         R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
        {EPERM, "Operation not permitted (os error 1)",
         R"(Os { code: 1, kind: PermissionDenied, message: "Operation not permitted" })"},
        {ENOTDIR, "Not a directory (os error 20)", R"(Os { code: 20, kind: NotADirectory, message: "Not a directory" })"},
        {EFBIG, "File too large (os error 27)", R"(Os { code: 27, kind: Uncategorized, message: "File too large" })"},
        {ENOSPC, "No space left on device (os error 28)",
         R"(Os { code: 28, kind: StorageFull, message: "No space left on device" })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os_error_display(c.err), c.display) << c.err;
        EXPECT_EQ(os_error_debug(c.err), c.debug) << c.err;
        EXPECT_EQ(CommandError::os(c.err).debug, c.debug) << c.err;
    }
}

TEST(Decimal, ReadingsAndTheirFailures) {
    constexpr const char* kEmpty = "cannot parse integer from empty string";
    constexpr const char* kDigit = "invalid digit found in string";
    constexpr const char* kLarge = "number too large to fit in target type";
    constexpr const char* kSmall = "number too small to fit in target type";
    // Folds a result into one string, the number or the error text, so that a table column can
    // hold either outcome.
    auto show = [](const auto& r) { return r ? std::to_string(*r) : r.error(); };
    struct Case {
        std::string text;
        std::string u32, u64, i64;
    };
    // A lone sign is a bad digit, not an empty text. The unsigned readers refuse a minus whatever
    // the size: -9223372036854775809 is a bad digit for them but too small for i64. 4294967296 is
    // 2^32, one past the u32 range.
    const std::vector<Case> cases = {
        {"", kEmpty, kEmpty, kEmpty},
        {"+", kDigit, kDigit, kDigit},
        {"-", kDigit, kDigit, kDigit},
        {"0", "0", "0", "0"},
        {"+42", "42", "42", "42"},
        {"-42", kDigit, kDigit, "-42"},
        {" 42", kDigit, kDigit, kDigit},
        {"4 2", kDigit, kDigit, kDigit},
        {"4294967295", "4294967295", "4294967295", "4294967295"},
        {"4294967296", kLarge, "4294967296", "4294967296"},
        // The overflow comes before the bad character, reading left to right.
        {"4294967296x", kLarge, kDigit, kDigit},
        {"18446744073709551615", kLarge, "18446744073709551615", kLarge},
        {"18446744073709551616", kLarge, kLarge, kLarge},
        {"9223372036854775807", kLarge, "9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", kDigit, kDigit, "-9223372036854775808"},
        {"-9223372036854775809", kDigit, kDigit, kSmall},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(show(parse_decimal_u32(c.text)), c.u32) << '"' << c.text << '"';
        EXPECT_EQ(show(parse_decimal_u64(c.text)), c.u64) << '"' << c.text << '"';
        EXPECT_EQ(show(parse_decimal_i64(c.text)), c.i64) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace vyn::app
