// Opening the agent database: folders, schema, migration log lines, upgrades and failures.
#include "db/database.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "db/migrations/migrations.hpp"
#include "jobs/persistence.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

using test::LogCapture;
using test::TempDir;

// Each test opens a database file in its own temporary folder and checks the schema, the log or
// the error that results. This list is what an open logs, in order, and it is the same for a new
// file and for one already up to date: the lines name the steps passed, not changes made. The
// server_job_id line is absent because it appears only when an older jobs table really gains that
// column. Tests that need an older or odd schema write it over a bare connection first, and close
// that before the real open.
const std::vector<std::string> kMigrationLines = {
    "Running database migrations",
    "Created transfers table",
    "Created jobs table",
    "Created job_runs table",
    "Added retry configuration to jobs table",
    "Added encryption_enabled to transfers table",
    "Added encryption_enabled to jobs table",
    "Added max_bandwidth_mbps to transfers table",
    "Added max_bandwidth_mbps to jobs table",
    "Added checkpoint_offset to transfers table",
    "Created settings table",
    "Created index idx_transfers_status",
    "Created index idx_transfers_created_at",
    "Created index idx_job_runs_job_id",
    "Added SFTP/FTP credential columns to jobs table",
    "Added exclude_patterns column to jobs table",
    "Created triggers table",
    "Created trigger_firings table",
    "Created indexes for trigger_firings table",
    "Database migrations completed successfully",
};

// Names come in table order, by cid. The table name is pasted into the SQL text, so pass only
// fixed names.
std::vector<std::string> column_names(db::Connection& conn, const std::string& table) {
    auto stmt = db::Statement::prepare(conn, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
    std::vector<std::string> names;
    while (*stmt->step()) names.push_back(stmt->column_text(0));
    return names;
}

// Gives one "type name sql" entry per schema object, sorted by name so that two dumps can be
// compared as text. SQLite keeps a null sql for the indexes it makes itself, such as the one
// behind a TEXT primary key, hence the ifnull.
std::string schema_dump(db::Connection& conn) {
    auto stmt = db::Statement::prepare(conn, "SELECT type, name, ifnull(sql, '') FROM sqlite_master ORDER BY name");
    std::string out;
    while (*stmt->step()) out += stmt->column_text(0) + " " + stmt->column_text(1) + " " + stmt->column_text(2) + "\n";
    return out;
}

TEST(Database, FreshOpenCreatesSchemaAndLogsEachStep) {
    TempDir dir;
    // Neither a nor a/b exists yet, so the open has to create both folders.
    auto path = dir / "a/b/agent.db";
    LogCapture capture("info");
    auto db = Database::open(path);
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(capture.messages("vyn_agent::db"),
              std::vector<std::string>{"Opening database connection at " + debug_quote(path.string())});
    // Comparing whole lists also catches a missing, extra or reordered line.
    EXPECT_EQ(capture.messages("vyn_agent::db::migrations"), kMigrationLines);

    auto& conn = db->connection();
    // Column order is part of the check: a column added anywhere but in its expected place fails
    // here.
    EXPECT_EQ(column_names(conn, "jobs"),
              (std::vector<std::string>{"id", "name", "schedule", "source", "destination", "protocol", "enabled",
                                        "created_at", "last_run_at", "next_run_at", "encryption_enabled",
                                        "server_job_id", "max_retries", "retry_backoff_ms", "hooks",
                                        "max_bandwidth_mbps", "host", "port", "username", "private_key_path",
                                        "exclude_patterns"}));
    EXPECT_EQ(column_names(conn, "transfers"),
              (std::vector<std::string>{"id", "source", "destination", "protocol", "status", "bytes_total",
                                        "bytes_transferred", "created_at", "started_at", "completed_at",
                                        "error_message", "checksum", "retry_count", "encryption_enabled",
                                        "max_bandwidth_mbps", "checkpoint_offset"}));
    std::string dump = schema_dump(conn);
    // The space after each name marks its end, so "table jobs " cannot be satisfied by a longer
    // name that starts with jobs.
    for (const char* name : {"table jobs ", "table job_runs ", "table transfers ", "table settings ",
                             "table triggers ", "table trigger_firings ", "index idx_transfers_status ",
                             "index idx_transfers_created_at ", "index idx_job_runs_job_id ",
                             "index idx_trigger_firings_trigger_id ", "index idx_trigger_firings_fired_at "}) {
        EXPECT_NE(dump.find(name), std::string::npos) << name;
    }
    // SQLite stores the CREATE text as written after the table name, so line breaks and
    // indentation count here, and reformatting the statement in the migration breaks this check.
    EXPECT_NE(dump.find("CREATE TABLE job_runs (\n            id TEXT PRIMARY KEY,\n            job_id TEXT NOT "
                        "NULL,\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("FOREIGN KEY(job_id) REFERENCES jobs(id) ON DELETE CASCADE\n        )"), std::string::npos);

    // Opening again changes nothing and logs the same lines.
    db = Err(std::string("closed"));
    LogCapture again("info");
    // The assignment above let go of the first database, so this open starts from the file alone.
    auto reopened = Database::open(path);
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    EXPECT_EQ(again.messages("vyn_agent::db::migrations"), kMigrationLines);
    EXPECT_EQ(schema_dump(reopened->connection()), dump);

    // The file keeps write-ahead logging for every later connection.
    auto plain = open_plain_connection(path);
    auto mode = db::Statement::prepare(*plain, "PRAGMA journal_mode");
    ASSERT_TRUE(*mode->step());
    EXPECT_EQ(mode->column_text(0), "wal");
}

TEST(Database, OldSchemaGainsItsColumns) {
    TempDir dir;
    auto path = dir / "agent.db";
    {
        // A bare connection runs no migrations, so the file holds just the old table created
        // below; it closes with the block, before the upgrade.
        auto conn = db::Connection::open(path.string());
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn->execute("CREATE TABLE jobs (id TEXT PRIMARY KEY, name TEXT NOT NULL, schedule TEXT NOT NULL, "
                                  "source TEXT NOT NULL, destination TEXT NOT NULL, protocol TEXT NOT NULL, "
                                  "enabled INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL, last_run_at TEXT, "
                                  "next_run_at TEXT)")
                        .ok());
        // Leaves enabled to its default and has no value for the columns still to come.
        ASSERT_TRUE(conn->execute("INSERT INTO jobs (id, name, schedule, source, destination, protocol, created_at) "
                                  "VALUES ('old', 'n', '0 * * * * *', '/s', '/d', 'local', '2026-01-01T00:00:00+00:00')")
                        .ok());
    }
    {
        LogCapture capture("info");
        auto db = Database::open(path);
        ASSERT_TRUE(db.ok()) << db.error();
        EXPECT_TRUE(capture.contains("Added server_job_id column to jobs table"));
        auto job = JobStore(db->connection()).get_job("old");
        ASSERT_TRUE(job.ok());
        ASSERT_TRUE(job->has_value());
        // The row was written before these columns existed, so the values are the defaults an old
        // job ends up with: 3 retries, 1000 ms backoff, no encryption and a bandwidth of 0.
        EXPECT_EQ((*job)->max_retries, 3);
        EXPECT_EQ((*job)->retry_backoff_ms, 1000u);
        EXPECT_FALSE((*job)->encryption_enabled);
        EXPECT_EQ((*job)->max_bandwidth_mbps, 0u);
    }
    LogCapture later("info");
    ASSERT_TRUE(Database::open(path).ok());
    // The column is there by now, so a second open must not report adding it again.
    EXPECT_FALSE(later.contains("Added server_job_id column"));
}

TEST(Database, OpenFailures) {
    TempDir dir;
    // SQLite does not read the header when it opens a file, so 4096 bytes of x pass the open and
    // fail at the first statement, within the migrations.
    test::write_file(dir / "not-a-db", std::string(4096, 'x'));
    auto notdb = Database::open(dir / "not-a-db");
    ASSERT_FALSE(notdb.ok());
    EXPECT_EQ(notdb.error(), "Failed to run migrations: file is not a database");

    // A folder already fails at the connection, one stage earlier than the file above, and so has
    // a different prefix.
    auto folder = Database::open(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().rfind("Failed to open database connection: ", 0), 0u) << folder.error();

    test::write_file(dir / "plain-file", "x");
    // The parent of this path is a regular file, so creating the folder fails before SQLite is
    // reached.
    auto under_file = Database::open(dir / "plain-file/agent.db");
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.error(), "Failed to create database directory: Not a directory");
}

