// The agent's PID file (a hint for `stop`), the lock file that keeps a second agent off the same
// folder and names a starting agent before its PID file exists, and the `stop` command.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>

#include "app/command_error.hpp"
#include "common/fd.hpp"
#include "common/result.hpp"

namespace vyn::agent {

// The explicit path unchanged, else vyn-agent.pid in the agent's local folder.
std::filesystem::path pid_file_path(const std::optional<std::filesystem::path>& explicit_path = std::nullopt);

// Writes this process's id and "\n" (folders created 0700, a symbolic link at the path not followed);
// the failure is the errno value.
Result<void, int> write_pid_file(const std::filesystem::path& path);

// Removes the file when it still holds this process's id; logs its outcome, never fails.
void remove_pid_file(const std::filesystem::path& path);

// An exclusive flock on vyn-agent.lock beside the PID file, holding the owner's PID. Held until the
// process ends; the kernel releases it, so it is never stale.
class AgentLock {
public:
    // Fails with "Another agent is already running (PID {}) for {}" when another process holds it,
    // or with the I/O error when the file cannot be created.
    static Result<AgentLock, app::CommandError> acquire(const std::filesystem::path& pid_file);

private:
    explicit AgentLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// What `stop` found at the PID it read.
enum class ProcessIdentity {
    Gone,     // no such process, or it has already ended
    Foreign,  // not a vyn-agent-cli, or another user's process while we are not root
    Agent,
};

// What `stop` does to the operating system; the defaults act on the real process.
struct StopSeams {
    // Looks the process up; the failure is the message of the command's error.
    std::function<Result<ProcessIdentity, std::string>(pid_t pid)> identify;
    // Opens the process (pidfd), checks again that it is the agent, sends SIGTERM through it and waits up
    // to the limit: true when it ended.
    std::function<Result<bool, std::string>(pid_t pid, std::chrono::seconds limit)> terminate_and_wait;
};

// Signals the agent named by the PID file, or, while that file is missing, by the held lock file beside
// it, and waits for it to end.
Result<void, app::CommandError> run_stop(const std::optional<std::filesystem::path>& pid_file, std::ostream& out,
                                         const StopSeams& seams = {});

}  // namespace vyn::agent
