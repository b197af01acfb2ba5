// The agent's lock file: an exclusive flock on vyn-agent.lock beside the PID file keeps a second agent
// off the same folder, and the kernel's record of that lock tells `stop` which process holds it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_error.hpp"
#include "common/fd.hpp"
#include "common/result.hpp"

namespace vyn::agent {

// vyn-agent.lock in the PID file's folder.
std::filesystem::path agent_lock_path(const std::filesystem::path& pid_file);

// Held until the process ends; the kernel releases it, so it is never stale. The file also holds the
// owner's PID, for the texts only: anyone who can write the file can change it.
class AgentLock {
public:
    // Fails with "Another agent is already running (PID {}) for {}" when another process holds it,
    // or with the I/O error when the file cannot be created.
    static Result<AgentLock, app::CommandError> acquire(const std::filesystem::path& pid_file);

private:
    explicit AgentLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// A file as stat() tells files apart.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};

// The lock as the kernel records it.
struct LockHolder {
    bool held = false;
    // The process that took the lock; none when this PID namespace cannot name it.
    std::optional<pid_t> pid;
    FileId file;
};

// Looks at the lock file without waiting (a pipe in its place has no writer to wait for) and without
// keeping it from an agent that starts meanwhile. No file means not held; the failure is the message.
Result<LockHolder, std::string> find_lock_holder(const std::filesystem::path& lock_file);

// Whether a process has `file` open with an exclusive flock on it; `holds_flock` outside tests.
using HoldsFlock = std::function<bool(pid_t pid, FileId file)>;

// The holder of the exclusive flock on `file`, from the text of /proc/locks: among the entries with its
// inode number, whatever their device, the first whose process `holds` the file; else the process that
// took the lock on the file's own device. None when neither is listed with a process of this namespace.
std::optional<pid_t> flock_writer(std::string_view proc_locks, FileId file, const HoldsFlock& holds);

// Whether one of the process's descriptors is `file` with an exclusive flock on it. The kernel's record
// names the process that took the lock, which may have passed it on and ended, its PID reused since.
bool holds_flock(pid_t pid, FileId file);

}  // namespace vyn::agent
