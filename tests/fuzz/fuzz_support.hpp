// What the fuzz targets share: the input as text, its split into parts, and a failed property ending
// the run the way a crash does (libFuzzer keeps the input, the replay test fails).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace vyn::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The parts between `separator` bytes; an input without one is a single part.
inline std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
        parts.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.emplace_back(text.substr(start));
    return parts;
}

inline void require(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}

// Log lines are still formatted (their escaping is part of what runs) but not printed.
inline void silence_logs() {
    static const bool once = [] {
        log::set_sink([](const std::string&) {});
        return true;
    }();
    (void)once;
}

}  // namespace vyn::fuzz
