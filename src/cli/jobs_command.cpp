/*
 * Carries one `jobs` subcommand from parsed options to a command result. The configuration is
 * loaded first, then the agent database is opened, and a failure in either returns before a
 * handler runs. The dispatcher then picks the handler by the type held in the command's variant
 * and lends it the configuration, the job store and the output streams. Handlers report errors as
 * plain strings, which are turned into command errors on the way out.
 */
#include "cli/jobs_command.hpp"

#include <iostream>

#include "app/prologue.hpp"
#include "cli/jobs_create.hpp"
#include "cli/jobs_run_now.hpp"
#include "cli/jobs_state_commands.hpp"
#include "common/signals.hpp"

namespace vyn::cli {
namespace {

// The explicit return type matters: with a deduced one the lambda would return a copy, and the
// reference handed back would dangle. The result is valid only as long as `command`.
const OptionalPath& config_of(const JobsCommand& command) {
    return std::visit([](const auto& c) -> const OptionalPath& { return c.config; }, command.value);
}

// The handler has already finished when this is entered, so the flush covers all it wrote to
// std::cout, on failure as well as success.
Result<void, app::CommandError> as_command(Result<void, std::string> r) {
    std::cout.flush();
    if (!r) return Err(app::CommandError::message(r.error()));
    return ok();
}

// One arm per subcommand: a subcommand without one does not compile.
struct JobsDispatcher {
    // Borrowed from run_jobs_command, whose locals outlive the visit; a dispatcher must not be
    // kept beyond it.
    const AgentConfig& config;
    const JobStore& store;
    std::ostream& out;
    std::ostream& err;

    Result<void, app::CommandError> operator()(const JobsCommand::Create& c) const {
        return as_command(run_jobs_create(c, config, store, out, err));
    }
    Result<void, app::CommandError> operator()(const JobsCommand::List& c) const {
        return as_command(run_jobs_list(c.enabled, store, out));
    }
    Result<void, app::CommandError> operator()(const JobsCommand::Delete& c) const {
        return as_command(run_jobs_delete(c.id, store, out));
    }
    Result<void, app::CommandError> operator()(const JobsCommand::Enable& c) const {
        return as_command(run_jobs_enable(c.id, store, out));
    }
    Result<void, app::CommandError> operator()(const JobsCommand::Disable& c) const {
        return as_command(run_jobs_disable(c.id, store, out));
    }
    Result<void, app::CommandError> operator()(const JobsCommand::RunNow& c) const {
        // The command's runs get a queue of their own, never shared with a running agent's transfers.
        TransferQueue queue;
        const ManualJobRunner runner(store, queue);
        // The empty braces keep the default client options, and are spelled out only to reach the
        // stop token behind them.
        return as_command(run_jobs_run_now(c.id, config, runner, out, err, {}, signals::stop_token()));
    }
};

}  // namespace

Result<void, app::CommandError> run_jobs_command(const JobsCommand& command) {
    auto config = app::load_command_config(config_of(command), std::cerr);
    if (!config) return Err(std::move(config).error());
    auto db = app::open_agent_database();
    if (!db) return Err(std::move(db).error());
    // The store works on the connection owned by `db`, so `db` is declared first and destroyed
    // last.
    const JobStore store(db->connection());
    return std::visit(JobsDispatcher{*config, store, std::cout, std::cerr}, command.value);
}

}  // namespace vyn::cli
