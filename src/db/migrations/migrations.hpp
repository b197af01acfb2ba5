// The schema: additive steps run at every open; there is no schema version number.
#pragma once

#include <string>

#include "common/result.hpp"
#include "db/sqlite.hpp"

namespace vyn::db {

Result<void, std::string> run_migrations(Connection& conn);

// Whether "SELECT server_job_id FROM jobs LIMIT 0" can be prepared.
bool has_server_job_id_column(const Connection& conn);

// The CREATE TABLE statement of a table by name ("transfers", "jobs", "job_runs", "settings",
// "triggers", "trigger_firings").
std::string create_table_sql(const std::string& table);

}  // namespace vyn::db
