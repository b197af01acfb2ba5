// The PID file, the agent's lock file and `stop`. `stop` reads the PID as the user may have edited it,
// refuses numbers that cannot be an agent, and signals through a pidfd so that a PID reused by another
// process after the agent ended is never hit.
#include "agent/pid_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "agent/log_target.hpp"
#include "agent/shutdown_timeout.hpp"
#include "app/decimal.hpp"
#include "common/fd.hpp"
#include "common/file_text.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/pidfd.hpp"
#include "common/text.hpp"

namespace vyn::agent {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPidFileName = "vyn-agent.pid";
constexpr const char* kLockFileName = "vyn-agent.lock";
constexpr std::string_view kAgentBinaryName = "vyn-agent-cli";
// What the kernel shows after the link of a binary that was replaced (a package upgrade) while it ran.
constexpr std::string_view kDeletedSuffix = " (deleted)";
// The kernel's ceiling for pid_max on 64-bit systems, for when /proc does not tell.
constexpr uint32_t kPidMaxCeiling = 4194304;
// Beyond the agent's own shutdown timeout: the offline heartbeat and the last steps of its shutdown.
constexpr uint64_t kStopGraceSecs = 15;

std::string pid_line(pid_t pid) {
    return fmt::format("{}\n", pid);
}

// The PID as `stop` reads it; the failure is the command's message.
Result<uint32_t, std::string> read_pid(const fs::path& path) {
    auto bytes = read_file_bytes_code(path);
    if (!bytes) return Err(fmt::format("Failed to read PID file: {}", app::os_error_display(bytes.error())));
    if (!is_valid_utf8(*bytes)) return Err(std::string("Failed to read PID file: stream did not contain valid UTF-8"));
    auto pid = app::parse_decimal_u32(trim_unicode(*bytes));
    if (!pid) return Err(fmt::format("Invalid PID in file: {}", pid.error()));
    return pid;
}

// The PID the lock's holder wrote; none while it has not written it yet.
std::optional<uint32_t> holder_pid(const UniqueFd& lock) {
    char buf[32];
    const ssize_t n = ::pread(lock.get(), buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    auto pid = app::parse_decimal_u32(trim_unicode(std::string_view(buf, static_cast<size_t>(n))));
    if (!pid) return std::nullopt;
    return *pid;
}

int flock_retrying(const UniqueFd& fd, int operation) {
    int locked = 0;
    do {
        locked = ::flock(fd.get(), operation);
    } while (locked != 0 && errno == EINTR);
    return locked;
}

fs::path lock_file_beside(const fs::path& pid_file) {
    return pid_file.parent_path() / kLockFileName;
}

// Who holds the lock file beside a PID file. Every running agent holds it exclusively, so it tells one
// agent from another where the process checks cannot.
struct LockState {
    bool held = false;
    std::optional<uint32_t> pid;  // what the holder wrote
};

Result<LockState, std::string> lock_state(const fs::path& lock_file) {
    // Non-blocking: a pipe put in its place must not hold `stop` up waiting for a writer.
    UniqueFd fd(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return Ok(LockState{});
        return Err(fmt::format("Failed to open lock file {}: {}", escape_controls(lock_file.string()),
                               app::os_error_display(errno)));
    }
    // Getting a shared lock means no agent holds its exclusive one; closing the file lets it go at once.
    if (flock_retrying(fd, LOCK_SH | LOCK_NB) == 0) return Ok(LockState{});
    if (errno != EWOULDBLOCK) {
        return Err(fmt::format("Failed to lock {}: {}", escape_controls(lock_file.string()),
                               app::os_error_display(errno)));
    }
    return Ok(LockState{true, holder_pid(fd)});
}

uint32_t pid_max() {
    auto text = read_file_bytes_code("/proc/sys/kernel/pid_max");
    if (!text) return kPidMaxCeiling;
    auto value = app::parse_decimal_u32(trim_unicode(*text));
    return value && *value > 0 ? *value : kPidMaxCeiling;
}

std::string not_an_agent(pid_t pid) {
    return fmt::format("Process {} is not a vyn-agent-cli agent of this user; no signal sent", pid);
}

std::string open_failed(pid_t pid, int err) {
    return fmt::format("Failed to open process {}: {}", pid, app::os_error_display(err));
}

// True once the process has ended (a zombie counts as ended).
bool has_ended(const UniqueFd& pidfd, int timeout_ms = 0) {
    for (;;) {
        pollfd fds{pidfd.get(), POLLIN, 0};
        const int n = ::poll(&fds, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

bool names_agent_binary(std::string_view exe) {
    if (exe.ends_with(kDeletedSuffix)) exe.remove_suffix(kDeletedSuffix.size());
    const auto slash = exe.rfind('/');
    return (slash == std::string_view::npos ? exe : exe.substr(slash + 1)) == kAgentBinaryName;
}

// What /proc shows about the process `pidfd` holds. It shows that process only while it has not ended
// (afterwards the PID may belong to another), so the pidfd is asked last.
ProcessIdentity identify_held(pid_t pid, const UniqueFd& pidfd) {
    const std::string proc = fmt::format("/proc/{}", pid);
    char exe[PATH_MAX];
    // Another user's process hides its exe link from us unless we are root.
    const ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe);
    bool agent = n > 0 && names_agent_binary(std::string_view(exe, static_cast<size_t>(n)));
    if (agent && ::geteuid() != 0) {
        struct stat st {};
        agent = ::stat(proc.c_str(), &st) == 0 && st.st_uid == ::geteuid();
    }
    if (has_ended(pidfd)) return ProcessIdentity::Gone;
    return agent ? ProcessIdentity::Agent : ProcessIdentity::Foreign;
}

Result<ProcessIdentity, std::string> identify_process(pid_t pid) {
    auto pidfd = open_pidfd(pid);
    if (pidfd) return Ok(identify_held(pid, *pidfd));
    if (pidfd.error() == ESRCH) return Ok(ProcessIdentity::Gone);
    return Err(open_failed(pid, pidfd.error()));
}

// Waits in slices of at most a day, so that a huge limit overflows neither poll's argument nor the clock.
bool wait_for_exit(const UniqueFd& pidfd, std::chrono::seconds limit) {
    using std::chrono::milliseconds;
    constexpr int64_t kSliceMs = 24LL * 3600 * 1000;
    const int64_t limit_ms = limit.count() > std::numeric_limits<int64_t>::max() / 1000
                                 ? std::numeric_limits<int64_t>::max()
                                 : limit.count() * 1000;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int64_t waited =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (waited >= limit_ms) return has_ended(pidfd);
        if (has_ended(pidfd, static_cast<int>(std::min(limit_ms - waited, kSliceMs)))) return true;
    }
}

Result<bool, std::string> terminate_and_wait(pid_t pid, std::chrono::seconds limit) {
    auto opened = open_pidfd(pid);
    if (!opened) {
        if (opened.error() == ESRCH) return Ok(true);
        return Err(open_failed(pid, opened.error()));
    }
    const UniqueFd pidfd = std::move(opened).value();
    // The process looked at before may have ended and left its PID to another: look at the one now held.
    switch (identify_held(pid, pidfd)) {
        case ProcessIdentity::Gone: return Ok(true);
        case ProcessIdentity::Foreign: return Err(not_an_agent(pid));
        case ProcessIdentity::Agent: break;
    }
    if (auto sent = pidfd_signal(pidfd, SIGTERM); !sent) {
        if (sent.error() == ESRCH) return Ok(true);
        return Err(fmt::format("Failed to send SIGTERM to PID {}: {}", pid, app::os_error_display(sent.error())));
    }
    return Ok(wait_for_exit(pidfd, limit));
}

}  // namespace

fs::path pid_file_path(const std::optional<fs::path>& explicit_path) {
    if (explicit_path) return *explicit_path;
    return agent_local_dir() / kPidFileName;
}

Result<void, int> write_pid_file(const fs::path& path) {
    const pid_t pid = ::getpid();
    if (auto made = create_private_dirs_code(path.parent_path()); !made) return Err(made.error());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return Err(errno);
    if (auto written = write_all(fd.get(), pid_line(pid)); !written) return Err(written.error());
    log::info(kAgentTarget, "Wrote PID {} to {}", pid, path.string());
    if (fd.close() != 0) return Err(errno);
    return ok();
}

void remove_pid_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    const pid_t pid = ::getpid();
    // Someone else's number there (a user's edit, an agent started with the file of another) is theirs.
    if (auto held = read_pid(path); !held || *held != static_cast<uint32_t>(pid)) {
        log::debug(kAgentTarget, "PID file {} does not hold PID {}; left in place", path.string(), pid);
        return;
    }
    if (::unlink(path.c_str()) != 0) {
        const int err = errno;
        log::warn(kAgentTarget, "Failed to remove PID file {}: {}", path.string(), app::os_error_display(err));
        return;
    }
    log::info(kAgentTarget, "Removed PID file {}", path.string());
}

Result<AgentLock, app::CommandError> AgentLock::acquire(const fs::path& pid_file) {
    const fs::path dir = pid_file.parent_path();
    if (auto made = create_private_dirs_code(dir); !made) return Err(app::CommandError::os(made.error()));
    UniqueFd fd(::open(lock_file_beside(pid_file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return Err(app::CommandError::os(errno));
    const int locked = flock_retrying(fd, LOCK_EX | LOCK_NB);
    if (locked != 0 && errno == EWOULDBLOCK) {
        const auto holder = holder_pid(fd);
        return Err(app::CommandError::message(fmt::format("Another agent is already running (PID {}) for {}",
                                                          holder ? std::to_string(*holder) : "unknown",
                                                          dir.empty() ? "." : dir.string())));
    }
    if (locked != 0) return Err(app::CommandError::os(errno));
    if (::ftruncate(fd.get(), 0) != 0) return Err(app::CommandError::os(errno));
    if (auto written = write_all(fd.get(), pid_line(::getpid())); !written) {
        return Err(app::CommandError::os(written.error()));
    }
    return Ok(AgentLock(std::move(fd)));
}

Result<void, app::CommandError> run_stop(const std::optional<fs::path>& pid_file, std::ostream& out,
                                         const StopSeams& seams) {
    const fs::path path = pid_file_path(pid_file);
    const fs::path lock_file = lock_file_beside(path);
    fs::path source = path;  // the file the PID came from
    std::optional<uint32_t> from_pid_file;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        auto read = read_pid(path);
        if (!read) return Err(app::CommandError::message(read.error()));
        from_pid_file = *read;
    }
    auto lock = lock_state(lock_file);
    if (!lock) {
        // Without a PID file there is nothing to vouch for; with one, an unchecked number is not signalled.
        if (from_pid_file) return Err(app::CommandError::message(lock.error()));
        lock = Ok(LockState{});
    }
    if (!lock->held && from_pid_file) {
        // A PID file without its agent: its number may belong to anyone now, another folder's agent too.
        out << "No agent holds " << escape_controls(lock_file.string()) << "; the PID file "
            << escape_controls(path.string()) << " is stale.\n";
        return ok();
    }
    if (!lock->pid) {
        if (from_pid_file) {
            return Err(app::CommandError::message(
                fmt::format("An agent holds {} but has not written its PID there; no signal sent",
                            escape_controls(lock_file.string()))));
        }
        // No PID file and no starting agent: held but not written yet counts as not started.
        out << "No PID file found at " << escape_controls(path.string()) << "\n"
            << "Agent may not be running or was started without PID tracking.\n";
        return ok();
    }
    // The lock's holder is the agent; the PID file only names it when it says the same.
    const uint32_t number = *lock->pid;
    if (from_pid_file != number) source = lock_file;
    out << "Sending graceful shutdown signal to agent (PID " << number << ")..." << std::endl;

    // Checked on the number as read: a cast first could make it 0 or negative, which kill() takes for a
    // process group or every process.
    if (number == 0 || number > pid_max() || number == static_cast<uint32_t>(::getpid())) {
        return Err(
            app::CommandError::message(fmt::format("Refusing to signal PID {}: not a valid agent process id", number)));
    }
    const auto pid = static_cast<pid_t>(number);
    auto identity = seams.identify ? seams.identify(pid) : identify_process(pid);
    if (!identity) return Err(app::CommandError::message(identity.error()));
    if (*identity == ProcessIdentity::Gone) {
        out << "No process with PID " << pid << " is running; the PID file " << escape_controls(source.string())
            << " is stale.\n";
        return ok();
    }
    if (*identity == ProcessIdentity::Foreign) return Err(app::CommandError::message(not_an_agent(pid)));

    const uint64_t timeout = shutdown_timeout_secs();
    const uint64_t limit_secs = timeout > UINT64_MAX - kStopGraceSecs ? UINT64_MAX : timeout + kStopGraceSecs;
    const auto limit =
        std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(limit_secs, std::numeric_limits<int64_t>::max())));
    auto ended = seams.terminate_and_wait ? seams.terminate_and_wait(pid, limit) : terminate_and_wait(pid, limit);
    if (!ended) return Err(app::CommandError::message(ended.error()));
    if (!*ended) {
        return Err(app::CommandError::message(
            fmt::format("Agent (PID {}) is still shutting down after {} s", pid, limit_secs)));
    }
    out << "Agent stopped.\n";
    return ok();
}

}  // namespace vyn::agent
