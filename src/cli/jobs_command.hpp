// The `jobs` command: the common prologue, then one subcommand handler.
#pragma once

#include "cli/cli.hpp"
#include "app/command_error.hpp"
#include "common/result.hpp"

namespace vyn::cli {

Result<void, CommandError> run_jobs_command(const JobsCommand& command);

}  // namespace vyn::cli
