// A job's stored exclusion list: the column's text, as another version of the agent may have left it,
// read through the job store; a list that reads, saved again, reads back equal.
#include "db/database.hpp"
#include "fuzz_support.hpp"
#include "jobs/persistence.hpp"

namespace {

// The database opens on the first call and then lives as long as the process, so the returned
// connection stays valid and rows written for one input are still there for the next.
const vyn::db::Connection& database() {
    static vyn::Database db = [] {
        auto opened = vyn::Database::open(":memory:");
        vyn::fuzz::require(opened.ok(), "the in-memory database opens");
        return std::move(opened).value();
    }();
    return db.connection();
}

vyn::ScheduledJob job_with(std::optional<std::vector<std::string>> patterns) {
    vyn::ScheduledJob job;
    job.id = "fuzz";
    job.name = "fuzz";
    job.schedule = "0 * * * *";
    job.source = "/in";
    job.destination = "/out";
    job.protocol = "local";
    job.created_at = "2026-12-17T00:00:00+00:00";
    job.exclude_patterns = std::move(patterns);
    return job;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vyn::fuzz::silence_logs();
    const auto& conn = database();
    const vyn::JobStore store(conn);
    (void)store.delete_job("fuzz");
    // The row has to exist before the UPDATE below: an UPDATE that matches no row still succeeds,
    // and the input would never reach the column.
    vyn::fuzz::require(store.save_job(job_with(std::nullopt)).ok(), "a job saves");
    {
        // Writing the column directly gets the raw bytes in without passing through save_job().
        auto update = vyn::db::Statement::prepare(conn, "UPDATE jobs SET exclude_patterns = ?1 WHERE id = 'fuzz'");
        vyn::fuzz::require(update.ok(), "the update prepares");
        vyn::fuzz::require(update->bind(1, std::string(vyn::fuzz::as_text(data, size))).ok(), "the text binds");
        vyn::fuzz::require(update->step().ok(), "the update runs");
    }
    const auto read = store.get_job("fuzz");
    // Whatever the column holds, the job itself must still read; only its list may be missing,
    // which ends the run below.
    vyn::fuzz::require(read && read.value().has_value(), "the job reads back");
    const auto patterns = read.value()->exclude_patterns;
    if (!patterns) return 0;

    // With the row gone, the second read can only see what save_job() wrote, not the input's own
    // text.
    vyn::fuzz::require(store.delete_job("fuzz").ok(), "the job deletes");
    vyn::fuzz::require(store.save_job(job_with(patterns)).ok(), "the job saves with the list");
    const auto again = store.get_job("fuzz");
    vyn::fuzz::require(again && again.value().has_value() && again.value()->exclude_patterns == patterns,
                       "a saved exclusion list reads back equal");
    return 0;
}
