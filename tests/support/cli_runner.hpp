// Runs the real vyn-agent-cli binary with a private configuration folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace vyn::test {

// XDG_CONFIG_HOME and HOME point into `home`; NO_COLOR is set. `env` adds or replaces variables.
ProcessOutput run_cli(const std::filesystem::path& home, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {});

// Standard output without the log lines (those that start with a time stamp).
std::string without_log_lines(const std::string& out);

}  // namespace vyn::test
