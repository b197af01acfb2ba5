// Tests' way to a connection's raw SQLite handle, for hooks the agent itself never installs
// (an authorizer that makes one query fail while the rest of the database works).
#pragma once

#include <sqlite3.h>

#include "db/sqlite.hpp"

namespace vyn::db {

struct ConnectionTestAccess {
    static sqlite3* handle(Connection& conn) { return conn.db_; }
};

}  // namespace vyn::db