TEST(Database, AddColumnFailureOtherThanExistingColumnFailsTheOpen) {
    // A jobs view cannot gain columns: that failure must not be taken for "already there".
    TempDir dir;
    auto path = dir / "agent.db";
    {
        auto conn = db::Connection::open(path.string());
        // The view occupies the name jobs, so the migrations meet it where they expect a table,
        // and adding a column to it fails.
        ASSERT_TRUE(conn->execute("CREATE VIEW jobs AS SELECT 1 AS server_job_id").ok());
    }
    auto db = Database::open(path);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error(), "Failed to run migrations: Cannot add a column to a view");
}

TEST(Database, PlainConnectionsEnforceForeignKeys) {
    TempDir dir;
    auto path = dir / "agent.db";
    // The database is closed again at once; what stays is a file with the full schema.
    ASSERT_TRUE(Database::open(path).ok());
    auto conn = open_plain_connection(path);
    ASSERT_TRUE(conn.ok());
    // SQLite keeps this setting per connection and not in the file, unlike the journal mode, so
    // the plain open has to switch it on each time.
    auto fk = db::Statement::prepare(*conn, "PRAGMA foreign_keys");
    ASSERT_TRUE(*fk->step());
    EXPECT_EQ(fk->column_int64(0), 1);
    // No job has the id nope, so the row breaks the reference to jobs; without enforcement it
    // would be stored as an orphan.
    auto orphan = conn->execute("INSERT INTO job_runs (id, job_id, status, started_at) VALUES ('r', 'nope', 'failed', 't')");
    ASSERT_FALSE(orphan.ok());
    EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace vyn
