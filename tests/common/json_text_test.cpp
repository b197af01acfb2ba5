// Reading JSON from outside: the nesting limit, the kinds of failure and their positions.
#include "common/json_text.hpp"

#include <gtest/gtest.h>

namespace vyn {
namespace {

using Kind = JsonParseError::Kind;

std::string nested(int levels, const std::string& inner = "") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonText, NestingLimitIsCheckedBeforeAnythingIsBuilt) {
    auto deepest = parse_json(nested(kJsonMaxDepth, "1"));
    ASSERT_TRUE(deepest.ok()) << deepest.error().what;

    auto one_more = parse_json(nested(kJsonMaxDepth + 1));
    ASSERT_FALSE(one_more.ok());
    EXPECT_EQ(one_more.error().kind, Kind::TooDeep);
    EXPECT_EQ(one_more.error().what, "nesting deeper than 256 levels at line 1 column 257");

    // The reply that once ended the process: 200,000 levels, 400 KB.
    auto hostile = parse_json(R"({"data":{"transfers":)" + nested(200000) + "}}");
    ASSERT_FALSE(hostile.ok());
    EXPECT_EQ(hostile.error().kind, Kind::TooDeep);

    // Objects count as levels too; the position is the opening bracket's, on its own line.
    std::string objects;
    for (int i = 0; i < kJsonMaxDepth; ++i) objects += "{\"k\":";
    auto deep_objects = parse_json(" \n" + objects + "\n  [1]" + std::string(kJsonMaxDepth, '}'));
    ASSERT_FALSE(deep_objects.ok());
    EXPECT_EQ(deep_objects.error().line, 3u);
    EXPECT_EQ(deep_objects.error().column, 3u);

    // Brackets inside strings, escaped quotes included, are text.
    auto in_strings = parse_json(R"(["\"[[[)" + std::string(300, '[') + R"(", "{{\\"])");
    ASSERT_TRUE(in_strings.ok()) << in_strings.error().what;
    EXPECT_EQ(in_strings->size(), 2u);
}

TEST(JsonText, FailureKindsAndPositions) {
    struct Case {
        std::string text;
        Kind kind;
        size_t line, column;
    };
    const std::vector<Case> cases{
        {"", Kind::Syntax, 1, 1},          {"{\"a\":", Kind::Syntax, 1, 6}, {"{\"a\":1}\n{}", Kind::Trailing, 2, 1},
        {"[1,\n  x]", Kind::Syntax, 2, 3}, {"[1] 2", Kind::Trailing, 1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_json(c.text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().kind, c.kind) << parsed.error().what;
        EXPECT_EQ(parsed.error().line, c.line);
        EXPECT_EQ(parsed.error().column, c.column);
        // The reader's own text, and its reason without the position prefix.
        EXPECT_EQ(parsed.error().what.rfind("[json.exception.parse_error.", 0), 0u);
        EXPECT_EQ(parsed.error().reason.find("parse error at"), std::string::npos) << parsed.error().reason;
    }

    // A watch ends the parse with its own text.
    auto stopped = parse_json(
        R"({"a":1,"b":2})",
        [](int depth, nlohmann::json::parse_event_t event, const nlohmann::json& value) -> std::optional<std::string> {
            if (depth == 1 && event == nlohmann::json::parse_event_t::key && value == "b") return "no b";
            return std::nullopt;
        });
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().kind, Kind::Stopped);
    EXPECT_EQ(stopped.error().what, "no b");
}

}  // namespace
}  // namespace vyn
