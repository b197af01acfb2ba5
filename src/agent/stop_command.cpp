// `stop`. The process signalled is the one the kernel records as holding the agent lock, never a number
// read from a file; it must be a vyn-agent-cli of this user that still holds the lock, and is signalled
// through a pidfd so that a PID reused by another process after the agent ended is never hit.
#include "agent/stop_command.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "agent/pid_file.hpp"
#include "agent/shutdown_timeout.hpp"
#include "app/decimal.hpp"
#include "common/fd.hpp"
#include "common/file_text.hpp"
#include "common/pidfd.hpp"
#include "common/text.hpp"

namespace vyn::agent {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAgentBinaryName = "vyn-agent-cli";
// What the kernel shows after the link of a binary that was replaced (a package upgrade) while it ran.
constexpr std::string_view kDeletedSuffix = " (deleted)";
// The kernel's ceiling for pid_max on 64-bit systems, for when /proc does not tell.
constexpr uint32_t kPidMaxCeiling = 4194304;
// Beyond the agent's own shutdown timeout: the offline heartbeat and the last steps of its shutdown.
constexpr uint64_t kStopGraceSecs = 15;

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
ProcessIdentity identify_held(pid_t pid, const UniqueFd& pidfd, FileId lock) {
    const std::string proc = fmt::format("/proc/{}", pid);
    char exe[PATH_MAX];
    // Another user's process hides its exe link from us unless we are root.
    const ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe);
    bool agent = n > 0 && names_agent_binary(std::string_view(exe, static_cast<size_t>(n)));
    if (agent && ::geteuid() != 0) {
        struct stat st {};
        agent = ::stat(proc.c_str(), &st) == 0 && st.st_uid == ::geteuid();
    }
    const bool holder = agent && holds_flock(pid, lock);
    if (has_ended(pidfd)) return ProcessIdentity::Gone;
    if (!agent) return ProcessIdentity::Foreign;
    return holder ? ProcessIdentity::Agent : ProcessIdentity::NotTheHolder;
}

