/*
 * Builds the agent's schema by running a fixed list of SQL steps in order on an open connection,
 * at every start. Tables come first as CREATE TABLE IF NOT EXISTS text assembled from column
 * lists; later columns are added one ALTER at a time, and a column that already exists is
 * accepted. One column is probed for between two groups of steps instead. No transaction is opened
 * here, so a failing step leaves the earlier ones in place, and the next run passes over them
 * again.
 */
#include "db/migrations/migrations.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "common/log.hpp"

namespace vyn::db {
namespace {

constexpr const char* kTarget = "vyn_agent::db::migrations";

using Definitions = std::vector<std::pair<std::string_view, std::string_view>>;  // name, declaration

// Joins the columns, then `extra`, into one list, so the comma logic covers both and a table
// constraint lands after the last column, where SQL requires it. For settings the body is "key
// TEXT PRIMARY KEY," and "value TEXT NOT NULL", each on its own line.
std::string create_statement(std::string_view table, const Definitions& columns, std::string_view extra = {}) {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(table) + " (";
    std::vector<std::string> defs;
    for (const auto& [name, decl] : columns) defs.push_back(std::string(name) + " " + std::string(decl));
    if (!extra.empty()) defs.emplace_back(extra);
    for (size_t i = 0; i < defs.size(); ++i) {
        sql += "\n            " + defs[i];
        // With two definitions only i = 0 gets a comma; SQLite rejects one before the closing
        // parenthesis.
        if (i + 1 < defs.size()) sql += ",";
    }
    sql += "\n        )";
    return sql;
}

// Editing a list like this one changes new databases only, since IF NOT EXISTS skips a table that
// is there; an existing file needs an ALTER step as well. max_bandwidth_mbps and checkpoint_offset
// are absent here and come from steps().
const Definitions kTransfers = {
    {"id", "TEXT PRIMARY KEY"},
    {"source", "TEXT NOT NULL"},
    {"destination", "TEXT NOT NULL"},
    {"protocol", "TEXT NOT NULL"},
    {"status", "TEXT NOT NULL"},
    {"bytes_total", "INTEGER"},
    {"bytes_transferred", "INTEGER"},
    {"created_at", "TEXT NOT NULL"},
    {"started_at", "TEXT"},
    {"completed_at", "TEXT"},
    {"error_message", "TEXT"},
    {"checksum", "TEXT"},
    {"retry_count", "INTEGER NOT NULL DEFAULT 0"},
    {"encryption_enabled", "INTEGER NOT NULL DEFAULT 0"},
};

// encryption_enabled and server_job_id are listed here, so on a new database the ALTER for the
// first meets a duplicate and the probe for the second finds it. Retry, hook, bandwidth,
// credential and exclude columns are added by steps().
const Definitions kJobs = {
    {"id", "TEXT PRIMARY KEY"},
    {"name", "TEXT NOT NULL"},
    {"schedule", "TEXT NOT NULL"},
    {"source", "TEXT NOT NULL"},
    {"destination", "TEXT NOT NULL"},
    {"protocol", "TEXT NOT NULL"},
    {"enabled", "INTEGER NOT NULL DEFAULT 1"},
    {"created_at", "TEXT NOT NULL"},
    {"last_run_at", "TEXT"},
    {"next_run_at", "TEXT"},
    {"encryption_enabled", "INTEGER NOT NULL DEFAULT 0"},
    {"server_job_id", "TEXT"},
};

// The foreign key on job_id is not part of this list; create_table_sql passes it as the extra
// definition.
const Definitions kJobRuns = {
    {"id", "TEXT PRIMARY KEY"},
    {"job_id", "TEXT NOT NULL"},
    {"status", "TEXT NOT NULL"},
    {"started_at", "TEXT NOT NULL"},
    {"completed_at", "TEXT"},
    {"error_message", "TEXT"},
};

const Definitions kSettings = {
    {"key", "TEXT PRIMARY KEY"},
    {"value", "TEXT NOT NULL"},
};

// The credential columns are part of this table from its creation, whereas jobs gains its own
// through ALTER steps.
const Definitions kTriggers = {
    {"id", "TEXT PRIMARY KEY"},
    {"name", "TEXT NOT NULL UNIQUE"},
    {"watch_dir", "TEXT NOT NULL"},
    {"glob_pattern", "TEXT NOT NULL"},
    {"exclude_patterns", "TEXT NOT NULL"},
    {"destination_template", "TEXT NOT NULL"},
    {"debounce_ms", "INTEGER NOT NULL DEFAULT 1000"},
    {"enabled", "INTEGER NOT NULL DEFAULT 1"},
    {"protocol", "TEXT NOT NULL DEFAULT 'local'"},
    {"created_at", "TEXT NOT NULL"},
    {"updated_at", "TEXT NOT NULL"},
    {"server_trigger_id", "TEXT"},
    {"host", "TEXT"},
    {"port", "INTEGER"},
    {"username", "TEXT"},
    {"private_key_path", "TEXT"},
};

// Only trigger_id gets a foreign key. transfer_id is a plain nullable text, so SQLite neither
// checks it against transfers nor clears it when a transfer is deleted.
const Definitions kTriggerFirings = {
    {"id", "TEXT PRIMARY KEY"},
    {"trigger_id", "TEXT NOT NULL"},
    {"file_path", "TEXT NOT NULL"},
    {"destination_path", "TEXT NOT NULL"},
    {"transfer_id", "TEXT"},
    {"fired_at", "TEXT NOT NULL"},
    {"error_message", "TEXT"},
};

// The CREATE statements carry IF NOT EXISTS, so an error from one is real and stops the run.
// SQLite's ADD COLUMN has no such clause, so its duplicate error has to be told apart afterwards.
enum class OnFailure { Stop, IgnoreExistingColumn };

struct Step {
    std::string sql;
    OnFailure on_failure;
    const char* log_line;  // nullptr: nothing logged
};

// Order matters: a table must exist before the ALTER and CREATE INDEX statements that name it.
// run_migrations finds the probe's place by position, so a step inserted into or removed from the
// first group must change kBeforeProbe too; one appended at the end needs no such change.
std::vector<Step> steps() {
    using enum OnFailure;
    return {
        {create_table_sql("transfers"), Stop, "Created transfers table"},
        {create_table_sql("jobs"), Stop, "Created jobs table"},
        {create_table_sql("job_runs"), Stop, "Created job_runs table"},
        {"ALTER TABLE jobs ADD COLUMN max_retries INTEGER NOT NULL DEFAULT 3", IgnoreExistingColumn, nullptr},
        {"ALTER TABLE jobs ADD COLUMN retry_backoff_ms INTEGER NOT NULL DEFAULT 1000", IgnoreExistingColumn,
         "Added retry configuration to jobs table"},
        {"ALTER TABLE jobs ADD COLUMN hooks TEXT", IgnoreExistingColumn, nullptr},
        {"ALTER TABLE transfers ADD COLUMN encryption_enabled INTEGER NOT NULL DEFAULT 0", IgnoreExistingColumn,
         "Added encryption_enabled to transfers table"},
        {"ALTER TABLE jobs ADD COLUMN encryption_enabled INTEGER NOT NULL DEFAULT 0", IgnoreExistingColumn,
         "Added encryption_enabled to jobs table"},
        {"ALTER TABLE transfers ADD COLUMN max_bandwidth_mbps INTEGER NOT NULL DEFAULT 0", IgnoreExistingColumn,
         "Added max_bandwidth_mbps to transfers table"},
        {"ALTER TABLE jobs ADD COLUMN max_bandwidth_mbps INTEGER NOT NULL DEFAULT 0", IgnoreExistingColumn,
         "Added max_bandwidth_mbps to jobs table"},
        {"ALTER TABLE transfers ADD COLUMN checkpoint_offset INTEGER", IgnoreExistingColumn,
         "Added checkpoint_offset to transfers table"},
        {create_table_sql("settings"), Stop, "Created settings table"},
        {"CREATE INDEX IF NOT EXISTS idx_transfers_status ON transfers(status)", Stop,
         "Created index idx_transfers_status"},
        {"CREATE INDEX IF NOT EXISTS idx_transfers_created_at ON transfers(created_at)", Stop,
         "Created index idx_transfers_created_at"},
        {"CREATE INDEX IF NOT EXISTS idx_job_runs_job_id ON job_runs(job_id)", Stop,
         "Created index idx_job_runs_job_id"},
        // Step 16, the server_job_id probe, runs between these two groups.
        {"ALTER TABLE jobs ADD COLUMN host TEXT", IgnoreExistingColumn, nullptr},
        {"ALTER TABLE jobs ADD COLUMN port INTEGER", IgnoreExistingColumn, nullptr},
        {"ALTER TABLE jobs ADD COLUMN username TEXT", IgnoreExistingColumn, nullptr},
        {"ALTER TABLE jobs ADD COLUMN private_key_path TEXT", IgnoreExistingColumn,
         "Added SFTP/FTP credential columns to jobs table"},
        {"ALTER TABLE jobs ADD COLUMN exclude_patterns TEXT", IgnoreExistingColumn,
         "Added exclude_patterns column to jobs table"},
        {create_table_sql("triggers"), Stop, "Created triggers table"},
        {create_table_sql("trigger_firings"), Stop, "Created trigger_firings table"},
        {"CREATE INDEX IF NOT EXISTS idx_trigger_firings_trigger_id ON trigger_firings(trigger_id)", Stop, nullptr},
        {"CREATE INDEX IF NOT EXISTS idx_trigger_firings_fired_at ON trigger_firings(fired_at)", Stop,
         "Created indexes for trigger_firings table"},
    };
}

Result<void, std::string> run_step(Connection& conn, const Step& step) {
    auto r = conn.execute(step.sql);
    // An added column that is already there is the normal case on every open after the first;
    // any other failure (locked, disk full, not a database) must not pass as a migrated schema.
    if (!r && !(step.on_failure == OnFailure::IgnoreExistingColumn &&
                r.error().rfind("duplicate column name", 0) == 0)) {
        return r;
    }
    // Also reached after an accepted duplicate, and a CREATE that finds its object succeeds too,
    // so a line here does not prove that the schema changed.
    if (step.log_line) log::info(kTarget, "{}", step.log_line);
    return ok();
}

}  // namespace

// An unknown name gives an empty string, not an error. The column lists are built during static
// initialization, so this must not be called from another source file's static initializers.
std::string create_table_sql(const std::string& table) {
    if (table == "transfers") return create_statement("transfers", kTransfers);
    if (table == "jobs") return create_statement("jobs", kJobs);
    if (table == "job_runs") {
        // The cascade takes effect only on connections with foreign keys switched on, as
        // Connection::open does.
        return create_statement("job_runs", kJobRuns, "FOREIGN KEY(job_id) REFERENCES jobs(id) ON DELETE CASCADE");
    }
    if (table == "settings") return create_statement("settings", kSettings);
    if (table == "triggers") return create_statement("triggers", kTriggers);
    if (table == "trigger_firings") {
        return create_statement("trigger_firings", kTriggerFirings,
                                "FOREIGN KEY(trigger_id) REFERENCES triggers(id) ON DELETE CASCADE");
    }
    return {};
}

// Preparing resolves column names, so a missing column fails here without any row being read.
// Every other prepare failure also reads as false.
bool has_server_job_id_column(const Connection& conn) {
    return Statement::prepare(conn, "SELECT server_job_id FROM jobs LIMIT 0").ok();
}

Result<void, std::string> run_migrations(Connection& conn) {
    log::info(kTarget, "Running database migrations");
    auto all = steps();
    // The number of steps up to and including idx_job_runs_job_id. The probe runs when i is 15,
    // just before the host column is added.
    constexpr size_t kBeforeProbe = 15;
    for (size_t i = 0; i < all.size(); ++i) {
        if (i == kBeforeProbe && !has_server_job_id_column(conn)) {
            // Runs outside run_step, so any error ends the migration, a duplicate column included.
            if (auto r = conn.execute("ALTER TABLE jobs ADD COLUMN server_job_id TEXT"); !r) return r;
            log::info(kTarget, "Added server_job_id column to jobs table");
        }
        if (auto r = run_step(conn, all[i]); !r) return r;
    }
    log::info(kTarget, "Database migrations completed successfully");
    return ok();
}

}  // namespace vyn::db
