// How long `start` waits for running transfers at shutdown, from VYN_SHUTDOWN_TIMEOUT_SECS.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vyn::agent {

inline constexpr uint64_t kDefaultShutdownTimeoutSecs = 60;

// An unsigned decimal with at most one leading "+", fitting 64 bits; anything else gives nothing.
std::optional<uint64_t> parse_shutdown_timeout(std::optional<std::string_view> text);

// VYN_SHUTDOWN_TIMEOUT_SECS of this process's environment, or 60 when absent or unusable.
uint64_t shutdown_timeout_secs();

}  // namespace vyn::agent
