// What the commands that read the configuration or the database run first.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>

#include "app/command_error.hpp"
#include "common/result.hpp"
#include "config/agent_config.hpp"
#include "db/database.hpp"

namespace vyn::app {

// Loads the configuration; a file that fails validation prints its report on `err`.
Result<AgentConfig, CommandError> load_command_config(const std::optional<std::filesystem::path>& config,
                                                      std::ostream& err);

// Passes a load result through, printing the validation report of a ValidationErrors failure.
Result<AgentConfig, CommandError> print_config_validation(Result<AgentConfig, ConfigError> loaded, std::ostream& err);

// Creates the folder of agent_db_path and opens (and migrates) the database there.
Result<Database, CommandError> open_agent_database();

}  // namespace vyn::app
