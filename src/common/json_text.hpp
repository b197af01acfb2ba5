// Parsing JSON that comes from outside (dashboard replies, pin files, job fields stored as JSON)
// with a nesting limit: copying, dumping and comparing nlohmann values recurse once per level, so
// a reply nested a few hundred thousand levels deep would otherwise end the process.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vyn {

// Far beyond what any of our documents need (the dashboard API nests five levels).
inline constexpr int kJsonMaxDepth = 256;

struct JsonParseError {
    enum class Kind {
        Syntax,    // the reader refused the text
        Trailing,  // a whole value was read and other characters followed it
        TooDeep,   // a "[" or "{" opened a level beyond kJsonMaxDepth
        Stopped,   // the caller's watch ended the parse
    };
    Kind kind = Kind::Syntax;
    std::string what;      // the reader's full text (nlohmann's), or the watch's text
    std::string reason;    // `what` without the reader's position prefix
    std::size_t byte = 0;  // characters read up to and including the fault, as nlohmann counts them
    std::size_t line = 0;  // of the fault, from 1
    std::size_t column = 0;
};

// Sees every parse event, as nlohmann's parser callback does; a returned text ends the parse
// with a Stopped failure carrying that text.
using JsonWatch = std::function<std::optional<std::string>(int depth, nlohmann::json::parse_event_t event,
                                                           const nlohmann::json& value)>;

// The one way to read JSON from outside: a text nested deeper than kJsonMaxDepth fails before any
// value is built.
[[nodiscard]] Result<nlohmann::json, JsonParseError> parse_json(std::string_view text, const JsonWatch& watch = {});

}  // namespace vyn
