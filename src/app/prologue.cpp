/*
 * Runs the steps a command needs before its own work, and turns each failure into a CommandError
 * the caller can return as it is. Configuration is resolved, loaded and then passed through the
 * validation report; the database step stands apart and needs no loaded configuration.
 */
#include "app/prologue.hpp"

#include "common/paths.hpp"

namespace vyn::app {

Result<AgentConfig, CommandError> print_config_validation(Result<AgentConfig, ConfigError> loaded, std::ostream& err) {
    if (loaded) return std::move(loaded).value();
    const ConfigError& e = loaded.error();
    // Other kinds of failure print nothing here and travel only in the returned error.
    if (auto* v = std::get_if<ConfigError::ValidationErrors>(&e.value)) {
        err << "Configuration validation failed:\n";
        for (auto item : v->errors) err << "  - " << display(item) << "\n";
        if (!v->warnings.empty()) {
            err << "\nWarnings:\n";
            for (auto item : v->warnings) err << "  - " << display(item) << "\n";
        }
        err.flush();
    }
    // The report does not replace the error: a validation failure is still returned, with
    // already_reported left false.
    return Err(CommandError::config(e));
}

Result<AgentConfig, CommandError> load_command_config(const std::optional<std::filesystem::path>& config,
                                                      std::ostream& err) {
    // Without a path, nullopt leaves the choice to resolve_config_path.
    auto path = resolve_config_path(config ? std::optional<std::string>(config->string()) : std::nullopt);
    return print_config_validation(AgentConfig::load(path), err);
}

Result<Database, CommandError> open_agent_database() {
    auto path = agent_db_path();
    // The folder comes first because the database file is opened inside it.
    if (auto r = create_private_dirs_code(path.parent_path()); !r) return Err(CommandError::os(r.error()));
    auto db = Database::open(path);
    if (!db) return Err(CommandError::message(db.error()));
    return std::move(db).value();
}

}  // namespace vyn::app
