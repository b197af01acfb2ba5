// `retry`, `dead-letters` and `list-transfers` through the real binary: what reaches each stream, the
// "Error: " line and the exit status, on a private configuration folder.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "support/cli_runner.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

using test::run_cli;
using test::TempDir;
using test::without_log_lines;

// Runs the command-line program in a temporary home that each test makes for itself and compares
// its two output streams and exit status with exact texts. Dead letters are written straight into
// the transfers table, so a test starts from one without any transfer having failed. Program and
// test share nothing but the database file under vyn-agent, so a row has to be committed before
// the run that looks for it.
const std::string kId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// Opening through Database::open rather than a plain connection makes the transfers table exist
// even when no command has run in this home yet. A failed ASSERT here leaves only this helper; the
// calling test goes on.
void insert_dead_letter(const std::filesystem::path& db_path) {
    auto db = Database::open(db_path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->connection()
                    .execute("INSERT INTO transfers (id, source, destination, protocol, status, created_at) VALUES ('" +
                             kId + "', '/a', '/b', 'local', 'dead_letter', '2026-12-17T01:00:00Z')")
                    .ok());
}

TEST(TransfersBinary, RetryReportsThroughTheErrorLine) {
    TempDir home;
    // Not a UUID: nothing printed before the error, the database not even created.
    auto invalid = run_cli(home.path(), {"retry", "-t", "t-1"});
    EXPECT_EQ(invalid.exit_code, 1);
    EXPECT_EQ(invalid.out, "");
    EXPECT_EQ(invalid.err, "Error: \"Invalid transfer ID: invalid character: found `t` at 1\"\n");
    EXPECT_FALSE(std::filesystem::exists(home / "vyn-agent" / "agent.db"));

    // A well-formed id gets as far as the lookup, so the progress line is already on standard
    // output when no row is found.
    auto missing = run_cli(home.path(), {"retry", "--transfer-id", kId});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(without_log_lines(missing.out), "Retrying transfer " + kId + "...\n");
    EXPECT_EQ(missing.err, "Error: Transfer not found: " + kId + "\nError: \"Transfer not found\"\n");

    insert_dead_letter(home / "vyn-agent" / "agent.db");
    auto retried = run_cli(home.path(), {"retry", "-t", kId});
    EXPECT_EQ(retried.exit_code, 0) << retried.err;
    EXPECT_EQ(retried.err, "");
    EXPECT_EQ(without_log_lines(retried.out),
              "Retrying transfer " + kId + "...\nTransfer " + kId +
                  " queued for retry.\nNote: The agent does not run transfers from this table by itself; run the job "
                  "again to send it.\n"
                  "To run immediately, use: vyn-agent-cli jobs run-now --id <job-id>\n");

    auto listed = run_cli(home.path(), {"list-transfers"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    // The three bytes are U+23F3, the hourglass. Status and protocol are matched as neighbouring
    // columns, padding included, so the hit comes from one row.
    EXPECT_NE(without_log_lines(listed.out).find("\xe2\x8f\xb3 queued     local"), std::string::npos) << listed.out;

    auto dead = run_cli(home.path(), {"dead-letters"});
    EXPECT_EQ(dead.exit_code, 0) << dead.err;
    // The expected line is 32 characters long with its newline, so whatever follows it is not
    // compared.
    EXPECT_EQ(without_log_lines(dead.out).substr(0, 32), "No dead letter transfers found.\n");
}

// A running agent holds the write lock for a moment: the lookup is finished before the update, so the
// update waits for the lock instead of failing with "database is locked".
TEST(TransfersBinary, RetryWaitsForABusyDatabase) {
    TempDir home;
    const auto path = home / "vyn-agent" / "agent.db";
    insert_dead_letter(path);
    auto holder = db::Connection::open(path.string());
    ASSERT_TRUE(holder.ok()) << holder.error();
    // IMMEDIATE takes the write lock now and not at the first write, so it is surely held before
    // the program starts.
    ASSERT_TRUE(holder->execute("BEGIN IMMEDIATE").ok());
    ASSERT_TRUE(holder
                    ->execute("INSERT INTO transfers (id, source, destination, protocol, status, created_at) VALUES "
                              "('other', '/c', '/d', 'local', 'queued', '2026-12-17T02:00:00Z')")
                    .ok());
    // Taken before the releasing thread starts, so the measured time covers its whole sleep.
    const auto begin = std::chrono::steady_clock::now();
    // The commit needs a thread of its own because run_cli keeps this one busy until the program
    // has ended.
    std::jthread release([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_TRUE(holder->execute("COMMIT").ok());
    });

    auto retried = run_cli(home.path(), {"retry", "-t", kId});
    const auto waited = std::chrono::steady_clock::now() - begin;
    release.join();
    EXPECT_EQ(retried.exit_code, 0) << retried.err;
    EXPECT_EQ(retried.err, "");
    EXPECT_NE(retried.out.find("Transfer " + kId + " queued for retry.\n"), std::string::npos) << retried.out;
    // The lock is held for at least 1000 ms; the bound of 900 leaves some slack and still rules
    // out a retry that did not wait.
    EXPECT_GE(waited, std::chrono::milliseconds(900));

    auto listed = run_cli(home.path(), {"dead-letters"});
    EXPECT_EQ(without_log_lines(listed.out).substr(0, 32), "No dead letter transfers found.\n");
}

TEST(TransfersBinary, BrokenConfigurationFailsBeforeTheDatabase) {
    TempDir home;
    std::filesystem::create_directories(home / "vyn-agent");
    { std::ofstream(home / "vyn-agent" / "config.toml") << "app_version = \"0.3.0\"\napi_key = \"short\"\n"; }
    for (std::vector<std::string> args :
         {std::vector<std::string>{"list-transfers"}, {"dead-letters"}, {"retry", "-t", kId}}) {
        auto run = run_cli(home.path(), args);
        EXPECT_EQ(run.exit_code, 1) << args[0];
        // A retry that got past the configuration would have printed its progress line, so empty
        // output also shows where it stopped.
        EXPECT_EQ(run.out, "") << args[0];
        // rfind with position 0 matches at the very start or not at all; further problems may be
        // listed after this one.
        EXPECT_EQ(run.err.rfind("Configuration validation failed:\n  - api_key is required", 0), 0u) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(home / "vyn-agent" / "agent.db"));
}

}  // namespace
}  // namespace vyn
