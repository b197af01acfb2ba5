// The dashboard's job definitions as the import stores them: the input is the `jobs` value of a job poll's
// reply, read as the poll reads it and imported into an empty job table. Every definition with a new id is
// stored once (the first of a repeated id), reads back as the import made it, and a second import of the
// same list stores nothing.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>
#include <unordered_set>

#include "agent/job_import.hpp"
#include "common/json_text.hpp"
#include "dashboard/job_config.hpp"
#include "db/database.hpp"
#include "fuzz_support.hpp"
#include "jobs/persistence.hpp"
#include "support/temp_dir.hpp"

namespace {

using vyn::ScheduledJob;
using vyn::fuzz::require;

// What a stored job keeps of its definition; the id and the creation time are the import's own, the
// password and the packing are never stored.
auto kept(const ScheduledJob& j) {
    return std::tie(j.name, j.schedule, j.source, j.destination, j.protocol, j.enabled, j.max_retries,
                    j.retry_backoff_ms, j.encryption_enabled, j.max_bandwidth_mbps, j.server_job_id, j.host, j.port,
                    j.username, j.private_key_path, j.hooks, j.exclude_patterns);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vyn::fuzz::silence_logs();
    auto value = vyn::parse_json(vyn::fuzz::as_text(data, size));
    if (!value) return 0;
    const auto configs = vyn::dashboard::parse_job_configs(*value);

    static const vyn::test::TempDir dir;
    static auto db = vyn::Database::open(dir / "agent.db");
    require(db.ok(), "the database opens");
    auto& conn = db->connection();
    require(conn.execute("DELETE FROM jobs").ok(), "the job table empties");
    const vyn::JobStore store(conn);

    auto outcome = vyn::agent::import_server_jobs(dir / "agent.db", configs);
    require(outcome.ok(), "the import opens the database");
    auto jobs = store.list_jobs();
    require(jobs.ok(), "the stored jobs read back");

    std::unordered_set<std::string> ids;
    size_t one_shot = 0;
    for (const auto& config : configs) {
        if (!ids.insert(config.id).second) continue;
        one_shot += config.one_shot;
        const ScheduledJob expected = vyn::agent::job_from_config(config);
        const auto stored = std::find_if(jobs->begin(), jobs->end(),
                                         [&](const ScheduledJob& j) { return j.server_job_id == config.id; });
        require(stored != jobs->end(), "every new definition is stored");
        require(kept(*stored) == kept(expected), "a stored job reads back as the import made it");
    }
    require(jobs->size() == ids.size(), "each id is stored once");
    require(outcome->imported == static_cast<int32_t>(ids.size()), "the count is of the stored jobs");
    require(outcome->one_shot_jobs.size() == one_shot, "the one-shot jobs are the stored one-shot definitions");

    auto again = vyn::agent::import_server_jobs(dir / "agent.db", configs);
    require(again.ok() && again->imported == 0, "a second import stores nothing");
    return 0;
}
