// JSON parsing with a nesting limit, checked by one scan before nlohmann builds anything.
#include "common/json_text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vyn {
namespace {

using json = nlohmann::json;

// Byte offset of the first "[" or "{" that opens a level beyond the limit, or npos. Brackets inside
// strings do not count; a text whose closers outrun its openers is left to the reader to refuse.
std::size_t too_deep_at(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kJsonMaxDepth) return i;
        } else if (c == ']' || c == '}') {
            if (--depth < 0) return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

// Line and column (both from 1, in bytes) of the character at `index`; the end of the text counts
// as one more character.
void locate(std::string_view text, std::size_t index, JsonParseError& error) {
    index = std::min(index, text.size());
    const auto before = text.substr(0, index);
    const auto last_break = before.rfind('\n');
    error.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    error.column = index - (last_break == std::string_view::npos ? 0 : last_break + 1) + 1;
    error.byte = index + 1;
}

// Carries a watch's text out of nlohmann's parser; never leaves this file.
struct WatchStop {
    std::string text;
};

}  // namespace

Result<json, JsonParseError> parse_json(std::string_view text, const JsonWatch& watch) {
    if (const auto at = too_deep_at(text); at != std::string_view::npos) {
        JsonParseError error;
        error.kind = JsonParseError::Kind::TooDeep;
        locate(text, at, error);
        error.reason = fmt::format("nesting deeper than {} levels", kJsonMaxDepth);
        error.what = fmt::format("{} at line {} column {}", error.reason, error.line, error.column);
        return Err(std::move(error));
    }
    try {
        if (!watch) return Ok(json::parse(text.begin(), text.end()));
        json::parser_callback_t callback = [&watch](int depth, json::parse_event_t event, json& value) {
            if (auto stop = watch(depth, event, value)) throw WatchStop{std::move(*stop)};
            return true;
        };
        return Ok(json::parse(text.begin(), text.end(), callback));
    } catch (const WatchStop& stop) {
        JsonParseError error;
        error.kind = JsonParseError::Kind::Stopped;
        error.what = stop.text;
        error.reason = stop.text;
        return Err(std::move(error));
    } catch (const json::parse_error& e) {
        JsonParseError error;
        error.what = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: <reason>"
        const auto column_at = error.what.find(", column ");
        const auto reason_at = column_at == std::string::npos ? column_at : error.what.find(": ", column_at);
        error.reason = reason_at == std::string::npos ? error.what : error.what.substr(reason_at + 2);
        // Only the check after a complete value expects the end of the input.
        const bool trailing = error.reason.ends_with("; expected end of input");
        error.kind = trailing ? JsonParseError::Kind::Trailing : JsonParseError::Kind::Syntax;
        locate(text, e.byte > 0 ? e.byte - 1 : 0, error);
        return Err(std::move(error));
    } catch (const json::exception& e) {
        JsonParseError error;
        error.what = e.what();
        error.reason = e.what();
        return Err(std::move(error));
    }
}

}  // namespace vyn
