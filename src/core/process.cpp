#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "common/fd.hpp"
#include "common/paths.hpp"
#include "common/pidfd.hpp"

extern char** environ;

namespace vyn {

namespace {

// Takes over `fd` and keeps it away from 0-2 (possible when the agent's own standard streams are closed),
// so that the child's dup2 onto 0-2 never meets a descriptor that is already in place.
Result<UniqueFd, int> above_std_streams(int fd) {
    if (fd < 0) return Err(errno);
    UniqueFd owned(fd);
    if (fd > 2) return owned;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Err(errno);
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe, int> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Err(errno);
    UniqueFd write_end(fds[1]);
    auto r = above_std_streams(fds[0]);
    if (!r) return Err(r.error());
    auto w = above_std_streams(write_end.release());
    if (!w) return Err(w.error());
    return Pipe{std::move(r).value(), std::move(w).value()};
}

// Owns one posix_spawn attribute or file-actions object.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() { ok_ = Init(&obj_) == 0; }
    ~SpawnObject() {
        if (ok_) Destroy(&obj_);
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    bool ok() const { return ok_; }
    T* get() { return &obj_; }

private:
    T obj_;
    bool ok_ = false;
};

using SpawnActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Appends what was read to `kept` up to `limit` bytes; the rest is dropped.
void keep(std::string& kept, const char* data, size_t n, size_t limit) {
    if (kept.size() >= limit) return;
    kept.append(data, std::min(n, limit - kept.size()));
}

// Reads both pipes until both reach end of file or `wake` turns readable (a stop request); reading
// them together means a child that fills one pipe while we wait on the other cannot stall.
Result<void, int> drain(UniqueFd& out_fd, UniqueFd& err_fd, const UniqueFd& wake, ProcessOutput& output, size_t limit) {
    char buf[65536];
    while (out_fd || err_fd) {
        pollfd fds[3];
        nfds_t n = 0;
        if (out_fd) fds[n++] = {out_fd.get(), POLLIN, 0};
        if (err_fd) fds[n++] = {err_fd.get(), POLLIN, 0};
        const nfds_t pipes = n;
        if (wake) fds[n++] = {wake.get(), POLLIN, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            return Err(errno);
        }
        if (n > pipes && fds[pipes].revents != 0) return ok();
        for (nfds_t i = 0; i < pipes; ++i) {
            if (fds[i].revents == 0) continue;
            bool is_out = out_fd && fds[i].fd == out_fd.get();
            UniqueFd& fd = is_out ? out_fd : err_fd;
            ssize_t got = read(fd.get(), buf, sizeof buf);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return Err(errno);
            }
            if (got == 0) {
                fd.reset();
                continue;
            }
            keep(is_out ? output.out : output.err, buf, static_cast<size_t>(got), limit);
        }
    }
    return ok();
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 128;  // not reached with flags 0; never report success for an unknown end
}

// Waits until the child exits (true) or `wake` turns readable (false), without reaping the child.
Result<bool, int> exited_before_wake(pid_t pid, const UniqueFd& wake) {
    auto opened = open_pidfd(pid);
    if (!opened) return Err(opened.error());
    const UniqueFd pidfd = std::move(opened).value();
    for (;;) {
        pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return Err(errno);
        }
        if (fds[1].revents != 0) return Ok(false);
        if (fds[0].revents != 0) return Ok(true);
    }
}

// Ends a stopped child's process group: SIGTERM, SIGKILL after the grace, then reaps the child.
Result<int, int> end_group(pid_t pid) {
    ::kill(-pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // Whatever the shell started and left behind in the group goes too.
            ::kill(-pid, SIGKILL);
            return Ok(exit_code_of(status));
        }
        if (r < 0 && errno != EINTR) return Err(errno);
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    for (;;) {
        if (waitpid(pid, &status, 0) >= 0) return Ok(exit_code_of(status));
        if (errno != EINTR) return Err(errno);
    }
}

Result<int, int> wait_child(pid_t pid) {
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) >= 0) break;
        if (errno != EINTR) return Err(errno);
    }
    return Ok(exit_code_of(status));
}

Err<std::string> os_failure(int err) {
    return Err(os_error_text(err));
}

ProcessOutput stopped_before_start() {
    ProcessOutput none;
    none.exit_code = 128 + SIGTERM;
    none.stopped = true;
    return none;
}

