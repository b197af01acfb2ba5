// Times the server sync's handling of one job listing; driven by bench/dashboard_import.sh.
//   schema DB        -> creates DB with the agent's schema and no jobs (the reference tool's database)
//   sql N            -> prints the SQL that stores the same N jobs the listing holds, in one transaction
//   import DB N      -> on a fresh DB: the listing of N jobs read as the poll reads it and imported, then the
//                       same listing again, with nothing new; prints CPU and wall seconds of each ("first_*",
//                       "again_*") and the jobs stored ("imported", "stored")
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/job_import.hpp"
#include "common/log.hpp"
#include "dashboard/client.hpp"
#include "dashboard/job_config.hpp"
#include "db/database.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

int usage() {
    fmt::print(stderr, "usage: vyn_bench_dashboard_import schema DB | sql N | import DB N\n");
    return 2;
}

int fail(const std::string& what) {
    fmt::print(stderr, "{}\n", what);
    return 1;
}

// User plus system CPU seconds of this process so far.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// The dashboard's definition number i, with the fields an SFTP job carries; every tenth is one-shot.
json definition(int i) {
    return json{{"id", fmt::format("dash-job-{:06}", i)},
                {"name", fmt::format("export-{:06}", i)},
                {"schedule", "0 2 * * *"},
                {"source", fmt::format("/srv/data/export-{:06}.csv", i)},
                {"destination", fmt::format("/incoming/export-{:06}.csv", i)},
                {"protocol", "sftp"},
                {"enabled", true},
                {"oneShot", i % 10 == 0},
                {"host", "files.example.net"},
                {"port", 22},
                {"username", "agent"},
                {"privateKeyPath", "/home/agent/.ssh/id_ed25519"}};
}

std::string listing(int n) {
    json jobs = json::array();
    for (int i = 0; i < n; ++i) jobs.push_back(definition(i));
    return json{{"success", true}, {"data", {{"jobs", std::move(jobs)}}}}.dump();
}

std::string sql_text(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

int print_sql(int n) {
    fmt::print("BEGIN;\n");
    for (int i = 0; i < n; ++i) {
        const json d = definition(i);
        fmt::print(
            "INSERT INTO jobs (id, name, schedule, source, destination, protocol, enabled, created_at, max_retries, "
            "retry_backoff_ms, encryption_enabled, max_bandwidth_mbps, server_job_id, host, port, username, "
            "private_key_path) VALUES ({}, {}, {}, {}, {}, 'sftp', 1, '2026-01-01T00:00:00Z', 3, 1000, 0, 0, {}, "
            "'files.example.net', 22, 'agent', '/home/agent/.ssh/id_ed25519');\n",
            sql_text(fmt::format("00000000-0000-4000-8000-{:012}", i)), sql_text(d["name"].get<std::string>()),
            sql_text(d["oneShot"].get<bool>() ? "oneshot" : d["schedule"].get<std::string>()),
            sql_text(d["source"].get<std::string>()), sql_text(d["destination"].get<std::string>()),
            sql_text(d["id"].get<std::string>()));
    }
    fmt::print("COMMIT;\n");
    return 0;
}

struct Figures {
    double cpu = 0;
    double wall = 0;
    int imported = 0;
};

// One poll's work after the reply arrived: the envelope and the definitions read, then the import.
vyn::Result<Figures, std::string> poll_once(const std::string& db, const std::string& body) {
    const double cpu0 = cpu_seconds();
    const auto begin = Clock::now();
    auto reply = vyn::dashboard::DashboardResponse::parse(body);
    if (!reply) return vyn::Err(reply.error());
    const json* jobs = reply->data({"jobs"});
    auto configs = jobs ? vyn::dashboard::parse_job_configs(*jobs) : std::vector<vyn::dashboard::JobConfig>{};
    auto outcome = vyn::agent::import_server_jobs(db, configs);
    if (!outcome) return vyn::Err(outcome.error());
    return vyn::Ok(
        Figures{cpu_seconds() - cpu0, std::chrono::duration<double>(Clock::now() - begin).count(), outcome->imported});
}

int import(const std::string& db, int n) {
    {
        // As `start` does before the server sync begins: the folder, the schema, write-ahead logging.
        auto opened = vyn::Database::open(db);
        if (!opened) return fail(opened.error());
    }
    const std::string body = listing(n);
    auto first = poll_once(db, body);
    if (!first) return fail(first.error());
    auto again = poll_once(db, body);
    if (!again) return fail(again.error());
    auto conn = vyn::open_plain_connection(db);
    if (!conn) return fail(conn.error());
    auto count = vyn::db::Statement::prepare(*conn, "SELECT count(*) FROM jobs");
    if (!count || !count->step()) return fail("cannot count the stored jobs");
    fmt::print("first_cpu_seconds {:.6f}\nfirst_seconds {:.6f}\nimported {}\n", first->cpu, first->wall,
               first->imported);
    fmt::print("again_cpu_seconds {:.6f}\nagain_seconds {:.6f}\nimported_again {}\nstored {}\n", again->cpu,
               again->wall, again->imported, count->column_int64(0));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    // Log lines are formatted as in the agent, then dropped: standard output carries only the figures.
    vyn::log::install_from_env();
    vyn::log::set_sink([](const std::string&) {});
    const std::string mode = argv[1];
    if (mode == "schema" && argc == 3) {
        auto opened = vyn::Database::open(argv[2]);
        return opened ? 0 : fail(opened.error());
    }
    if (mode == "sql" && argc == 3) return print_sql(std::atoi(argv[2]));
    if (mode == "import" && argc == 4) return import(argv[2], std::atoi(argv[3]));
    return usage();
}
