// Hands the parsed command to its handler.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_error.hpp"
#include "common/result.hpp"

namespace vyn::cli {

Result<void, CommandError> dispatch(const Cli& cli);

}  // namespace vyn::cli
