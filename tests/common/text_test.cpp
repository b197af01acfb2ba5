// Texts for the terminal and tables: quoting, escaping, Unicode trimming, counting and cutting.
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyn {
namespace {

TEST(DebugQuote, EscapesAsTheDebugFormShows) {
    struct Case {
        std::string in, out;
    };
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
    for (const auto& c : std::vector<Case>{
             {"plain \"quoted\" back\\slash", "plain \"quoted\" back\\slash"},
             {"l1\nl2\r\t", "l1\\nl2\\r\\t"},
             {std::string("nul\0x", 5), "nul\\0x"},
             {"\x1b[2J\x1b]0;t\x07", "\\u{1b}[2J\\u{1b}]0;t\\u{7}"},
             {"del\x7f c1\xc2\x85\xc2\x9b", "del\\u{7f} c1\\u{85}\\u{9b}"},
             {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xe2\x80\x8e", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xe2\x80\x8e"},
             // Bidirectional overrides and isolates would reorder the rest of the line.
             {"txt.\xe2\x80\xae"
              "exe \xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9",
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
    EXPECT_EQ(cut_cell("abcdefghij", 8), "abcde...");
    EXPECT_EQ(cut_cell("abcdefgh", 8), "abcdefgh");
    EXPECT_EQ(cut_cell("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4), "\xc3\xa9...");
    EXPECT_EQ(pad_right("\xc3\xa9", 3), "\xc3\xa9  ");
    // Cells are escaped first, then cut and padded by characters.
    EXPECT_EQ(pad_right("a\x1b[2J", 13), "a\\u{1b}[2J   ");
    EXPECT_EQ(cut_cell("ab\ncd\x7f"
                       "ef",
                       8),
              "ab\\nc...");
    EXPECT_EQ(cut_cell("\xc2\x9b", 8), "\\u{9b}");
    // A cut never splits an escape: one that does not fit whole is left out whole.
    EXPECT_EQ(cut_cell("ab\x1b[2J", 6), "ab...");
    EXPECT_EQ(cut_cell("a\xe2\x80\xae"
                       "bcdefghijk",
                       14),
              "a\\u{202e}bc...");
    EXPECT_TRUE(is_valid_utf8("ok \xc3\xa9"));
    EXPECT_FALSE(is_valid_utf8("bad \xff"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
    EXPECT_EQ(utf8_lossy("a\xffz"), "a\xef\xbf\xbdz");
}

}  // namespace
}  // namespace vyn
