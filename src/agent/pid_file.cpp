// The PID file. A number a user may have edited is read strictly; removal leaves a file that names
// another process alone.
#include "agent/pid_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/log_target.hpp"
#include "app/command_error.hpp"
#include "app/decimal.hpp"
#include "common/fd.hpp"
#include "common/file_text.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace vyn::agent {
namespace fs = std::filesystem;

constexpr const char* kPidFileName = "vyn-agent.pid";

// An explicit path wins over the default in the agent's local folder.
fs::path pid_file_path(const std::optional<fs::path>& explicit_path) {
    if (explicit_path) return *explicit_path;
    return agent_local_dir() / kPidFileName;
}

// The error is an errno value, which run_start turns into a command error.
Result<void, int> write_pid_file(const fs::path& path) {
    const pid_t pid = ::getpid();
    if (auto made = create_private_dirs_code(path.parent_path()); !made) return Err(made.error());
    // O_TRUNC matters when the new PID is shorter: "678\n" written over "12345\n" would otherwise
    // leave "678\n5\n". O_NOFOLLOW makes a symbolic link at this path an error instead of writing
    // to its target.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return Err(errno);
    if (auto written = write_all(fd.get(), fmt::format("{}\n", pid)); !written) return Err(written.error());
    log::info(kAgentTarget, "Wrote PID {} to {}", pid, path.string());
    // Closing can report a write error that write_all did not see, so it counts as a failure too.
    if (fd.close() != 0) return Err(errno);
    return ok();
}

void remove_pid_file(const fs::path& path) {
    struct stat st {};
    // Usually the file is already gone, so this returns without a log line.
    if (::stat(path.c_str(), &st) != 0) return;
    const pid_t pid = ::getpid();
    // Someone else's number there (a user's edit, an agent started with the file of another) is theirs.
    if (auto held = read_pid_file(path); !held || *held != static_cast<uint32_t>(pid)) {
        log::debug(kAgentTarget, "PID file {} does not hold PID {}; left in place", path.string(), pid);
        return;
    }
    if (::unlink(path.c_str()) != 0) {
        // Saved before the logging calls, which may change errno.
        const int err = errno;
        log::warn(kAgentTarget, "Failed to remove PID file {}: {}", path.string(), app::os_error_display(err));
        return;
    }
    log::info(kAgentTarget, "Removed PID file {}", path.string());
}

// Any failure here makes remove_pid_file leave the file in place.
Result<uint32_t, std::string> read_pid_file(const fs::path& path) {
    auto bytes = read_file_bytes_code(path);
    if (!bytes) return Err(fmt::format("Failed to read PID file: {}", app::os_error_display(bytes.error())));
    if (!is_valid_utf8(*bytes)) return Err(std::string("Failed to read PID file: stream did not contain valid UTF-8"));
    // Trimming drops the newline that write_pid_file adds: "4242\n" is parsed as "4242".
    auto pid = app::parse_decimal_u32(trim_unicode(*bytes));
    if (!pid) return Err(fmt::format("Invalid PID in file: {}", pid.error()));
    return pid;
}

}  // namespace vyn::agent
