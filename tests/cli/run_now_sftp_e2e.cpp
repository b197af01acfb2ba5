// `jobs run-now` of an SFTP job through the real binary, run as a user without privileges (nobody: root
// would read a file of mode 000), against OpenSSH's sshd: known_hosts files that cannot be read are named
// at once and judged as OpenSSH's client judges them, and a signal ends a run stalled while connecting.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/throttled_job.hpp"
#include "support/child_process.hpp"
#include "support/cli_runner.hpp"
#include "support/eventually.hpp"
#include "support/silent_listener.hpp"
#include "support/special_files.hpp"
#include "support/ssh_server.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::SshServer;
using test::TempDir;

constexpr uid_t kNobody = 65534;

// `args` run as nobody with a private, minimal environment whose HOME and XDG_CONFIG_HOME are `home`.
std::vector<std::string> as_nobody(const TempDir& home, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"setpriv",
                                     "--reuid=65534",
                                     "--regid=65534",
                                     "--clear-groups",
                                     "env",
                                     "-i",
                                     "PATH=/usr/bin:/bin",
                                     "HOME=" + home.path().string(),
                                     "XDG_CONFIG_HOME=" + home.path().string(),
                                     "NO_COLOR=1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

fs::path client_key(const TempDir& home) {
    return home / "id_ed25519";
}

enum class Direction { upload, download };

// Stores an upload of home/data.txt to `remote` on `server`'s account at `port` (or a download of it to
// home/data.txt), logging in with the server's client key, without retries. Its id, or "" when it could
// not be made.
std::string store_job(const TempDir& home, const SshServer& server, unsigned short port, const std::string& remote,
                      Direction direction = Direction::upload) {
    const std::string local = (home / "data.txt").string();
    if (direction == Direction::upload) test::write_file(local, "payload\n");
    fs::copy_file(server.client_key(), client_key(home));
    const bool up = direction == Direction::upload;
    auto created = test::run_cli(
        home.path(), {"jobs", "create", "-p", "sftp", "-s", up ? local : server.remote_path(remote), "-d",
                      up ? server.remote_path(remote) : local, "--schedule", "oneshot", "--max-retries", "0"});
    EXPECT_EQ(created.exit_code, 0) << created.err;
    const std::string marker = " created with ID: ";
    const auto at = created.out.find(marker);
    if (at == std::string::npos) return "";
    const std::string id = created.out.substr(at + marker.size(), 36);
    test::set_column(home, "host", id, "127.0.0.1");
    test::set_column(home, "port", id, std::to_string(port));
    test::set_column(home, "username", id, server.user().name);
    test::set_column(home, "private_key_path", id, client_key(home).string());
    fs::create_directories(home / ".ssh");
    return id;
}

// Everything in `home` becomes nobody's, modes unchanged.
void give_to_nobody(const TempDir& home) {
    ASSERT_EQ(::lchown(home.path().c_str(), kNobody, kNobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
}

std::string skip_reason(const SshServer& server) {
    if (::geteuid() != 0) return "needs root to run the binary as another user";
    if (!fs::exists("/usr/bin/setpriv")) return "setpriv is not installed";
    return server.error();
}

// What OpenSSH's sftp, run as nobody with the same two files, does: "connects", "refuses" (host key
// verification failed), "waits" (still at it after 5 s), else what it printed.
std::string openssh_verdict(const TempDir& home, const SshServer& server, const fs::path& first,
                            const fs::path& second) {
    std::vector<std::string> argv = {"timeout", "-k", "1", "5"};
    const auto sftp =
        as_nobody(home, test::openssh_host_key_check(server.port(), client_key(home),
                                                     first.string() + " " + second.string(), server.user().name));
    argv.insert(argv.end(), sftp.begin(), sftp.end());
    std::string out;
    const int status = test::run_program(argv, &out);
    if (status == 0) return "connects";
    if (status == 124) return "waits";
    if (out.find("Host key verification failed.") != std::string::npos) return "refuses";
    return "sftp exit " + std::to_string(status) + ": " + out;
}

// The agent's known_hosts file (read first) is a FIFO, a folder or a file of mode 000 holding the server's
// key; the user's ~/.ssh/known_hosts is missing or vouches for the key. As OpenSSH, a file that cannot be
// read counts as holding nothing. OpenSSH waits for a FIFO's writer and would read what it gives, so the
// agent, which reads no FIFO, refuses whatever the other file says. A refusal names the file and why, at
// once.
TEST(RunNowSftp, UnreadableKnownHostsAreNamedAndJudgedAsOpenSsh) {
    const SshServer server;
    if (const auto why = skip_reason(server); !why.empty()) GTEST_SKIP() << why;
    const std::string fifo_refusal =
        " could not be read: not a regular file; known_hosts files are read only "
        "when they are regular files";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool user_file_vouches;
        const char* openssh;
        std::string refusal;  // what follows the file's name; "" when the agent connects
    };
    const std::string key_line = server.known_hosts_line() + "\n";
    const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
    const auto folder = [](const fs::path& p) { fs::create_directory(p); };
    const auto mode_000 = [&key_line](const fs::path& p) {
        test::write_file(p, key_line);
        fs::permissions(p, fs::perms::none);
    };
    const std::vector<Case> cases = {
        {"FIFO", fifo, false, "waits", fifo_refusal},
        {"FIFO beside a vouching file", fifo, true, "waits", fifo_refusal},
        {"folder", folder, false, "refuses", " could not be read: Is a directory"},
        {"folder beside a vouching file", folder, true, "connects", ""},
        {"mode 000", mode_000, false, "refuses", " could not be read: Permission denied"},
        {"mode 000 beside a vouching file", mode_000, true, "connects", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        const std::string remote = "up-" + std::to_string(++n) + ".txt";
        const std::string id = store_job(home, server, server.port(), remote);
        ASSERT_FALSE(id.empty());
        const fs::path agent_file = home / "vyn-agent/known_hosts";
        const fs::path user_file = home / ".ssh/known_hosts";
        c.make(agent_file);
        if (c.user_file_vouches) test::write_file(user_file, key_line);
        give_to_nobody(home);
        // Bounds the case should a reader wait for the FIFO's writer.
        std::optional<test::PipeReleaser> release;
        if (fs::is_fifo(agent_file)) release.emplace(agent_file, 15s);

        EXPECT_EQ(openssh_verdict(home, server, agent_file, user_file), c.openssh);
        const auto begin = std::chrono::steady_clock::now();
        ChildProcess run(as_nobody(home, {VYN_CLI_BINARY, "jobs", "run-now", "--id", id}), home / "run.log");
        const int status = run.wait_exit(30s);
        const std::string log = test::read_file(home / "run.log");
        if (c.refusal.empty()) {
            EXPECT_EQ(status, 0) << log;
            EXPECT_EQ(test::read_file(server.data_dir() / remote), "payload\n");
            continue;
        }
        EXPECT_EQ(status, 1) << log;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
        EXPECT_NE(log.find("Host key verification failed: "), std::string::npos) << log;
        EXPECT_NE(log.find(agent_file.string() + c.refusal), std::string::npos) << log;
        // A missing file is no error.
        if (!c.user_file_vouches) {
            EXPECT_EQ(log.find(user_file.string()), std::string::npos) << log;
        }
        EXPECT_FALSE(fs::exists(server.data_dir() / remote));
    }
}

// Whether process `pid` holds a TCP socket to 127.0.0.1:`port` in `state` ("01" connected, "02" SYN sent,
// as /proc/net/tcp writes them).
bool has_socket(pid_t pid, unsigned short port, const std::string& state) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::istringstream table(test::read_file(proc / "net/tcp"));
    const std::string remote = fmt::format("0100007F:{:04X}", port);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::string slot, local, peer, st, queues, timer, retransmits, uid, timeout, inode;
        words >> slot >> local >> peer >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (peer == remote && st == state && inodes.contains(inode)) return true;
    }
    return false;
}

// A run stalled while connecting ends at the first SIGINT or SIGTERM: before the TCP connection is made
// (the server's queue is full) and before the server's banner (the server is stopped), for an upload and
// for a download, which first asks the server for the file's size.
TEST(RunNowSftp, SignalEndsARunStalledWhileConnecting) {
    SshServer server;
    if (const auto why = skip_reason(server); !why.empty()) GTEST_SKIP() << why;
    test::SilentListener full(0);
    ASSERT_TRUE(full.fill_queue());

    struct Case {
        const char* what;
        unsigned short port;
        bool stop_server;
        Direction direction;
        const char* stalled_socket;  // the state of the run's socket once it waits
    };
    const auto no_connection = static_cast<unsigned short>(full.port);
    const Case cases[] = {{"no TCP connection, upload", no_connection, false, Direction::upload, "02"},
                          {"no TCP connection, download", no_connection, false, Direction::download, "02"},
                          {"no banner, upload", server.port(), true, Direction::upload, "01"},
                          {"no banner, download", server.port(), true, Direction::download, "01"}};
    for (const auto& c : cases) {
        for (int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(c.what) + ", " + strsignal(sig));
            TempDir home;
            const std::string id = store_job(home, server, c.port, "stalled.txt", c.direction);
            ASSERT_FALSE(id.empty());
            test::write_file(home / "vyn-agent/known_hosts", server.known_hosts_line() + "\n");
            give_to_nobody(home);
            if (c.stop_server) server.process().signal_tree(SIGSTOP);
            struct Resume {
                SshServer& server;
                ~Resume() { server.process().signal_tree(SIGCONT); }
            } resume{server};

            ChildProcess run(as_nobody(home, {VYN_CLI_BINARY, "jobs", "run-now", "--id", id}), home / "run.log");
            ASSERT_TRUE(test::eventually([&] { return has_socket(run.pid(), c.port, c.stalled_socket); }))
                << test::read_file(home / "run.log");
            // Still waiting there a moment later.
            std::this_thread::sleep_for(300ms);
            ASSERT_TRUE(run.running()) << test::read_file(home / "run.log");
            const auto signalled = std::chrono::steady_clock::now();
            run.signal(sig);
            EXPECT_EQ(run.wait_exit(40s), 1);
            EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
            const std::string log = test::read_file(home / "run.log");
            EXPECT_NE(log.find("Error: \"Job execution failed: Transfer cancelled\"\n"), std::string::npos) << log;
        }
    }
}

}  // namespace
}  // namespace vyn
