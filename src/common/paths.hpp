// Per-user folders of the agent and folder creation with private permissions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace vyn {

// $XDG_CONFIG_HOME when absolute, else $HOME/.config, else the password database's home + /.config.
std::optional<std::filesystem::path> user_config_dir();

// The per-user local-data folder; on Linux the same as the configuration folder, so that
// agent.db and the PID file sit beside config.toml.
std::optional<std::filesystem::path> user_local_dir();

// <per-user configuration folder>/vyn-agent, or ./vyn-agent when none can be determined.
std::filesystem::path agent_config_dir();
// <per-user local folder>/vyn-agent, or ./vyn-agent when none can be determined.
std::filesystem::path agent_local_dir();

// The database file: agent.db in the agent's local folder.
std::filesystem::path agent_db_path();

// Creates a folder and every missing ancestor; new folders get mode 0700. Fails with the OS text.
Result<void, std::string> create_private_dirs(const std::filesystem::path& dir);
// The same, failing with the errno value.
Result<void, int> create_private_dirs_code(const std::filesystem::path& dir);

// The OS error text of errno (or of `err`).
std::string os_error_text(int err);

}  // namespace vyn
