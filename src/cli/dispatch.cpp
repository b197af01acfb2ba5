/*
 * Routes a parsed command line to the handler of its command and returns that handler's result
 * unchanged. The choice rests on which alternative the variant holds, so no command name is
 * compared here. A separate query on the same record tells whether the command is one that moves
 * data.
 */
#include "cli/dispatch.hpp"

#include <fmt/format.h>

#include <iostream>

#include "agent/agent_start.hpp"
#include "agent/stop_command.hpp"
#include "cli/dead_letters.hpp"
#include "cli/jobs_command.hpp"
#include "cli/list_transfers.hpp"
#include "cli/service_command.hpp"
#include "cli/status_configure.hpp"

namespace vyn::cli {
namespace {

// std::visit needs an overload for each alternative of CliCommand, so a command without a handler
// fails to compile.
struct Dispatcher {
    Result<void, app::CommandError> operator()(const CliCommand::Start& c) const {
        // Filled by position: configuration, dashboard URL, daemon flag.
        return agent::run_start({c.config, c.dashboard_url, c.daemon});
    }
    Result<void, app::CommandError> operator()(const CliCommand::Stop& c) const {
        // The seams are left at their default, so this acts on the real lock and process.
        return agent::run_stop(c.pid_file, std::cout);
    }
    Result<void, app::CommandError> operator()(const CliCommand::Status& s) const { return run_status_command(s); }
    Result<void, app::CommandError> operator()(const CliCommand::ListTransfers& c) const {
        return run_list_transfers(c.config, c.limit);
    }
    Result<void, app::CommandError> operator()(const CliCommand::Configure& c) const {
        return run_configure_command(c);
    }
    Result<void, app::CommandError> operator()(const CliCommand::Jobs& jobs) const {
        return run_jobs_command(jobs.command);
    }
    Result<void, app::CommandError> operator()(const CliCommand::DeadLetters& c) const {
        return run_dead_letters(c.config);
    }
    Result<void, app::CommandError> operator()(const CliCommand::Retry& c) const {
        return run_retry(c.transfer_id, c.config);
    }
    Result<void, app::CommandError> operator()(const CliCommand::Service& s) const { return run_service_command(s); }
};

}  // namespace

Result<void, app::CommandError> dispatch(const Cli& cli) {
    return std::visit(Dispatcher{}, cli.command.value);
}

// True for `start` and `jobs run-now` only. `retry` gives false because it just resets a row.
bool moves_data(const Cli& cli) {
    if (std::holds_alternative<CliCommand::Start>(cli.command.value)) return true;
    // get_if yields null for every other command, which the check below relies on before it looks
    // at the inner variant.
    const auto* jobs = std::get_if<CliCommand::Jobs>(&cli.command.value);
    return jobs != nullptr && std::holds_alternative<JobsCommand::RunNow>(jobs->command.value);
}

}  // namespace vyn::cli
