/*
 * Reads the shutdown timeout from the environment through a strict parser, falling back to the
 * default when that gives nothing.
 */
#include "agent/shutdown_timeout.hpp"

#include <charconv>
#include <cstdlib>

namespace vyn::agent {

std::optional<uint64_t> parse_shutdown_timeout(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // With only digits left, overflow is what fails here: 18446744073709551616 is one too many.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

uint64_t shutdown_timeout_secs() {
    const char* env = std::getenv("VYN_SHUTDOWN_TIMEOUT_SECS");
    auto parsed = parse_shutdown_timeout(env ? std::optional<std::string_view>(env) : std::nullopt);
    // "0" parses, so it yields 0 and not the default.
    return parsed.value_or(kDefaultShutdownTimeoutSecs);
}

}  // namespace vyn::agent