Result<ProcessIdentity, std::string> identify_process(pid_t pid, FileId lock) {
    auto pidfd = open_pidfd(pid);
    if (pidfd) return Ok(identify_held(pid, *pidfd, lock));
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

Result<Termination, std::string> terminate_and_wait(pid_t pid, FileId lock, std::chrono::seconds limit) {
    auto opened = open_pidfd(pid);
    if (!opened) {
        if (opened.error() == ESRCH) return Ok(Termination{ProcessIdentity::Gone, true});
        return Err(open_failed(pid, opened.error()));
    }
    const UniqueFd pidfd = std::move(opened).value();
    // The process looked at before may have ended and left its PID to another: look at the one now held.
    const ProcessIdentity found = identify_held(pid, pidfd, lock);
    if (found != ProcessIdentity::Agent) return Ok(Termination{found, found == ProcessIdentity::Gone});
    if (auto sent = pidfd_signal(pidfd, SIGTERM); !sent) {
        if (sent.error() == ESRCH) return Ok(Termination{ProcessIdentity::Gone, true});
        return Err(fmt::format("Failed to send SIGTERM to PID {}: {}", pid, app::os_error_display(sent.error())));
    }
    return Ok(Termination{found, wait_for_exit(pidfd, limit)});
}

StopSeams with_defaults(StopSeams seams) {
    if (!seams.find_holder) seams.find_holder = find_lock_holder;
    if (!seams.identify) seams.identify = identify_process;
    if (!seams.terminate_and_wait) seams.terminate_and_wait = terminate_and_wait;
    return seams;
}

// What one run of `stop` knows.
struct StopRun {
    fs::path pid_file;
    fs::path lock_file;
    std::optional<uint32_t> listed;  // the PID file's number, when it has one
    std::ostream& out;
    StopSeams seams;
};

Result<void, app::CommandError> fail(std::string message) {
    return Err(app::CommandError::message(std::move(message)));
}

void print_sending(const StopRun& run, uint64_t pid) {
    run.out << "Sending graceful shutdown signal to agent (PID " << pid << ")..." << std::endl;
}

std::string cannot_identify(const StopRun& run) {
    return fmt::format("The process holding {} cannot be identified; no signal sent",
                       escape_controls(run.lock_file.string()));
}

// No process holds the lock: a PID file is stale (its number may belong to anyone now, another folder's
// agent too), and without one no agent is starting.
Result<void, app::CommandError> report_free(const StopRun& run) {
    if (run.listed) {
        run.out << "No agent holds " << escape_controls(run.lock_file.string()) << "; the PID file "
                << escape_controls(run.pid_file.string()) << " is stale.\n";
    } else {
        run.out << "No PID file found at " << escape_controls(run.pid_file.string()) << "\n"
                << "Agent may not be running or was started without PID tracking.\n";
    }
    return ok();
}

// Why a process found by the checks is not signalled.
Result<void, app::CommandError> refuse(const StopRun& run, ProcessIdentity found, pid_t pid) {
    if (found == ProcessIdentity::Foreign) return fail(not_an_agent(pid));
    return fail(cannot_identify(run));
}

// The process the kernel named has ended: the agent may have just ended, or the lock lives on in a
// process the one that took it passed it to.
Result<void, app::CommandError> holder_gone(const StopRun& run) {
    auto again = run.seams.find_holder(run.lock_file);
    if (again && !again->held) return report_free(run);
    return fail(cannot_identify(run));
}

// The agent's own shutdown timeout plus the grace, saturating: in seconds as shown, and as waited for.
std::pair<uint64_t, std::chrono::seconds> stop_limit() {
    const uint64_t timeout = shutdown_timeout_secs();
    const uint64_t secs = timeout > UINT64_MAX - kStopGraceSecs ? UINT64_MAX : timeout + kStopGraceSecs;
    const auto clamped = std::min<uint64_t>(secs, std::numeric_limits<int64_t>::max());
    return {secs, std::chrono::seconds(static_cast<int64_t>(clamped))};
}

Result<void, app::CommandError> signal_holder(const StopRun& run, pid_t pid, FileId lock) {
    if (pid <= 0 || static_cast<uint32_t>(pid) > pid_max() || pid == ::getpid()) {
        return fail(fmt::format("Refusing to signal PID {}: not a valid agent process id", pid));
    }
    auto found = run.seams.identify(pid, lock);
    if (!found) return fail(found.error());
    if (*found == ProcessIdentity::Gone) return holder_gone(run);
    if (*found != ProcessIdentity::Agent) return refuse(run, *found, pid);
    // Without a PID file the line names the holder, and only once it passed the checks.
    if (!run.listed) {
        print_sending(run, static_cast<uint64_t>(pid));
    } else if (*run.listed != static_cast<uint32_t>(pid)) {
        run.out << "Agent (PID " << pid << ") holds " << escape_controls(run.lock_file.string())
                << "; signalling it instead of PID " << *run.listed << "." << std::endl;
    }
    const auto [limit_secs, limit] = stop_limit();
    auto ended = run.seams.terminate_and_wait(pid, lock, limit);
    if (!ended) return fail(ended.error());
    if (ended->found == ProcessIdentity::Foreign || ended->found == ProcessIdentity::NotTheHolder) {
        return refuse(run, ended->found, pid);
    }
    if (!ended->ended) return fail(fmt::format("Agent (PID {}) is still shutting down after {} s", pid, limit_secs));
    run.out << "Agent stopped.\n";
    return ok();
}

}  // namespace

Result<void, app::CommandError> run_stop(const std::optional<fs::path>& pid_file, std::ostream& out,
                                         const StopSeams& seams) {
    const fs::path path = pid_file_path(pid_file);
    StopRun run{path, agent_lock_path(path), std::nullopt, out, with_defaults(seams)};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        auto listed = read_pid_file(path);
        if (!listed) return fail(listed.error());
        run.listed = *listed;
        print_sending(run, *listed);
    }
    auto holder = run.seams.find_holder(run.lock_file);
    if (!holder) {
        // With a PID file the failure is the answer; without one, no starting agent was found.
        if (run.listed) return fail(holder.error());
        holder = Ok(LockHolder{});
    }
    if (!holder->held) return report_free(run);
    // A holder in another PID namespace, or one that passed the lock on and ended.
    if (!holder->pid) return fail(cannot_identify(run));
    return signal_holder(run, *holder->pid, holder->file);
}

}  // namespace vyn::agent
