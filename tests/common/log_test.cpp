// Log lines: their format, the target filter and the escaping of arguments.
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace vyn {
namespace {

TEST(Log, LineFormatAndFilter) {
    // The level is padded to five characters, so INFO brings a leading space of its own and two
    // spaces follow the Z. regex_match must cover the whole text, so the final newline is part of
    // what is checked.
    std::string line = log::format_line(log::Level::Info, "vyn_agent::db", "message");
    EXPECT_TRUE(
        std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vyn_agent::db: message\n)")))
        << line;
    EXPECT_EQ(log::level_column(log::Level::Warn), " WARN");
    EXPECT_EQ(log::level_column(log::Level::Trace), "TRACE");

    // The bare level is the default for targets that no directive names, and the db directive
    // lowers the level for that target and its children. So vyn_agent::dbx, which only shares the
    // prefix, falls back to warn and its debug line is dropped.
    test::LogCapture capture("warn,vyn_agent::db=debug");
    log::info("vyn_agent::core", "hidden");
    log::warn("vyn_agent::core", "shown {}", 1);
    log::debug("vyn_agent::db::migrations", "child target shown");
    log::debug("vyn_agent::dbx", "prefix only at :: boundaries");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{" WARN vyn_agent::core: shown 1",
                                                         "DEBUG vyn_agent::db::migrations: child target shown"}));

    // Arguments cannot drive the terminal or start a line of their own; the message's text can.
    test::LogCapture escaped("info");
    // The text after the newline has the shape of a complete log line. Written raw it would read
    // as a second, genuine entry.
    const std::string source = "/in/a.csv\n2026-12-17T03:00:00.000000Z ERROR vyn_agent::x: forged";
    log::info("vyn_agent::core", "Copying {} as {} ({})\nsecond line", source, "\x1b]0;title\x07n\xc3\xa9", 7);
    EXPECT_EQ(escaped.lines(),
              (std::vector<std::string>{" INFO vyn_agent::core: Copying /in/a.csv\\n2026-12-17T03:00:00.000000Z ERROR "
                                        "vyn_agent::x: forged as \\u{1b}]0;title\\u{7}n\xc3\xa9 (7)\nsecond line"}));

    // A filter text with two equals signs still leaves info on and debug off.
    log::set_filter("nonsense=level=x");
    EXPECT_TRUE(log::enabled(log::Level::Info, "x"));
    EXPECT_FALSE(log::enabled(log::Level::Debug, "x"));
}

}  // namespace
}  // namespace vyn
