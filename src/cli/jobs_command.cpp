#include "cli/jobs_command.hpp"

#include <iostream>

#include "app/prologue.hpp"
#include "cli/jobs_create.hpp"
#include "cli/jobs_run_now.hpp"
#include "cli/jobs_state_commands.hpp"
#include "common/signals.hpp"

namespace vyn::cli {
namespace {

const OptionalPath& config_of(const JobsCommand& command) {
    return std::visit([](const auto& c) -> const OptionalPath& { return c.config; }, command.value);
}

Result<void, app::CommandError> as_command(Result<void, std::string> r) {
    std::cout.flush();
    if (!r) return Err(app::CommandError::message(r.error()));
    return ok();
}

}  // namespace

Result<void, app::CommandError> run_jobs_command(const JobsCommand& command) {
    auto config = app::load_command_config(config_of(command), std::cerr);
    if (!config) return Err(std::move(config).error());
    auto db = app::open_agent_database();
    if (!db) return Err(std::move(db).error());
    const JobStore store(db->connection());

    auto& out = std::cout;
    auto& err = std::cerr;
    if (auto* create = std::get_if<JobsCommand::Create>(&command.value)) {
        return as_command(run_jobs_create(*create, *config, store, out, err));
    }
    if (auto* list = std::get_if<JobsCommand::List>(&command.value)) {
        return as_command(run_jobs_list(list->enabled, store, out));
    }
    if (auto* del = std::get_if<JobsCommand::Delete>(&command.value)) {
        return as_command(run_jobs_delete(del->id, store, out));
    }
    if (auto* enable = std::get_if<JobsCommand::Enable>(&command.value)) {
        return as_command(run_jobs_enable(enable->id, store, out));
    }
    if (auto* disable = std::get_if<JobsCommand::Disable>(&command.value)) {
        return as_command(run_jobs_disable(disable->id, store, out));
    }
    const auto& run_now = std::get<JobsCommand::RunNow>(command.value);
    // The command's runs get a queue of their own, never shared with a running agent's transfers.
    TransferQueue queue;
    const ManualJobRunner runner(store, queue);
    return as_command(run_jobs_run_now(run_now.id, *config, runner, out, err, {}, signals::stop_token()));
}

}  // namespace vyn::cli
