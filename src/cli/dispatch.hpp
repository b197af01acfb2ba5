// Hands the parsed command to its handler.
#pragma once

#include "app/command_error.hpp"
#include "cli/cli.hpp"
#include "common/result.hpp"

namespace vyn::cli {

Result<void, app::CommandError> dispatch(const Cli& cli);

// The agent and the commands that move data take SIGINT and SIGTERM as a stop request (common/signals)
// so that their temporary files are removed; every other command keeps the default actions and ends
// at once.
bool moves_data(const Cli& cli);

}  // namespace vyn::cli
