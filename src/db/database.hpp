// The agent database file: opening it (folder, connection settings) and bringing its schema up to date.
#pragma once

#include <filesystem>
#include <string>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "db/sqlite.hpp"

namespace vyn {

class Database {
public:
    // Creates the parent folder, opens the connection and runs every migration step. A busy database
    // is waited for on `clock`.
    static Result<Database, std::string> open(const std::filesystem::path& path, const Clock& clock = real_clock());

    db::Connection& connection() { return conn_; }
    const db::Connection& connection() const { return conn_; }

private:
    explicit Database(db::Connection conn) : conn_(std::move(conn)) {}
    db::Connection conn_;
};

// A plain connection with the same settings and no migrations (the scheduler and the import
// open one per use). The error is the database's own text.
Result<db::Connection, std::string> open_plain_connection(const std::filesystem::path& path,
                                                          const Clock& clock = real_clock());

}  // namespace vyn
