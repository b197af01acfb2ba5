/*
 * Maps jobs and their runs to database rows and back. Every job read uses one shared column list
 * and one row mapper, which depend on each other by position, while writes bind their values in
 * the order of their own placeholders. Hooks and exclude patterns travel as JSON text inside a
 * single column. Each operation prepares, binds and steps its own statement on the store's
 * connection, and a failure comes back as text with a lead-in naming the operation.
 */
#include "jobs/persistence.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "common/json_text.hpp"

namespace vyn {
namespace {

using json = nlohmann::json;

// The position of a name here is the column index job_from_row reads, from 0 for id to 20 for
// exclude_patterns, so a column added or moved must change in both places. The trailing blanks
// separate the list from the FROM that callers append.
constexpr const char* kJobColumns =
    "SELECT id, name, schedule, source, destination, protocol, enabled, created_at, last_run_at, next_run_at, "
    "max_retries, retry_backoff_ms, encryption_enabled, max_bandwidth_mbps, hooks, server_job_id, host, port, "
    "username, private_key_path, exclude_patterns\n                 ";

// For columns where a wrong type is tolerated: a number or blob reads as none and the row is kept,
// unlike text_or_null below, which rejects it.
std::optional<std::string> optional_text_or_none(const db::Statement& s, int col) {
    if (s.column_type(col) != db::ColumnType::Text) return std::nullopt;
    return s.column_text(col);
}

// The row rules: required columns must have their type, optional ones fall back to none.
std::optional<ScheduledJob> job_from_row(const db::Statement& s) {
    ScheduledJob job;
    // Column 6, enabled, is missing from this list because it is an integer, checked further down.
    for (int col : {0, 1, 2, 3, 4, 5, 7}) {
        if (s.column_type(col) != db::ColumnType::Text) return std::nullopt;
    }
    // The range is tested before narrowing, so a stored 2147483648 yields none and rejects the row
    // instead of turning into a negative number.
    auto i32 = [&](int col) -> std::optional<int32_t> {
        if (s.column_type(col) != db::ColumnType::Integer) return std::nullopt;
        int64_t v = s.column_int64(col);
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
        return static_cast<int32_t>(v);
    };
    // Returns whether the column is acceptable, not whether it held a value: NULL returns true and
    // leaves the field empty, and only a type other than text or NULL returns false.
    auto text_or_null = [&](int col, std::optional<std::string>& out) {
        auto type = s.column_type(col);
        if (type == db::ColumnType::Null) return true;
        if (type != db::ColumnType::Text) return false;
        out = s.column_text(col);
        return true;
    };

    job.id = s.column_text(0);
    job.name = s.column_text(1);
    job.schedule = s.column_text(2);
    job.source = s.column_text(3);
    job.destination = s.column_text(4);
    job.protocol = s.column_text(5);
    auto enabled = i32(6);
    if (!enabled) return std::nullopt;
    job.enabled = *enabled != 0;
    job.created_at = s.column_text(7);
    if (!text_or_null(8, job.last_run_at) || !text_or_null(9, job.next_run_at)) return std::nullopt;
    auto retries = i32(10);
    if (!retries) return std::nullopt;
    job.max_retries = *retries;
    if (s.column_type(11) != db::ColumnType::Integer) return std::nullopt;
    // Undoes the signed cast in save_job. The column holds 64-bit signed integers, so 2^64-1 is
    // stored as -1 and this cast brings back the same value.
    job.retry_backoff_ms = static_cast<uint64_t>(s.column_int64(11));
    auto encryption = i32(12);
    if (!encryption) return std::nullopt;
    job.encryption_enabled = *encryption != 0;
    if (s.column_type(13) != db::ColumnType::Integer) return std::nullopt;
    int64_t bandwidth = s.column_int64(13);
    // An out-of-range limit rejects the whole row: 4294967295 is accepted, 4294967296 and -1 are
    // not.
    if (bandwidth < 0 || bandwidth > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    job.max_bandwidth_mbps = static_cast<uint32_t>(bandwidth);

    // Text that hooks_from_json cannot accept leaves the job without hooks; the row itself still
    // loads.
    if (s.column_type(14) == db::ColumnType::Text) job.hooks = hooks_from_json(s.column_text(14));
    job.server_job_id = optional_text_or_none(s, 15);
    job.host = optional_text_or_none(s, 16);
    if (s.column_type(17) == db::ColumnType::Integer) {
        int64_t port = s.column_int64(17);
        // A port outside the range, such as 65536, is dropped and the job loads without one.
        // Checking first keeps the cast from wrapping 65536 to 0.
        if (port >= 0 && port <= 65535) job.port = static_cast<uint16_t>(port);
    }
    job.username = optional_text_or_none(s, 18);
    job.private_key_path = optional_text_or_none(s, 19);
    if (s.column_type(20) == db::ColumnType::Text) {
        auto parsed = parse_json(s.column_text(20));
        if (parsed && parsed->is_array()) {
            std::vector<std::string> patterns;
            // The list is taken whole or not at all: ["*.tmp", 5] gives no patterns, not just the
            // first. An empty array gives a present but empty list, which stays distinct from
            // none.
            bool all_text = true;
            for (const auto& p : *parsed) {
                if (!p.is_string()) {
                    all_text = false;
                    break;
                }
                patterns.push_back(p.get<std::string>());
            }
            if (all_text) job.exclude_patterns = std::move(patterns);
        }
    }
    job.password.reset();
    // Both creators set "none"; a stored job must not start packing its files once read back.
    job.compression = "none";
    job.compression_level.reset();
    return std::optional<ScheduledJob>(std::move(job));
}

// Read before a listing to size its vector once: grown row by row, it moved every job several times over and
// faulted in fresh memory each time, about a third of a scheduler poll's listing. A failure here is the one the
// listing's own query would meet on the same table (locked, unreadable).
Result<size_t, std::string> count_jobs(const db::Connection& conn) {
    auto stmt = db::Statement::prepare(conn, "SELECT count(*) FROM jobs");
    if (!stmt) return Err(stmt.error());
    auto row = stmt->step();
    if (!row) return Err(row.error());
    // A negative count is treated as zero because the cast to size_t would make it an enormous
    // reservation.
    if (!*row || stmt->column_int64(0) < 0) return Ok(size_t{0});
    return Ok(static_cast<size_t>(stmt->column_int64(0)));
}

std::string dump(const json& j) {
    // Compact output on one line with non-ASCII characters left as they are. The replace handler
    // matters: by default the library throws on invalid UTF-8, while here the bad bytes become
    // U+FFFD.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// All three keys are written even when a hook is unset. With only a pre-transfer command "x" the
// text is {"on_failure":null,"post_transfer":null,"pre_transfer":"x"}, since the library sorts
// object keys.
std::string hooks_to_json(const JobHooks& hooks) {
    auto value = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    json j = json::object();
    j["pre_transfer"] = value(hooks.pre_transfer);
    j["post_transfer"] = value(hooks.post_transfer);
    j["on_failure"] = value(hooks.on_failure);
    return dump(j);
}

// Accepts two shapes: an object with named hooks, as hooks_to_json writes it, or an array of
// exactly three entries in the order pre, post, failure. Anything else gives none.
std::optional<JobHooks> hooks_from_json(const std::string& text) {
    static const std::set<std::string> kFields = {"pre_transfer", "post_transfer", "on_failure"};
    std::set<std::string> seen;
    // Repeats have to be caught while parsing, because the finished object holds one value per key
    // and no longer shows them. Depth 1 limits the check to the outermost object's keys, and
    // unknown keys may repeat.
    auto read = parse_json(text, [&](int depth, json::parse_event_t event, const json& value) {
        std::optional<std::string> stop;
        if (depth == 1 && event == json::parse_event_t::key && value.is_string()) {
            auto key = value.get<std::string>();
            if (kFields.count(key) && !seen.insert(key).second) stop = "repeated key";
        }
        return stop;
    });
    if (!read) return std::nullopt;
    const json& parsed = *read;

    // Null is a valid way to say no command and leaves the field empty. A value that is neither
    // null nor a string returns false, which discards all the hooks, not just that one.
    auto command = [](const json& v, std::optional<std::string>& out) {
        if (v.is_null()) return true;
        if (!v.is_string()) return false;
        out = v.get<std::string>();
        return true;
    };
    JobHooks hooks;
    if (parsed.is_object()) {
        std::optional<std::string>* fields[] = {&hooks.pre_transfer, &hooks.post_transfer, &hooks.on_failure};
        const char* names[] = {"pre_transfer", "post_transfer", "on_failure"};
        for (int i = 0; i < 3; ++i) {
            auto it = parsed.find(names[i]);
            // A missing key counts the same as null, and unknown keys are ignored, so {} gives
            // hooks with no commands set rather than none.
            if (it != parsed.end() && !command(*it, *fields[i])) return std::nullopt;
        }
        return hooks;
    }
    if (parsed.is_array() && parsed.size() == 3) {
        if (!command(parsed[0], hooks.pre_transfer) || !command(parsed[1], hooks.post_transfer) ||
            !command(parsed[2], hooks.on_failure)) {
            return std::nullopt;
        }
        return hooks;
    }
    return std::nullopt;
}

// Inserts a new row and never updates one. Password, compression and compression level have no
// column here, so they are lost once the job is read back.
Result<void, std::string> JobStore::save_job(const ScheduledJob& job) const {
    static const std::string kSql =
        "INSERT INTO jobs (id, name, schedule, source, destination, protocol, enabled, created_at, last_run_at, "
        "next_run_at, max_retries, retry_backoff_ms, encryption_enabled, max_bandwidth_mbps, hooks, server_job_id, "
        "host, port, username, private_key_path, exclude_patterns)\n                 "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)";
    auto stmt = db::Statement::prepare(conn_, kSql);
    if (!stmt) return Err("Failed to save job: " + stmt.error());
    auto& s = *stmt;
    // The arguments must follow the column order of the INSERT, one for each of its 21
    // placeholders. Flags go in as 0 or 1, and a back-off above the signed range is stored as a
    // negative number that job_from_row converts back.
    auto bound = s.bind_all(
        job.id, job.name, job.schedule, job.source, job.destination, job.protocol, int64_t{job.enabled ? 1 : 0},
        job.created_at, job.last_run_at, job.next_run_at, int64_t{job.max_retries},
        static_cast<int64_t>(job.retry_backoff_ms), int64_t{job.encryption_enabled ? 1 : 0},
        int64_t{job.max_bandwidth_mbps},
        job.hooks ? std::optional<std::string>(hooks_to_json(*job.hooks)) : std::nullopt, job.server_job_id, job.host,
        job.port ? std::optional<int64_t>(*job.port) : std::nullopt, job.username, job.private_key_path,
        job.exclude_patterns ? std::optional<std::string>(dump(json(*job.exclude_patterns))) : std::nullopt);
    if (!bound) return Err("Failed to save job: " + bound.error());
    if (auto r = s.step(); !r) return Err("Failed to save job: " + r.error());
    return ok();
}

Result<std::optional<ScheduledJob>, std::string> JobStore::get_job(const std::string& id) const {
    auto stmt = db::Statement::prepare(conn_, std::string(kJobColumns) + "FROM jobs WHERE id = ?1");
    if (!stmt) return Err("Failed to prepare query: " + stmt.error());
    if (auto bound = stmt->bind(1, id); !bound) return Err("Failed to prepare query: " + bound.error());
    auto row = stmt->step();
    if (!row || !*row) return Ok(std::optional<ScheduledJob>());
    // A row the mapper rejects gives an empty optional, so run_now and toggle_job report that job
    // as not found, while list_jobs turns the same row into an error.
    return Ok(job_from_row(*stmt));
}

Result<std::vector<ScheduledJob>, std::string> JobStore::list_jobs() const {
    // created_at is text, so newest first holds as long as the stored stamps sort as text in time
    // order.
    auto stmt = db::Statement::prepare(conn_, std::string(kJobColumns) + "FROM jobs ORDER BY created_at DESC");
    if (!stmt) return Err("Failed to prepare query: " + stmt.error());
    // Stepping through the rows is collecting them, the first step included: a database error on
    // the way, or in the count that sizes the list, is "Failed to collect jobs".
    auto count = count_jobs(conn_);
    if (!count) return Err("Failed to collect jobs: " + count.error());
    std::vector<ScheduledJob> jobs;
    // The count is only a size hint: the loop runs until the query has no more rows, so a
    // different number of rows is still read correctly.
    jobs.reserve(*count);
    for (;;) {
        auto row = stmt->step();
        if (!row) return Err("Failed to collect jobs: " + row.error());
        if (!*row) break;
        auto job = job_from_row(*stmt);
        // One malformed row fails the whole listing instead of being skipped, so a caller never
        // gets a partial list that looks complete.
        if (!job) return Err(std::string("Failed to collect jobs: invalid column type in row of jobs"));
        jobs.push_back(std::move(*job));
    }
    return Ok(std::move(jobs));
}

// An id that matches no row is still a success, since the DELETE then simply removes nothing. The
// statement names only the jobs table, not job_runs.
Result<void, std::string> JobStore::delete_job(const std::string& id) const {
    auto stmt = db::Statement::prepare(conn_, "DELETE FROM jobs WHERE id = ?1");
    if (!stmt) return Err("Failed to delete job: " + stmt.error());
    if (auto bound = stmt->bind(1, id); !bound) return Err("Failed to delete job: " + bound.error());
    if (auto r = stmt->step(); !r) return Err("Failed to delete job: " + r.error());
    return ok();
}

// Returns the new state, so toggling an enabled job gives false. The job is read first, both to
// learn the current flag and to report an unknown id, which the UPDATE alone would pass over
// silently.
Result<bool, std::string> JobStore::toggle_job(const std::string& id) const {
    auto job = get_job(id);
    if (!job) return Err(job.error());
    if (!*job) return Err("Job " + id + " not found");
    bool enabled = !(*job)->enabled;
    // Only the flag is written back, not the job just read, so the row's other columns keep what
    // they hold.
    auto stmt = db::Statement::prepare(conn_, "UPDATE jobs SET enabled = ?1 WHERE id = ?2");
    if (!stmt) return Err("Failed to toggle job: " + stmt.error());
    if (auto bound = stmt->bind_all(int64_t{enabled ? 1 : 0}, id); !bound) {
        return Err("Failed to toggle job: " + bound.error());
    }
    if (auto r = stmt->step(); !r) return Err("Failed to toggle job: " + r.error());
    return enabled;
}

// True means the job was inserted, false that a row with its server id already exists, which is
// left unchanged. A job without a server id skips the lookup and is always inserted.
Result<bool, std::string> JobStore::import_job(const ScheduledJob& job) const {
    if (job.server_job_id) {
        // Only "no row" means "not stored": a busy database must not import a job twice.
        auto stmt = db::Statement::prepare(conn_, "SELECT id FROM jobs WHERE server_job_id = ?1");
        if (!stmt) return Err("Failed to look up imported job: " + stmt.error());
        if (auto bound = stmt->bind(1, *job.server_job_id); !bound) {
            return Err("Failed to look up imported job: " + bound.error());
        }
        auto row = stmt->step();
        if (!row) return Err("Failed to look up imported job: " + row.error());
        if (*row) return false;
    }
    if (auto r = save_job(job); !r) return Err(r.error());
    return true;
}

// Collects the ids in one query, so many jobs can be checked without a lookup for each. An id
// stored on several rows appears once in the set.
Result<std::unordered_set<std::string>, std::string> JobStore::server_job_ids() const {
    auto stmt = db::Statement::prepare(conn_, "SELECT server_job_id FROM jobs WHERE server_job_id IS NOT NULL");
    if (!stmt) return Err("Failed to look up imported job: " + stmt.error());
    std::unordered_set<std::string> ids;
    for (;;) {
        auto row = stmt->step();
        if (!row) return Err("Failed to look up imported job: " + row.error());
        if (!*row) break;
        // Only a text equals a text id, as in import_job's lookup.
        if (stmt->column_type(0) == db::ColumnType::Text) ids.insert(stmt->column_text(0));
    }
    return Ok(std::move(ids));
}

// Both columns are overwritten on each call, so a caller that wants to change one stamp must pass
// the other's current value too. An unknown id changes nothing and still succeeds.
Result<void, std::string> JobStore::update_job_timestamps(const std::string& id,
                                                          const std::optional<std::string>& last_run_at,
                                                          const std::optional<std::string>& next_run_at) const {
    auto stmt = db::Statement::prepare(conn_, "UPDATE jobs SET last_run_at = ?1, next_run_at = ?2 WHERE id = ?3");
    if (!stmt) return Err("Failed to update job timestamps: " + stmt.error());
    if (auto bound = stmt->bind_all(last_run_at, next_run_at, id); !bound) {
        return Err("Failed to update job timestamps: " + bound.error());
    }
    if (auto r = stmt->step(); !r) return Err("Failed to update job timestamps: " + r.error());
    return ok();
}

Result<void, std::string> JobStore::save_job_run(const JobRun& run) const {
    auto stmt = db::Statement::prepare(conn_,
                                       "INSERT INTO job_runs (id, job_id, status, started_at, completed_at, "
                                       "error_message)\n                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!stmt) return Err("Failed to save job run: " + stmt.error());
    // The status is stored as the words "success" or "failed", so reordering the enum does not
    // change the meaning of saved rows. The run's id must be set by the caller beforehand.
    auto bound = stmt->bind_all(run.id, run.job_id, std::string_view(as_str(run.status)), run.started_at,
                                run.completed_at, run.error_message);
    if (!bound) return Err("Failed to save job run: " + bound.error());
    if (auto r = stmt->step(); !r) return Err("Failed to save job run: " + r.error());
    return ok();
}

}  // namespace vyn
