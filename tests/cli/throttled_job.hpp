// A stored local job whose copy is still running seconds after it starts, for the tests that stop a
// running `jobs run-now` with a signal.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "jobs/persistence.hpp"
#include "support/cli_runner.hpp"
#include "support/temp_dir.hpp"

namespace vyn::test {

inline std::string random_bytes(size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Sets one column of the job's row: the grammar has no option for the bandwidth limit or the hooks.
inline void set_column(const TempDir& home, const std::string& column, const std::string& id,
                       const std::string& value) {
    auto conn = open_plain_connection(home / "vyn-agent/agent.db");
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto stmt = db::Statement::prepare(*conn, "UPDATE jobs SET " + column + " = ?1 WHERE id = ?2");
    ASSERT_TRUE(stmt.ok()) << stmt.error();
    ASSERT_TRUE(stmt->bind_all(value, id).ok());
    ASSERT_TRUE(stmt->step().ok());
}

// A stored local job from home/in/data.bin to home/out/data.bin: a few MB that cannot be packed small,
// sent at 1 MB/s, so the copy is still running seconds later. Its id, or "" when it could not be made.
inline std::string throttled_job(const TempDir& home, const std::optional<JobHooks>& hooks = std::nullopt) {
    std::filesystem::create_directories(home / "in");
    std::filesystem::create_directories(home / "out");
    write_file(home / "in/data.bin", random_bytes(3 << 20));
    auto created = run_cli(home.path(), {"jobs", "create", "-s", (home / "in/data.bin").string(), "-d",
                                         (home / "out/data.bin").string(), "--schedule", "oneshot"});
    EXPECT_EQ(created.exit_code, 0) << created.err;
    const std::string marker = " created with ID: ";
    const auto at = created.out.find(marker);
    if (at == std::string::npos) return "";
    const std::string id = created.out.substr(at + marker.size(), 36);
    set_column(home, "max_bandwidth_mbps", id, "1");
    if (hooks) set_column(home, "hooks", id, hooks_to_json(*hooks));
    return id;
}

}  // namespace vyn::test
