// `status` and `configure`: show and change the configuration file.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/command_error.hpp"
#include "cli/cli.hpp"
#include "common/result.hpp"
#include "config/agent_config.hpp"

namespace vyn::cli {

// The dispatcher's entries: the handlers below on the process's standard streams.
Result<void, app::CommandError> run_status_command(const CliCommand::Status& status);
Result<void, app::CommandError> run_configure_command(const CliCommand::Configure& configure);

Result<void, app::CommandError> run_status(const OptionalPath& config, std::ostream& out, std::ostream& err);

// Applies the given options in order (URL, key, telemetry), validates and saves; nothing is written
// when the loaded file or the result fails validation.
Result<void, app::CommandError> run_configure(const CliCommand::Configure& options, std::ostream& out,
                                              std::ostream& err);

// The text, or "Not configured".
std::string or_not_configured(const std::optional<std::string>& text);

// Like app::print_config_validation, under the header "Current configuration has validation errors:".
Result<AgentConfig, app::CommandError> print_current_config_validation(Result<AgentConfig, ConfigError> loaded,
                                                                       std::ostream& err);

// The first four characters and "..." for a key longer than eight characters, else "...".
std::string mask_api_key(std::string_view key);

}  // namespace vyn::cli
