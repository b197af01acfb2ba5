// Resident memory and CPU time of an idle registered agent; driven by bench/idle_agent.sh and
// bench/large_reply.sh.
//   vyn_bench_idle_agent AGENT_BINARY SECONDS JOBS [HEARTBEAT_REPLY_BYTES]
// Starts a stand-in dashboard on 127.0.0.1 (registration, heartbeats, an empty job listing), stores JOBS
// enabled jobs of which none is due, runs `AGENT_BINARY start` for SECONDS in a private folder, samples
// its /proc figures every 5 s, stops it with SIGTERM and prints them as "key value" lines, with its peak
// resident memory read until it ends. With HEARTBEAT_REPLY_BYTES every heartbeat is answered with a body
// of that size, streamed, and the agent is stopped only once the replies of its beats have been sent.
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "config/agent_config.hpp"
#include "db/database.hpp"
#include "jobs/persistence.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int fail(const std::string& what) {
    fmt::print(stderr, "{}\n", what);
    return 1;
}

// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"), 0 when the process is gone.
long status_kib(pid_t pid, std::string_view field) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
    return 0;
}

long rss_kib(pid_t pid) {
    return status_kib(pid, "VmRSS:");
}

// Blanks, written piece by piece from one buffer and never held; `ended` counts the bodies that are over.
void stream_blanks(httplib::Response& res, size_t total, std::atomic<int>& ended) {
    // A type the server does not compress.
    res.set_content_provider(
        total, "application/octet-stream",
        [](size_t, size_t length, httplib::DataSink& sink) {
            static const std::string kPiece(256 * 1024, ' ');
            return sink.write(kPiece.data(), std::min(kPiece.size(), length));
        },
        [&ended](bool) { ++ended; });
}

// User plus system CPU seconds of the process so far.
double cpu_seconds(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
        if (i == 15) break;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool seed(const fs::path& home, const std::string& dashboard_url, int jobs) {
    const fs::path dir = home / "vyn-agent";
    fs::create_directories(dir);
    vyn::AgentConfig config = vyn::AgentConfig::defaults();
    config.dashboard_url = dashboard_url;
    config.api_key = "vyn_lk_0123456789abcdef";
    config.agent_id = "agent-bench";
    config.agent_key = "vyn_ak_bench";
    if (!config.save(dir / "config.toml")) return false;
    auto db = vyn::Database::open(dir / "agent.db");
    if (!db) return false;
    (void)db->connection().execute("BEGIN");
    vyn::JobStore store(db->connection());
    for (int i = 0; i < jobs; ++i) {
        vyn::ScheduledJob job;
        job.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
        job.name = fmt::format("job-{}", i);
        job.schedule = "0 0 1 1 *";
        job.source = "/nonexistent/in";
        job.destination = "/nonexistent/out";
        job.protocol = "local";
        job.created_at = "2026-01-01T00:00:00Z";
        job.next_run_at = "2999-01-01T00:00:00Z";
        if (!store.save_job(job)) return false;
    }
    return db->connection().execute("COMMIT").ok();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) return fail("usage: vyn_bench_idle_agent AGENT_BINARY SECONDS JOBS [REPLY_BYTES]");
    const std::string binary = argv[1];
    const int seconds = std::atoi(argv[2]);
    const int jobs = std::atoi(argv[3]);
    const size_t reply_bytes = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 0;
    vyn::log::set_filter("warn");

    httplib::Server dashboard;
    std::atomic<int> beats{0}, polls{0}, replies_ended{0};
    dashboard.Post("/api/agents/heartbeat", [&](const httplib::Request&, httplib::Response& res) {
        ++beats;
        if (reply_bytes > 0) {
            stream_blanks(res, reply_bytes, replies_ended);
            return;
        }
        res.set_content(R"({"success":true})", "application/json");
    });
    dashboard.Get(R"(/api/jobs/agent/.*)", [&](const httplib::Request&, httplib::Response& res) {
        ++polls;
        res.set_content(R"({"success":true,"data":{"jobs":[]}})", "application/json");
    });
    const int port = dashboard.bind_to_any_port("127.0.0.1");
    if (port <= 0) return fail("cannot bind the stand-in dashboard");
    std::thread server([&] { dashboard.listen_after_bind(); });

    char pattern[] = "/tmp/vyn-idle-XXXXXX";
    if (!mkdtemp(pattern)) return fail("mkdtemp failed");
    const fs::path home = pattern;
    if (!seed(home, fmt::format("http://127.0.0.1:{}", port), jobs)) return fail("cannot seed the agent's folder");

    const std::string log = (home / "agent.log").string();
    pid_t pid = fork();
    if (pid == 0) {
        std::string h = "HOME=" + home.string(), x = "XDG_CONFIG_HOME=" + home.string();
        char* env[] = {h.data(),
                       x.data(),
                       const_cast<char*>("NO_COLOR=1"),
                       const_cast<char*>("PATH=/usr/bin:/bin"),
                       const_cast<char*>("no_proxy=127.0.0.1"),
                       nullptr};
        FILE* out = std::freopen(log.c_str(), "w", stdout);
        if (out) dup2(fileno(stdout), 2);
        execle(binary.c_str(), binary.c_str(), "start", static_cast<char*>(nullptr), env);
        _exit(127);
    }

    const auto start = std::chrono::steady_clock::now();
    long rss_at_minute = 0, rss_max_after_minute = 0, rss_end = 0;
    for (int t = 5; t <= seconds; t += 5) {
        std::this_thread::sleep_until(start + std::chrono::seconds(t));
        long rss = rss_kib(pid);
        if (t == std::min(60, seconds)) rss_at_minute = rss;
        if (t >= std::min(60, seconds)) rss_max_after_minute = std::max(rss_max_after_minute, rss);
        rss_end = rss;
        if (t % 30 == 0) fmt::print(stderr, "t={}s rss_kib={}\n", t, rss);
    }
    if (reply_bytes > 0) {
        // The replies of every beat so far are over (bounded: one minute).
        for (int i = 0; i < 600 && (beats == 0 || replies_ended < beats); ++i) std::this_thread::sleep_for(100ms);
    }
    const double cpu = cpu_seconds(pid);
    kill(pid, SIGTERM);
    // The peak is read until the process is gone; a zombie has no memory figures left.
    long peak_kib = 0;
    int status = 0;
    for (;;) {
        peak_kib = std::max(peak_kib, status_kib(pid, "VmHWM:"));
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(10ms);
    }
    std::ifstream agent_log(log);
    int warnings = 0;
    for (std::string line; std::getline(agent_log, line);) warnings += line.find(" WARN ") != std::string::npos;
    dashboard.stop();
    server.join();

    fmt::print("seconds {}\njobs {}\n", seconds, jobs);
    fmt::print("rss_kib_at_minute {}\nrss_kib_max_after_minute {}\nrss_kib_end {}\n", rss_at_minute,
               rss_max_after_minute, rss_end);
    fmt::print("rss_growth_kib {}\ncpu_seconds {:.3f}\n", rss_max_after_minute - rss_at_minute, cpu);
    fmt::print("heartbeats {}\npolls {}\nexit_status {}\n", beats.load(), polls.load(),
               WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    fmt::print("peak_rss_kib {}\nheartbeat_replies_ended {}\nwarnings {}\n", peak_kib, replies_ended.load(), warnings);
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
