// The agent's PID file: where it is, writing it at start and removing it at shutdown. It is only a hint
// for `stop` and the number its texts show.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace vyn::agent {

// The explicit path unchanged, else vyn-agent.pid in the agent's local folder.
std::filesystem::path pid_file_path(const std::optional<std::filesystem::path>& explicit_path = std::nullopt);

// Writes this process's id and "\n" (folders created 0700, a symbolic link at the path not followed);
// the failure is the errno value.
Result<void, int> write_pid_file(const std::filesystem::path& path);

// Removes the file when it still holds this process's id; logs its outcome, never fails.
void remove_pid_file(const std::filesystem::path& path);

// The PID the file holds, as the user may have edited it; the failure is the message of `stop`
// ("Failed to read PID file: {}", "Invalid PID in file: {}").
Result<uint32_t, std::string> read_pid_file(const std::filesystem::path& path);

}  // namespace vyn::agent
