// Shared pieces of the jobs create and run-now tests: a store and a runner on a temporary database, the
// options of a local job and the recorded runs as rows.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "jobs/manual_job_runner.hpp"
#include "support/temp_dir.hpp"

namespace vyn::cli::test_jobs {

struct JobRunRow {
    std::string id, job_id, status, started_at;
    std::optional<std::string> completed_at, error_message;
};

inline std::optional<std::string> optional_text(const db::Statement& s, int col) {
    if (s.column_type(col) == db::ColumnType::Null) return std::nullopt;
    return s.column_text(col);
}

inline std::vector<JobRunRow> job_runs(const db::Connection& conn) {
    auto stmt = db::Statement::prepare(conn,
                                       "SELECT id, job_id, status, started_at, completed_at, error_message "
                                       "FROM job_runs ORDER BY started_at");
    EXPECT_TRUE(stmt.ok());
    std::vector<JobRunRow> rows;
    while (true) {
        auto more = stmt->step();
        EXPECT_TRUE(more.ok());
        if (!more.ok() || !*more) break;
        rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                        optional_text(*stmt, 4), optional_text(*stmt, 5)});
    }
    return rows;
}

inline JobsCommand::Create create_args(std::string source, std::string destination, std::string schedule) {
    JobsCommand::Create args;
    args.source = std::move(source);
    args.destination = std::move(destination);
    args.schedule = std::move(schedule);
    args.protocol = "local";
    args.max_retries = 3;
    args.retry_backoff_ms = 1000;
    return args;
}

// A stored local one-shot job from /a to /b.
inline ScheduledJob stored_job(const std::string& id, std::optional<JobHooks> hooks = std::nullopt) {
    ScheduledJob job;
    job.id = id;
    job.name = "n";
    job.schedule = "oneshot";
    job.source = "/a";
    job.destination = "/b";
    job.protocol = "local";
    job.created_at = "2026-12-17T05:00:00+00:00";
    job.hooks = std::move(hooks);
    return job;
}

// A store, a queue and a runner on agent.db in its own temporary folder.
struct JobsFixture {
    vyn::test::TempDir dir;
    Database db;
    TransferQueue queue;
    JobStore store;
    ManualJobRunner runner;

    explicit JobsFixture(JobRunner executor = execute_stored_job, const Clock& clock = real_clock())
        : db(open(dir)), store(db.connection()), runner(store, queue, std::move(executor), clock) {}

    static Database open(const vyn::test::TempDir& dir) {
        auto db = Database::open(dir / "agent.db");
        EXPECT_TRUE(db.ok());
        return std::move(db).value();
    }
};

}  // namespace vyn::cli::test_jobs
