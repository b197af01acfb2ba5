// A temporary agent database with rows in its transfers table, for the tests of the code that reads and
// resets them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/database.hpp"
#include "support/temp_dir.hpp"

namespace vyn::test {

struct TransfersFixture {
    TempDir dir;
    Database db = open(dir);

    static Database open(const TempDir& dir) {
        auto db = Database::open(dir / "agent.db");
        EXPECT_TRUE(db.ok());
        return std::move(db).value();
    }
    void exec(const std::string& sql) { ASSERT_TRUE(db.connection().execute(sql).ok()) << sql; }
    // A row with every column set.
    void insert(const std::string& id, const std::string& status, const std::string& created_at) {
        exec(
            "INSERT INTO transfers (id, source, destination, protocol, status, bytes_total, bytes_transferred, "
            "created_at, started_at, completed_at, error_message, checksum, retry_count, encryption_enabled, "
            "max_bandwidth_mbps, checkpoint_offset) VALUES ('" +
            id + "', '/in/a', '/out/a', 'sftp', '" + status + "', 100, 40, '" + created_at +
            "', 's', 'c', 'timed out', 'sum', 5, 1, 7, 40)");
    }
};

}  // namespace vyn::test
