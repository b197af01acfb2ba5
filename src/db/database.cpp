#include "db/database.hpp"

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "db/migrations/migrations.hpp"

namespace vyn {

namespace {

// Write-ahead logging: one sync per commit instead of four, and the running agent's scheduler and a
// command can read while the other writes. The mode stays with the file, so it is switched only
// once; a failed switch (another connection in the way) leaves the rollback journal, which works too.
void use_write_ahead_log(db::Connection& conn) {
    std::string current;
    {
        // Finished before the switch: an unfinished statement would hold a read transaction open.
        auto mode = db::Statement::prepare(conn, "PRAGMA journal_mode");
        if (!mode) return;
        auto row = mode->step();
        if (row && *row) current = mode->column_text(0);
    }
    if (current != "wal") (void)conn.execute("PRAGMA journal_mode = WAL");
}

}  // namespace

Result<Database, std::string> Database::open(const std::filesystem::path& path, const Clock& clock) {
    if (path.has_parent_path()) {
        if (auto r = create_private_dirs(path.parent_path()); !r) {
            return Err("Failed to create database directory: " + r.error());
        }
    }
    log::info("vyn_agent::db", "Opening database connection at {}", debug_quote(path.string()));
    auto conn = db::Connection::open(path.string(), clock);
    if (!conn) return Err("Failed to open database connection: " + conn.error());
    if (auto r = db::run_migrations(*conn); !r) return Err("Failed to run migrations: " + r.error());
    use_write_ahead_log(*conn);
    return Database(std::move(conn).value());
}

Result<db::Connection, std::string> open_plain_connection(const std::filesystem::path& path, const Clock& clock) {
    return db::Connection::open(path.string(), clock);
}

}  // namespace vyn
