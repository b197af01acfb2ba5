#include "db/database.hpp"

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "db/migrations/migrations.hpp"

namespace vyn {

Result<Database, std::string> Database::open(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        if (auto r = create_private_dirs(path.parent_path()); !r) {
            return Err("Failed to create database directory: " + r.error());
        }
    }
    log::info("vyn_agent::db", "Opening database connection at {}", debug_quote(path.string()));
    auto conn = db::Connection::open(path.string());
    if (!conn) return Err("Failed to open database connection: " + conn.error());
    if (auto r = db::run_migrations(*conn); !r) return Err("Failed to run migrations: " + r.error());
    return Database(std::move(conn).value());
}

Result<db::Connection, std::string> open_plain_connection(const std::filesystem::path& path) {
    return db::Connection::open(path.string());
}

}  // namespace vyn
