// The job commands' handle on the agent database (and, for run-now, a transfer queue of their own).
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "db/database.hpp"
#include "jobs/persistence.hpp"

namespace vyn {

class JobScheduler {
public:
    explicit JobScheduler(Database db) : db_(std::move(db)) {}

    Result<void, std::string> save_job(const ScheduledJob& job) { return store().save_job(job); }
    Result<void, std::string> delete_job(const std::string& id) { return store().delete_job(id); }
    Result<bool, std::string> toggle_job(const std::string& id) { return store().toggle_job(id); }
    Result<std::vector<ScheduledJob>, std::string> list_jobs() { return store().list_jobs(); }

    JobStore store() { return JobStore(db_.connection()); }
    Database& database() { return db_; }

private:
    Database db_;
};

}  // namespace vyn
