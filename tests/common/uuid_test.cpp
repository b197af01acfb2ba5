// UUID values: the text forms accepted, the form written, and random ones.
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <unordered_set>

namespace vyn {
namespace {

TEST(Uuid, ParsesTheUsualFormsAndWritesHyphenatedLowerCase) {
    const std::string canonical = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    // Upper case, no hyphens, braces and the urn:uuid: prefix are ways to write one value, so each
    // must give the same canonical text.
    for (const char* text : {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
                             "3f2504e04f8941d39a0c0305e82c3301", "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}",
                             "urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301"}) {
        auto id = Uuid::parse(text);
        ASSERT_TRUE(id.has_value()) << text;
        EXPECT_EQ(id->to_string(), canonical);
    }
    // The near misses are one digit short, one digit long, an f in place of the first hyphen, a
    // letter that is not hex, a brace left open and a leading space, which is not trimmed.
    for (const char* text :
         {"", "job-1", "3f2504e0-4f89-41d3-9a0c-0305e82c330", "3f2504e0-4f89-41d3-9a0c-0305e82c33011",
          "3f2504e0f4f89-41d3-9a0c-0305e82c3301", "3f2504e0-4f89-41d3-9a0c-0305e82c330g",
          "{3f2504e0-4f89-41d3-9a0c-0305e82c3301", " 3f2504e0-4f89-41d3-9a0c-0305e82c3301"}) {
        EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
    }
}

TEST(Uuid, RandomOnesAreVersionFourAndDistinct) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 100; ++i) {
        Uuid id = Uuid::random();
        std::string text = id.to_string();
        ASSERT_EQ(text.size(), 36u);
        // Index 14 starts the third group and holds the version. Index 19 starts the fourth, where
        // the top two bits must be 10, which leaves 8, 9, a or b.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
        EXPECT_EQ(Uuid::parse(text), id);
        seen.insert(id);
    }
    // A repeated value would not be inserted again and would leave the set smaller than 100.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, RandomVersion4LowerCase) {
    std::string a = new_uuid();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_NE(a, new_uuid());
}

}  // namespace
}  // namespace vyn
