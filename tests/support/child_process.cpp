/*
 * Starts programs through one posix_spawnp helper and follows them until they are reaped.
 * run_program exchanges data with its program over pipes and blocks until it ends, while a
 * ChildProcess writes to a log file and keeps the pid. That pid returns to -1 once a wait has
 * reaped the child, so later calls cannot signal a number the kernel may have reused. The tree
 * functions search a snapshot of /proc from that pid and therefore need the child unreaped.
 * start_on_free_port combines the pieces: choose a port, spawn, poll, check that the child still
 * runs.
 */
#include "support/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <utility>

#include "common/fd.hpp"

extern char** environ;

namespace vyn::test {
namespace {

// The result points into the strings of `argv`, which must outlive it; the closing null is what
// exec uses to find the end.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Standard input is `in_fd`, or /dev/null when it is -1.
pid_t spawn_with_output(const std::vector<std::string>& argv, int out_fd, int in_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0) {
        // dup2 leaves the copy without close-on-exec, so descriptor 0 survives the exec although
        // the pipe ends were opened with O_CLOEXEC.
        posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    // The child starts as from a shell: no blocked signals, every disposition at its default. Whatever
    // this process ignores (the stand-in dashboard ignores SIGPIPE) must not hide what the program under
    // test fails to ignore itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Without these flags the mask and the default set above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    auto args = c_argv(argv);
    pid_t pid = -1;
    // posix_spawnp reports failure through its return value, and `argv` must hold at least the
    // program name.
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// One read of at most 1023 bytes: enough for the leading fields of a stat file. A missing file and
// an empty one both give an empty string.
std::string read_small_file(const std::filesystem::path& p) {
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int run_program(const std::vector<std::string>& argv, std::string* output, std::string_view input) {
    // The input goes into the pipe before the program starts: nothing can block on it, and no SIGPIPE
    // comes from a program that exits without reading.
    UniqueFd in_read;
    if (!input.empty()) {
        int in[2];
        if (input.size() > kMaxProgramInput || pipe2(in, O_CLOEXEC) != 0) return -1;
        in_read.reset(in[0]);
        // Its scope ends before the spawn: the write end has to be closed for the program to see
        // the end of its input.
        UniqueFd in_write(in[1]);
        if (!write_all(in_write.get(), input)) return -1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = spawn_with_output(argv, fds[1], in_read ? in_read.get() : -1);
    // While this process held the write end, the loop below would never see end of file. The loop
    // also waits for descendants that inherited the output.
    close(fds[1]);
    in_read.reset();
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (output) *output = text;
    // Tested after the pipe is drained and closed, so a failed spawn leaks no descriptor and
    // leaves `output` empty.
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log_file) {
    // Appending keeps the output of earlier attempts when start_on_free_port reuses the same log.
    int fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    pid_ = spawn_with_output(argv, fd);
    close(fd);
}

ChildProcess::~ChildProcess() {
    kill_and_wait();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), peak_memory_kib_(other.peak_memory_kib_) {
    // Leaves one owner of the pid, so the destructor of `other` kills nothing.
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The old child must go first; once pid_ is overwritten nothing could reap it.
        kill_and_wait();
        pid_ = other.pid_;
        peak_memory_kib_ = other.peak_memory_kib_;
        other.pid_ = -1;
    }
    return *this;
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // This call has reaped the child and dropped its status, so a later wait_exit() returns
        // -1.
        pid_ = -1;
        return false;
    }
    return true;
}

int ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 10 ms. A limit of zero skips the loop and kills the child at once.
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        rusage usage{};
        // wait4 reports the usage of this one child along with its status; Linux gives ru_maxrss
        // in KiB.
        if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
            pid_ = -1;
            peak_memory_kib_ = usage.ru_maxrss;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_and_wait();
    return -1;
}

void ChildProcess::signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

namespace {

// `root` and every process below it, parents before their children.
std::vector<pid_t> process_tree(pid_t root) {
    // Parent of every process, read from /proc/<pid>/stat (the field after the command name).
    std::vector<std::pair<pid_t, pid_t>> links;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_small_file(entry.path() / "stat");
        // A command name may itself contain ')', so the last one counts: "7 (a) b) S 1" yields
        // state S and parent 1. A process that ended since the listing gives an empty text and is
        // skipped.
        auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2) continue;
        links.emplace_back(static_cast<pid_t>(std::stoi(name)), static_cast<pid_t>(ppid));
    }
    std::vector<pid_t> tree{root};
    // The list grows while it is walked, hence the index. With root 10 and links 20 under 10 and
    // 30 under 20, it becomes 10, 20, 30.
    for (size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [child, parent] : links) {
            if (parent == tree[i]) tree.push_back(child);
        }
    }
    return tree;
}

// True once the process has ended (gone, or a zombie its parent has not reaped yet).
bool has_ended(pid_t pid) {
    const std::string stat = read_small_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    const auto close_paren = stat.rfind(')');
    // The state letter stands two places after the parenthesis: in "7 (sh) Z 1" they are at 5 and
    // 7.
    return close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] == 'Z';
}

}  // namespace

void ChildProcess::signal_tree(int sig) const {
    if (pid_ <= 0) return;
    // The list is complete before the first signal, so children that get a new parent when theirs
    // dies are still reached.
    for (pid_t p : process_tree(pid_)) ::kill(p, sig);
}

std::size_t ChildProcess::kill_descendants() const {
    if (pid_ <= 0) return 0;
    std::vector<pid_t> below = process_tree(pid_);
    // The first entry is the child itself, which is to survive.
    below.erase(below.begin());
    for (pid_t p : below) ::kill(p, SIGKILL);
    // One deadline shared by the whole list. These are not our own children, so waitpid cannot
    // wait for them and /proc is polled.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (pid_t p : below) {
        while (!has_ended(p) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return below.size();
}

void ChildProcess::kill_and_wait() {
    if (pid_ <= 0) return;
    // Must come before the reaping below, while pid_ still names the root of the tree.
    signal_tree(SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

ChildProcess start_on_free_port(const std::function<std::vector<std::string>(unsigned short port)>& argv_for,
                                const std::filesystem::path& log_file, unsigned short& port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = free_port();
        ChildProcess process(argv_for(port), log_file);
        // A failed spawn has nothing to do with the port, so another attempt would not help.
        if (!process.started()) return process;
        // An answer on the port may come from another process that took it first; running() then
        // shows that our server has exited. A rejected process is killed as it leaves the scope.
        if (wait_for_port(port) && process.running()) return process;
    }
    return ChildProcess();
}

unsigned short free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname reads the choice back. The result is 0 when
    // either call fails.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    unsigned short port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

bool wait_for_port(unsigned short port, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // A fresh socket per try, since one whose connect failed cannot portably be used again.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace vyn::test
