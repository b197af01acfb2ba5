// The agent lock and what the kernel says about it. `stop` asks the kernel, not the bytes of the file,
// which process holds the lock: anyone who can write the file can put any number there.
#include "agent/agent_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <system_error>
#include <vector>

#include "app/decimal.hpp"
#include "common/file_text.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace vyn::agent {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLockFileName = "vyn-agent.lock";
constexpr const char* kProcLocks = "/proc/locks";

// The PID the lock's holder wrote; none while it has not written it yet.
std::optional<uint32_t> written_pid(const UniqueFd& lock) {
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

// One lock as /proc/locks lists it ("1: FLOCK  ADVISORY  WRITE 5936 fe:00:10952772 0 EOF": the device's
// major and minor in hex, the inode in decimal), or as a "lock:" line of /proc/<pid>/fdinfo/<fd> shows it.
struct LockEntry {
    std::string_view kind;    // FLOCK, POSIX, OFDLCK, LEASE...
    std::string_view access;  // READ, WRITE...
    long long pid = 0;        // 0 or less: no process of this namespace
    unsigned major = 0;
    unsigned minor = 0;
    uint64_t ino = 0;
};

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    for (size_t at = text.find_first_not_of(separators); at != std::string_view::npos;) {
        const size_t end = std::min(text.find_first_of(separators, at), text.size());
        parts.push_back(text.substr(at, end - at));
        at = text.find_first_not_of(separators, end);
    }
    return parts;
}

template <typename T>
bool parse_whole(std::string_view text, T& value, int base = 10) {
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value, base);
    return !text.empty() && ec == std::errc() && at == end;
}

// None for a request that is still waiting (shown with "->"): it holds nothing yet.
std::optional<LockEntry> parse_lock_entry(std::string_view line) {
    const auto words = split(line, " \t");
    if (words.size() < 6 || !words[0].ends_with(':') || words[1] == "->") return std::nullopt;
    LockEntry entry{words[1], words[3]};
    const auto id = split(words[5], ":");
    if (id.size() != 3 || !parse_whole(words[4], entry.pid) || !parse_whole(id[0], entry.major, 16) ||
        !parse_whole(id[1], entry.minor, 16) || !parse_whole(id[2], entry.ino)) {
        return std::nullopt;
    }
    return entry;
}

bool is_flock_writer(const std::optional<LockEntry>& entry) {
    return entry && entry->kind == "FLOCK" && entry->access == "WRITE";
}

// Whether the descriptor's fdinfo lists an exclusive flock: it lists only the locks its own open file holds.
bool descriptor_holds_flock(const fs::path& fdinfo) {
    auto info = read_file_bytes_code(fdinfo);
    if (!info) return false;
    for (const auto line : split(*info, "\n")) {
        if (line.starts_with("lock:") && is_flock_writer(parse_lock_entry(line.substr(5)))) return true;
    }
    return false;
}

}  // namespace

fs::path agent_lock_path(const fs::path& pid_file) {
    return pid_file.parent_path() / kLockFileName;
}

Result<AgentLock, app::CommandError> AgentLock::acquire(const fs::path& pid_file) {
    const fs::path dir = pid_file.parent_path();
    if (auto made = create_private_dirs_code(dir); !made) return Err(app::CommandError::os(made.error()));
    UniqueFd fd(::open(agent_lock_path(pid_file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return Err(app::CommandError::os(errno));
    const int locked = flock_retrying(fd, LOCK_EX | LOCK_NB);
    if (locked != 0 && errno == EWOULDBLOCK) {
        const auto holder = written_pid(fd);
        return Err(app::CommandError::message(fmt::format("Another agent is already running (PID {}) for {}",
                                                          holder ? std::to_string(*holder) : "unknown",
                                                          dir.empty() ? "." : dir.string())));
    }
    if (locked != 0) return Err(app::CommandError::os(errno));
    if (::ftruncate(fd.get(), 0) != 0) return Err(app::CommandError::os(errno));
    if (auto written = write_all(fd.get(), fmt::format("{}\n", ::getpid())); !written) {
        return Err(app::CommandError::os(written.error()));
    }
    return Ok(AgentLock(std::move(fd)));
}

Result<LockHolder, std::string> find_lock_holder(const fs::path& lock_file) {
    UniqueFd fd(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return Ok(LockHolder{});
        return Err(fmt::format("Failed to open lock file {}: {}", escape_controls(lock_file.string()),
                               app::os_error_display(errno)));
    }
    // Getting a shared lock means no agent holds its exclusive one; closing the file lets it go at once.
    if (flock_retrying(fd, LOCK_SH | LOCK_NB) == 0) return Ok(LockHolder{});
    if (errno != EWOULDBLOCK) {
        return Err(
            fmt::format("Failed to lock {}: {}", escape_controls(lock_file.string()), app::os_error_display(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return Err(fmt::format("Failed to read lock file {}: {}", escape_controls(lock_file.string()),
                               app::os_error_display(errno)));
    }
    auto table = read_file_bytes_code(kProcLocks);
    if (!table) return Err(fmt::format("Failed to read {}: {}", kProcLocks, app::os_error_display(table.error())));
    const FileId file{st.st_dev, st.st_ino};
    return Ok(LockHolder{true, flock_writer(*table, file, holds_flock), file});
}

std::optional<pid_t> flock_writer(std::string_view proc_locks, FileId file, const HoldsFlock& holds) {
    // btrfs shows stat() a subvolume's own device and /proc/locks the file system's, and files of other file
    // systems share inode numbers: whatever the devices, the holder is the process that has this very file
    // open with the lock. Failing that, the process that took the lock on this device, so that the checks
    // before a signal can say why it is not signalled.
    std::optional<pid_t> took;
    for (const auto line : split(proc_locks, "\n")) {
        auto entry = parse_lock_entry(line);
        if (!is_flock_writer(entry) || entry->ino != static_cast<uint64_t>(file.ino)) continue;
        if (entry->pid <= 0 || entry->pid > INT_MAX) continue;
        const auto pid = static_cast<pid_t>(entry->pid);
        if (holds(pid, file)) return pid;
        if (!took && entry->major == ::major(file.dev) && entry->minor == ::minor(file.dev)) took = pid;
    }
    return took;
}

bool holds_flock(pid_t pid, FileId file) {
    const fs::path proc = fmt::format("/proc/{}", pid);
    std::error_code ec;
    for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_dev != file.dev || st.st_ino != file.ino) continue;
        if (descriptor_holds_flock(proc / "fdinfo" / it->path().filename())) return true;
    }
    return false;
}

}  // namespace vyn::agent