// The child's standard streams: input from `in`, output and errors into `out` and `err`; the result is
// posix_spawn's error number.
int set_child_streams(SpawnActions& actions, int in, int out, int err) {
    int rc = posix_spawn_file_actions_adddup2(actions.get(), in, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), out, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), err, 2);
    // Descriptors other threads opened without O_CLOEXEC must not leak into the child either.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    return rc;
}

// The child starts with no blocked signals and default dispositions, whatever the agent set up
// for itself (an ignored SIGPIPE would otherwise carry over into shell pipelines). A child that may be
// stopped leads a process group of its own, so the stop reaches its children too.
int set_child_signals(SpawnAttr& attr, bool own_group) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawnattr_setsigmask(attr.get(), &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (rc == 0) rc = posix_spawnattr_setpgroup(attr.get(), 0);
    }
    if (rc == 0) rc = posix_spawnattr_setflags(attr.get(), flags);
    return rc;
}

// The argument and environment vectors posix_spawnp takes, pointing into texts this object holds.
class ChildArgs {
public:
    explicit ChildArgs(const ProcessSpec& proc) : env_text_(child_environment(proc.env)) {
        argv_text_.reserve(proc.args.size() + 1);
        argv_text_.push_back(proc.program);
        argv_text_.insert(argv_text_.end(), proc.args.begin(), proc.args.end());
        for (auto& a : argv_text_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        for (auto& e : env_text_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
    }
    ChildArgs(const ChildArgs&) = delete;
    ChildArgs& operator=(const ChildArgs&) = delete;

    char* const* argv() { return argv_.data(); }
    char* const* envp() { return envp_.data(); }

private:
    std::vector<std::string> argv_text_;
    std::vector<std::string> env_text_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

// Reads the started child's output until both pipes end or a stop request, then reaps it: a stopped child's
// process group is ended.
Result<ProcessOutput, std::string> collect_child(pid_t pid, UniqueFd& out_read, UniqueFd& err_read,
                                                 const UniqueFd& wake, std::stop_token stop, size_t limit) {
    ProcessOutput output;
    const int wake_fd = wake.get();
    std::stop_callback on_stop(stop, [wake_fd] {
        const uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    });
    auto drained = drain(out_read, err_read, wake, output, limit);
    // Close the read ends before waiting so a child still writing gets EPIPE instead of blocking.
    out_read.reset();
    err_read.reset();
    // A child that closed its output may still run for long: its exit races the stop request (only a child
    // that may be stopped has a wake descriptor).
    output.stopped = stop.stop_requested();
    if (drained && wake && !output.stopped) {
        auto exited = exited_before_wake(pid, wake);
        output.stopped = exited && !*exited;
    }
    auto code = output.stopped ? end_group(pid) : wait_child(pid);
    if (!drained) return os_failure(drained.error());
    if (!code) return os_failure(code.error());
    output.exit_code = *code;
    return output;
}

}  // namespace

std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        std::string name(entry.substr(0, eq));
        if (overrides.count(name) != 0) continue;
        env.emplace_back(entry);
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    return env;
}

Result<ProcessOutput, std::string> run_process(const ProcessSpec& proc, std::stop_token stop) {
    if (stop.stop_requested()) return stopped_before_start();
    const bool stoppable = stop.stop_possible();
    UniqueFd wake;
    if (stoppable) {
        wake = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) return os_failure(errno);
    }

    auto devnull = above_std_streams(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devnull) return os_failure(devnull.error());
    auto out_pipe = make_pipe();
    if (!out_pipe) return os_failure(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return os_failure(err_pipe.error());

    SpawnActions actions;
    if (!actions.ok()) return os_failure(ENOMEM);
    int rc = set_child_streams(actions, devnull->get(), out_pipe->write.get(), err_pipe->write.get());
    if (rc != 0) return os_failure(rc);
    SpawnAttr attr;
    if (!attr.ok()) return os_failure(ENOMEM);
    rc = set_child_signals(attr, stoppable);
    if (rc != 0) return os_failure(rc);

    ChildArgs args(proc);
    pid_t pid = -1;
    rc = posix_spawnp(&pid, proc.program.c_str(), actions.get(), attr.get(), args.argv(), args.envp());
    if (rc != 0) return os_failure(rc);

    // Our copies of the write ends must go, or the pipes never reach end of file.
    out_pipe->write.reset();
    err_pipe->write.reset();
    devnull->reset();
    return collect_child(pid, out_pipe->read, err_pipe->read, wake, stop, proc.capture_limit);
}

}  // namespace vyn
