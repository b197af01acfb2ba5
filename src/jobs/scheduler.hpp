// The job commands' handle on the agent database and on a transfer queue of their own, which only
// run_job_now uses: a command's runs never share a queue with a running agent's transfers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "core/queue.hpp"
#include "db/database.hpp"
#include "jobs/persistence.hpp"

namespace vyn {

// Runs one job with the given hooks on the given queue until done or stopped: the transfer id, or the
// failure text.
using JobExecutor = std::function<Result<std::string, std::string>(const ScheduledJob&, const std::optional<JobHooks>&,
                                                                   TransferQueue&, std::stop_token)>;

class JobScheduler {
public:
    // An empty executor means the agent's job executor.
    explicit JobScheduler(Database db, std::shared_ptr<TransferQueue> queue = std::make_shared<TransferQueue>(),
                          JobExecutor executor = {});

    Result<void, std::string> save_job(const ScheduledJob& job) { return store().save_job(job); }
    Result<void, std::string> delete_job(const std::string& id) { return store().delete_job(id); }
    Result<bool, std::string> toggle_job(const std::string& id) { return store().toggle_job(id); }
    Result<std::vector<ScheduledJob>, std::string> list_jobs() { return store().list_jobs(); }

    // Runs the stored job at once, with its hooks, and records the run in job_runs: the run's id, or the
    // store's or the executor's failure text ("Job {} not found" when no job has the id). A stop
    // request cancels the execution, which is then recorded failed with "Transfer cancelled".
    Result<std::string, std::string> run_job_now(const std::string& job_id, std::stop_token stop = {});

    JobStore store() { return JobStore(db_.connection()); }
    Database& database() { return db_; }
    const std::shared_ptr<TransferQueue>& queue() const { return queue_; }

private:
    std::shared_ptr<TransferQueue> queue_;
    Database db_;
    JobExecutor executor_;
};

}  // namespace vyn
