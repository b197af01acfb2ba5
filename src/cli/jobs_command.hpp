// The `jobs` command: the common prologue, then one subcommand handler.
#pragma once

#include "app/command_error.hpp"
#include "cli/cli.hpp"
#include "common/result.hpp"

namespace vyn::cli {

Result<void, app::CommandError> run_jobs_command(const JobsCommand& command);

}  // namespace vyn::cli
