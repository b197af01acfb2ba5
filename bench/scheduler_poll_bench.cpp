// Times one cron-scheduler poll over a filled database; driven by bench/scheduler_poll.sh.
//   fill DB TOTAL DUE   -> creates DB with TOTAL jobs, DUE of them due now (names "due-..."), the rest later
//   reset DB            -> makes the "due-..." jobs due again (after a poll stored their next run)
//   poll DB             -> one poll with a no-op job runner: "seconds" (wall) and "cpu_seconds" of the whole
//                          poll, "list_seconds" and "store_seconds" spent in its listing and its run-time
//                          stores, "runs" (jobs run)
#include <fmt/format.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <string>

#include "common/log.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "db/database.hpp"
#include "jobs/cron.hpp"
#include "jobs/cron_scheduler.hpp"
#include "jobs/cron_scheduler_db.hpp"
#include "jobs/persistence.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Schedules of 5, 6 and 7 fields, so the poll parses the shapes operators write.
constexpr std::array<const char*, 6> kSchedules = {
    "0 2 * * *", "*/15 * * * *", "30 6 1 * *", "0 0 * * 1", "0 */4 * * * 2026-2030", "0 15 10 * * * *",
};

int usage() {
    fmt::print(stderr, "usage: vyn_bench_scheduler_poll fill DB TOTAL DUE | reset DB | poll DB\n");
    return 2;
}

int fail(const std::string& what) {
    fmt::print(stderr, "{}\n", what);
    return 1;
}

vyn::SysTime now() {
    return vyn::SysTime{std::chrono::system_clock::now()};
}

double seconds_since(Clock::time_point begin) {
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// User plus system CPU seconds of this process so far.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

int fill(const std::string& path, int total, int due) {
    auto db = vyn::Database::open(path);
    if (!db) return fail(db.error());
    auto& conn = db->connection();
    vyn::JobStore store(conn);
    const auto start = now();
    // One transaction: filling is set-up, not part of any figure.
    if (auto r = conn.execute("BEGIN"); !r) return fail(r.error());
    for (int i = 0; i < total; ++i) {
        vyn::ScheduledJob job;
        job.id = vyn::new_uuid();
        job.name = i < due ? fmt::format("due-{:05}", i) : fmt::format("job-{:05}", i);
        job.schedule = kSchedules[static_cast<size_t>(i) % kSchedules.size()];
        if (!vyn::normalize_cron_expression(job.schedule)) return fail("invalid schedule " + job.schedule);
        job.source = fmt::format("/srv/data/export-{:05}", i);
        job.destination = fmt::format("/backup/daily/export-{:05}", i);
        job.protocol = "local";
        job.created_at = vyn::rfc3339(start - std::chrono::seconds(total - i));
        job.last_run_at = vyn::rfc3339(start - 24h);
        job.next_run_at = vyn::rfc3339(i < due ? start - 1h : start + 24h * 30);
        job.exclude_patterns = std::vector<std::string>{"*.tmp", "*.part"};
        if (auto r = store.save_job(job); !r) return fail(r.error());
    }
    if (auto r = conn.execute("COMMIT"); !r) return fail(r.error());
    return 0;
}

int reset(const std::string& path) {
    auto conn = vyn::open_plain_connection(path);
    if (!conn) return fail(conn.error());
    auto stmt = vyn::db::Statement::prepare(
        *conn, "UPDATE jobs SET last_run_at = ?1, next_run_at = ?2 WHERE name LIKE 'due-%'");
    if (!stmt) return fail(stmt.error());
    const auto t = now();
    if (auto r = stmt->bind_all(vyn::rfc3339(t - 24h), vyn::rfc3339(t - 1h)); !r) return fail(r.error());
    if (auto r = stmt->step(); !r) return fail(r.error());
    return 0;
}

int poll(const std::string& path) {
    // Log lines are formatted as in the agent, then dropped: standard output carries only the figures.
    vyn::log::install_from_env();
    vyn::log::set_sink([](const std::string&) {});
    auto held = vyn::Database::open(path);  // as the running agent holds its own connection
    int runs = 0;
    auto seams = vyn::cron_scheduler_seams(path, [&runs](const vyn::ScheduledJob&, std::stop_token) {
        ++runs;
        return vyn::Result<std::string, std::string>(vyn::Ok(std::string("bench-transfer")));
    });
    // The real seams, wrapped only to split the poll's time between its listing and its stores.
    double list_s = 0, store_s = 0;
    seams.load_jobs = [&list_s, load = seams.load_jobs] {
        const auto begin = Clock::now();
        auto r = load();
        list_s += seconds_since(begin);
        return r;
    };
    seams.store_run_times = [&store_s, store = seams.store_run_times](const std::string& id, const std::string& last,
                                                                      const std::optional<std::string>& next) {
        const auto begin = Clock::now();
        store(id, last, next);
        store_s += seconds_since(begin);
    };
    const double cpu0 = cpu_seconds();
    const auto begin = Clock::now();
    vyn::poll_cron_jobs(seams, std::stop_token{});
    const double s = seconds_since(begin);
    const double cpu = cpu_seconds() - cpu0;
    fmt::print("seconds {:.6f}\ncpu_seconds {:.6f}\nlist_seconds {:.6f}\nstore_seconds {:.6f}\nruns {}\n", s, cpu,
               list_s, store_s, runs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    if (mode == "fill" && argc == 5) return fill(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "reset" && argc == 3) return reset(argv[2]);
    if (mode == "poll" && argc == 3) return poll(argv[2]);
    return usage();
}
