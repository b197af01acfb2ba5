// Shared helpers: result type, quoting, Unicode text, timestamps, log lines, status texts.
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "common/http.hpp"
#include "common/log.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "support/log_capture.hpp"

namespace vyn {
namespace {

// Pins the exact text the shared helpers give, mostly through tables of input and expected output.
// Two ways of escaping run through it: debug_quote wraps text in quotes and escapes quotes and
// backslashes too, while escape_controls leaves those alone and turns only control and reordering
// characters into visible escapes. Table cells and log arguments show the second form, so a change
// to it is felt in those tests as well.
TEST(Result, HoldsValueOrError) {
    Result<int, std::string> good = 5;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 5);
    Result<int, std::string> bad = Err(std::string("boom"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "boom");
    Result<std::string, std::string> same = Ok(std::string("id"));
    EXPECT_EQ(same.value(), "id");
    Result<void, std::string> v = ok();
    EXPECT_TRUE(v.ok());
}

TEST(DebugQuote, EscapesAsTheDebugFormShows) {
    struct Case {
        std::string in, out;
    };
    // Controls without a short form become lower-case hex in braces. U+0085 takes two bytes in
    // UTF-8 yet gives one escape, so the helper works on characters. The NUL case passes its
    // length, since a plain literal would end at the NUL.
    for (const auto& c : std::vector<Case>{
             {"plain", "\"plain\""},
             {"a\"b\\c", "\"a\\\"b\\\\c\""},
             {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
             {std::string("nul\0x", 5), "\"nul\\0x\""},
             {"\x1b[0m", "\"\\u{1b}[0m\""},
             {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
             {"\xc2\x85", "\"\\u{85}\""},
         }) {
        EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
    }
}

TEST(EscapeControls, OnlyControlAndBidiCharactersChange) {
    struct Case {
        std::string in, out;
    };
    // A backslash stays single, so the result is for reading and cannot be turned back: a real
    // newline and a typed backslash with n look alike. The left-to-right mark, e2 80 8e, and a
    // byte that is not UTF-8 pass unchanged.
    for (const auto& c : std::vector<Case>{
             {"plain \"quoted\" back\\slash", "plain \"quoted\" back\\slash"},
             {"l1\nl2\r\t", "l1\\nl2\\r\\t"},
             {std::string("nul\0x", 5), "nul\\0x"},
             {"\x1b[2J\x1b]0;t\x07", "\\u{1b}[2J\\u{1b}]0;t\\u{7}"},
             {"del\x7f c1\xc2\x85\xc2\x9b", "del\\u{7f} c1\\u{85}\\u{9b}"},
             {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xe2\x80\x8e", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xe2\x80\x8e"},
             // Bidirectional overrides and isolates would reorder the rest of the line.
             {"txt.\xe2\x80\xae" "exe \xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9",
              "txt.\\u{202e}exe \\u{202a}\\u{2066}\\u{2069}"},
             {"bad \xff byte", "bad \xff byte"},
         }) {
        EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
    }
}

TEST(UnicodeText, TrimsCountsAndCuts) {
    EXPECT_EQ(trim_unicode("  \t x y \n"), "x y");
    EXPECT_EQ(trim_unicode("\xe3\x80\x80hi\xc2\xa0"), "hi");  // ideographic space, no-break space
    EXPECT_EQ(trim_unicode("   "), "");
    EXPECT_EQ(char_count("h\xc3\xa9llo"), 5u);
    // Ten characters do not fit in 8, so 5 are kept and the dots take the other 3; the next text
    // is exactly 8 long and stays whole.
    EXPECT_EQ(cut_cell("abcdefghij", 8), "abcde...");
    EXPECT_EQ(cut_cell("abcdefgh", 8), "abcdefgh");
    // Five characters in ten bytes: a width of 4 leaves room for one of them before the dots, and
    // the cut falls between characters.
    EXPECT_EQ(cut_cell("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4), "\xc3\xa9...");
    EXPECT_EQ(pad_right("\xc3\xa9", 3), "\xc3\xa9  ");
    // Cells are escaped first, then cut and padded by characters.
    EXPECT_EQ(pad_right("a\x1b[2J", 13), "a\\u{1b}[2J   ");
    // The literal is split because \x7f followed by ef would be read as one longer hex escape.
    EXPECT_EQ(cut_cell("ab\ncd\x7f"
                       "ef",
                       8),
              "ab\\nc...");
    EXPECT_EQ(cut_cell("\xc2\x9b", 8), "\\u{9b}");
    // A cut never splits an escape: one that does not fit whole is left out whole.
    EXPECT_EQ(cut_cell("ab\x1b[2J", 6), "ab...");
    // Escaped, the text is 19 characters. Of the 14 allowed, 11 remain before the dots: a, the 8
    // of the escape, then b and c.
    EXPECT_EQ(cut_cell("a\xe2\x80\xae" "bcdefghijk", 14), "a\\u{202e}bc...");
    EXPECT_TRUE(is_valid_utf8("ok \xc3\xa9"));
    EXPECT_FALSE(is_valid_utf8("bad \xff"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
    EXPECT_EQ(utf8_lossy("a\xffz"), "a\xef\xbf\xbdz");
}

TEST(Rfc3339, FormatsWithMinimalFractionAndParsesBack) {
    using namespace std::chrono;
    SysTime base = SysTime{seconds{1797478200}};  // 2026-12-17T03:30:00Z
    EXPECT_EQ(rfc3339(base), "2026-12-17T03:30:00+00:00");
    // The fraction grows in groups of three digits: 120 ms prints .120, whereas 5 ns needs all
    // nine.
    EXPECT_EQ(rfc3339(base + milliseconds{120}), "2026-12-17T03:30:00.120+00:00");
    EXPECT_EQ(rfc3339(base + microseconds{123456}), "2026-12-17T03:30:00.123456+00:00");
    EXPECT_EQ(rfc3339(base + nanoseconds{5}), "2026-12-17T03:30:00.000000005+00:00");
    // Turns the result into an optional, so that a refusal and an instant can both be compared
    // directly.
    auto parsed = [](const std::string& text) {
        auto t = parse_rfc3339(text);
        return t.ok() ? std::optional<SysTime>(*t) : std::nullopt;
    };
    // The first and last instants the clock holds print and read back too, whatever year a text names.
    EXPECT_EQ(rfc3339(SysTime::min()), "1677-09-21T00:12:43.145224192+00:00");
    EXPECT_EQ(rfc3339(SysTime::max()), "2262-04-11T23:47:16.854775807+00:00");
    // The two offset texts cross a year boundary in UTC: 1678-01-01T00:00:00+01:00 is 23:00 on the
    // last day of 1677, and 2261-12-31T23:00:00-02:00 is 01:00 on the first day of 2262. Both
    // years are only partly within the clock's range, so a check on the year alone would not do.
    for (auto t : {base, base + milliseconds{120}, base + nanoseconds{123456789}, SysTime::min(), SysTime::max(),
                   *parsed("1678-01-01T00:00:00+01:00"), *parsed("2261-12-31T23:00:00-02:00")}) {
        EXPECT_EQ(parsed(rfc3339(t)), t);
    }
    EXPECT_EQ(parsed("2026-12-17T05:30:00+02:00"), base);
    EXPECT_EQ(parsed("2026-12-17T03:30:00Z"), base);
    EXPECT_FALSE(parsed("2026-02-30T00:00:00Z"));
    EXPECT_FALSE(parsed("yesterday"));
    // Without an offset the text does not name one instant, so it is refused and not taken as UTC.
    EXPECT_FALSE(parsed("2026-12-17T03:30:00"));
}

TEST(Log, LineFormatAndFilter) {
    std::string line = log::format_line(log::Level::Info, "vyn_agent::db", "message");
    EXPECT_TRUE(
        std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vyn_agent::db: message\n)")))
        << line;
    // Levels are padded on the left to five characters, which is where the second space before
    // INFO in the line above comes from.
    EXPECT_EQ(log::level_column(log::Level::Warn), " WARN");
    EXPECT_EQ(log::level_column(log::Level::Trace), "TRACE");

    // Everything logs from warn up, except the named target and its children, which log from debug
    // up.
    test::LogCapture capture("warn,vyn_agent::db=debug");
    log::info("vyn_agent::core", "hidden");
    log::warn("vyn_agent::core", "shown {}", 1);
    log::debug("vyn_agent::db::migrations", "child target shown");
    log::debug("vyn_agent::dbx", "prefix only at :: boundaries");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{" WARN vyn_agent::core: shown 1",
                                                         "DEBUG vyn_agent::db::migrations: child target shown"}));

    // Arguments cannot drive the terminal or start a line of their own; the message's text can.
    test::LogCapture escaped("info");
    // The value carries a newline and then what looks like a complete log line; it has to come out
    // as part of the one real line.
    const std::string source = "/in/a.csv\n2026-12-17T03:00:00.000000Z ERROR vyn_agent::x: forged";
    log::info("vyn_agent::core", "Copying {} as {} ({})\nsecond line", source, "\x1b]0;title\x07n\xc3\xa9", 7);
    EXPECT_EQ(escaped.lines(),
              (std::vector<std::string>{" INFO vyn_agent::core: Copying /in/a.csv\\n2026-12-17T03:00:00.000000Z ERROR "
                                        "vyn_agent::x: forged as \\u{1b}]0;title\\u{7}n\xc3\xa9 (7)\nsecond line"}));

    // Malformed filter text leaves info on and debug off, so a bad setting does not silence the
    // log.
    log::set_filter("nonsense=level=x");
    EXPECT_TRUE(log::enabled(log::Level::Info, "x"));
    EXPECT_FALSE(log::enabled(log::Level::Debug, "x"));
}

TEST(HttpStatus, ReasonPhrases) {
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
    EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

TEST(Uuid, RandomVersion4LowerCase) {
    std::string a = new_uuid();
    // The fixed 4 is the version; the variant sets the top two bits of the next group to 10, which
    // leaves 8, 9, a or b as its first digit.
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_NE(a, new_uuid());
}

}  // namespace
}  // namespace vyn
