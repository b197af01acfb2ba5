// Glob matching and the exclusion filter built on it.
#include "core/exclusions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/glob_pattern.hpp"
#include "support/log_capture.hpp"

namespace vyn {
namespace {

// Tests three layers from the bottom up. GlobPattern compiles and matches one pattern,
// ExclusionRule adds trimming and the "!" prefix, and ExclusionFilter runs a list of rules over a
// source and lets the last match decide. Error texts travel the same way: the pattern's message is
// wrapped by the rule, and the filter logs it and carries on without that rule. Most checks are
// tables, so a new case is one more line with its expected result.
struct MatchCase {
    const char* pattern;
    const char* text;
    bool expected;
};

TEST(GlobPattern, MatchesWholeTextOnly) {
    const std::vector<MatchCase> cases = {
        {"*.tmp", "C:\\data\\a.tmp", true},
        {"*.tmp", "/data/a.tmp", true},  // "*" runs over separators
        {"*.tmp", "a.tmp.bak", false},
        {"data", "/data/x.csv", false},
        {"*data*", "/data/x.csv", true},
        {"*.TMP", "a.tmp", false},  // case-sensitive
        {"a?b", "a/b", true},       // "?" matches a separator too
        {"?", "é", true},           // one character, not one byte
        {"日本*", "日本語.txt", true},
        {"*", ".hidden", true},  // a leading dot needs no literal dot
        {"", "", true},
        {"", "a", false},
        {"**/a.txt", "a.txt", true},
        {"**/a.txt", "x/y/a.txt", true},
        {"**/a.txt", "xa.txt", false},
        {"a/**", "a/b/c", true},
        {"a/**", "a/", true},
        {"a/**", "a", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/xb", false},
        {"**", "any/thing", true},
        // A final "**/" is taken as written: its "/" must meet a "/" of the text.
        {"/data/**/", "/data/a.csv", false},
        {"/data/**/", "/data/x/a.csv", false},
        {"/data/**/", "/data/x/", true},
        {"/data/**/", "/data//", true},
        {"/data/**/", "/data/", false},
        {"**/", "a/b", false},
        {"**/", "a/b/", true},
        {"a/**/**/", "a/b/c/", true},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[!a-c]x", "dx", true},
        {"[!a-c]x", "ax", false},
        {"[]]", "]", true},
        {"[!]]", "a", true},
        {"[!]]", "]", false},
        {"[a-]", "-", true},
        {"[/]", "/", true},
        {"x[ab]y", "xy", false},
    };
    for (const auto& c : cases) {
        auto p = GlobPattern::compile(c.pattern);
        ASSERT_TRUE(p.ok()) << c.pattern;
        EXPECT_EQ(p->matches(c.text), c.expected) << "pattern " << c.pattern << " text " << c.text;
    }
}

TEST(GlobPattern, RefusesWithPositionAndReason) {
    struct Case {
        const char* pattern;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"[abc", "Pattern syntax error near position 0: invalid range pattern"},
        {"a[", "Pattern syntax error near position 1: invalid range pattern"},
        {"[]", "Pattern syntax error near position 0: invalid range pattern"},
        {"[!]", "Pattern syntax error near position 0: invalid range pattern"},
        {"é[", "Pattern syntax error near position 1: invalid range pattern"},  // characters, not bytes
        {"***", "Pattern syntax error near position 2: wildcards are either regular `*` or recursive `**`"},
        {"a/***", "Pattern syntax error near position 4: wildcards are either regular `*` or recursive `**`"},
        {"a**", "Pattern syntax error near position 0: recursive wildcards must form a single path component"},
        {"ab**/c", "Pattern syntax error near position 1: recursive wildcards must form a single path component"},
        {"**a", "Pattern syntax error near position 2: recursive wildcards must form a single path component"},
        {"a/**b", "Pattern syntax error near position 4: recursive wildcards must form a single path component"},
    };
    for (const auto& c : cases) {
        auto p = GlobPattern::compile(c.pattern);
        ASSERT_FALSE(p.ok()) << c.pattern;
        EXPECT_EQ(p.error().text(), c.text) << c.pattern;
    }
}

TEST(GlobPattern, ManyStarsOnLongTextStayFast) {
    // Backtracking over these stars tries a number of splits exponential in their count.
    std::string pattern;
    // Thirty "*a" pairs followed by "*b*" can match only if the text holds a "b". The 20000
    // letters "a" below satisfy the pairs in countless ways and then fail at the end, the worst
    // case for backtracking.
    for (int i = 0; i < 30; ++i) pattern += "*a";
    pattern += "*b*";
    const std::string text(20000, 'a');
    auto p = GlobPattern::compile(pattern);
    ASSERT_TRUE(p.ok());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(p->matches(text));
    // One "b" at the end turns the same long text into a match, so a matcher that simply gave up
    // early would fail here.
    EXPECT_TRUE(p->matches(text + "b"));
    EXPECT_FALSE(GlobPattern::compile("**/a/**/a/**/a/**/a/**/b")->matches(std::string(4000, 'x') + "/a/a/a/a/a"));
    // One limit covers all the matches above and is wide enough for a slow machine, while
    // exponential work would overrun it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Blanks are trimmed before the "!" is looked for and not again after it, so "! keep" negates the
// pattern " keep". What follows the "!" must itself be neither empty nor a comment, which is why
// "!" and "!#x" are refused.
TEST(ExclusionRule, ParsesNegationAndRefusals) {
    auto plain = ExclusionRule::create("  *.log  ");
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain->negate);
    EXPECT_TRUE(plain->pattern.matches("x.log"));

    auto spaced = ExclusionRule::create("! keep");  // the blank after "!" stays in the pattern
    ASSERT_TRUE(spaced.ok());
    EXPECT_TRUE(spaced->negate);
    EXPECT_TRUE(spaced->pattern.matches(" keep"));
    EXPECT_FALSE(spaced->pattern.matches("keep"));

    for (const char* text : {"", "   ", "# note", "!", "!#x"}) {
        auto r = ExclusionRule::create(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), "Empty or comment pattern");
    }
    auto bad = ExclusionRule::create("![abc");
    ASSERT_FALSE(bad.ok());
    // The message quotes the pattern without its "!", and position 0 counts from there.
    EXPECT_EQ(bad.error(), "Invalid glob pattern '[abc': Pattern syntax error near position 0: invalid range pattern");
}

// Rules are tried in their given order and the last one that matches wins: "*.tmp" then
// "!keep.tmp" lets keep.tmp through, while the reverse order excludes it. A source that no rule
// matches is not excluded.
TEST(ExclusionFilter, LastMatchingRuleDecides) {
    struct Case {
        std::vector<std::string> patterns;
        const char* source;
        bool excluded;
    };
    const std::vector<Case> cases = {
        {{"*.tmp", "!keep.tmp"}, "C:\\data\\a.tmp", true},
        {{"*.tmp", "!keep.tmp"}, "keep.tmp", false},
        {{"*.tmp", "!keep.tmp"}, "C:\\data\\keep.tmp", true},  // the negation must match the whole text
        {{"*.tmp", "!*keep.tmp"}, "/data/keep.tmp", false},
        {{"!keep.tmp", "*.tmp"}, "keep.tmp", true},
        {{"!*.log"}, "a.log", false},  // a negation alone takes nothing back
        {{"  *.csv  "}, "/in/x.csv", true},
        {{"! x.csv"}, " x.csv", false},
        {{"data"}, "/data/x.csv", false},
        {{"*data*"}, "/data/x.csv", true},
        {{"/data/**/"}, "/data/x.csv", false},
        {{"/data/**/"}, "/data/sub/x.csv", false},
        {{}, "/anything", false},
    };
    for (const auto& c : cases) {
        ExclusionFilter filter(c.patterns);
        EXPECT_EQ(filter.is_excluded(std::string_view(c.source)), c.excluded) << c.source;
    }
}

TEST(ExclusionFilter, SkipsEmptyCommentsAndInvalidPatterns) {
    test::LogCapture logs;
    // Of these eight texts the first five are empty or comments and vanish without a log line, the
    // next two are invalid and are logged, and only "*.tmp" becomes a rule.
    ExclusionFilter filter({"", "   ", "  # comment", "!", "!#x", "[abc", "ab**", "*.tmp"});
    ASSERT_EQ(filter.rules().size(), 1u);
    EXPECT_TRUE(filter.is_excluded(std::string_view("a.tmp")));
    const auto lines = logs.messages(std::string(kExclusionsTarget));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "Invalid exclusion pattern '[abc': Invalid glob pattern '[abc': Pattern syntax error near position 0: "
              "invalid range pattern");
    EXPECT_EQ(lines[1],
              "Invalid exclusion pattern 'ab**': Invalid glob pattern 'ab**': Pattern syntax error near position 1: "
              "recursive wildcards must form a single path component");
    // The captured line starts with its level, padded to five characters.
    EXPECT_EQ(logs.lines()[0].substr(0, 5), " WARN");
}

TEST(ExclusionFilter, InvalidUtf8PathIsMatchedLossily) {
    // The byte 0xff cannot occur in UTF-8, yet the name must still fall under the star, so such a
    // file does not slip past an exclusion.
    ExclusionFilter filter({"/in/*.csv"});
    EXPECT_TRUE(filter.is_excluded(std::filesystem::path("/in/\xff.csv")));
}

}  // namespace
}  // namespace vyn
