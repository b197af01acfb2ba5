// The `stop` command: signals the agent that holds the lock beside the PID file and waits for it to end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "agent/agent_lock.hpp"
#include "app/command_error.hpp"
#include "common/result.hpp"

namespace vyn::agent {

// What `stop` found at the PID the kernel named as the lock's holder.
enum class ProcessIdentity {
    Gone,          // no such process, or it has already ended
    Foreign,       // not a vyn-agent-cli, or another user's process while we are not root
    NotTheHolder,  // a vyn-agent-cli of this user that does not hold the lock (the PID was reused)
    Agent,         // a vyn-agent-cli of this user that holds the lock
};

// What `terminate_and_wait` found when it looked again; only an Agent was signalled.
struct Termination {
    ProcessIdentity found = ProcessIdentity::Agent;
    bool ended = false;  // the process ended within the limit (or was gone already)
};

// What `stop` does to the operating system; the defaults act on the real lock and process.
struct StopSeams {
    // The kernel's record of the lock file; the failure is the message of the command's error.
    std::function<Result<LockHolder, std::string>(const std::filesystem::path& lock_file)> find_holder;
    // Looks the process up; the failure is the message of the command's error.
    std::function<Result<ProcessIdentity, std::string>(pid_t pid, FileId lock)> identify;
    // Opens the process (pidfd), identifies it again, and only when it is still the agent holding the lock
    // sends SIGTERM through the pidfd and waits up to the limit.
    std::function<Result<Termination, std::string>(pid_t pid, FileId lock, std::chrono::seconds limit)>
        terminate_and_wait;
};

// The PID file only gives the number the texts show; the process signalled is the lock's holder, found
// through the lock even while an agent that is still starting has written no PID file.
Result<void, app::CommandError> run_stop(const std::optional<std::filesystem::path>& pid_file, std::ostream& out,
                                         const StopSeams& seams = {});

}  // namespace vyn::agent
