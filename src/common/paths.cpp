// Per-user folders (Linux: XDG configuration folder) and private folder creation.
#include "common/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vyn {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text;
}

// Each source is tried only when the one before it is unset or unusable: a relative
// XDG_CONFIG_HOME is skipped, since it would change meaning with the working directory.
std::optional<std::filesystem::path> user_config_dir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0') return std::filesystem::path(home) / ".config";
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, hence the fixed fallback size.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, leaving found null. pw_dir points into
    // buf, so the path is built while buf is still alive.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] != '\0') {
        return std::filesystem::path(found->pw_dir) / ".config";
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> user_local_dir() { return user_config_dir(); }

std::filesystem::path agent_config_dir() { return user_config_dir().value_or(".") / "vyn-agent"; }

std::filesystem::path agent_local_dir() { return user_local_dir().value_or(".") / "vyn-agent"; }

std::filesystem::path agent_db_path() { return agent_local_dir() / "agent.db"; }

Result<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
    auto r = create_private_dirs_code(dir);
    if (!r) return Err(os_error_text(r.error()));
    return ok();
}

Result<void, int> create_private_dirs_code(const std::filesystem::path& dir) {
    if (dir.empty()) return ok();
    std::filesystem::path current;
    // Builds the path up one component at a time: "/a/b" tries "/", "/a" and "/a/b". Calling mkdir
    // before any check means a folder that another process creates meanwhile still counts as
    // success.
    for (const auto& part : dir) {
        current /= part;
        if (mkdir(current.c_str(), 0700) == 0) continue;
        // Saved first, because the stat below may overwrite errno.
        int err = errno;
        if (err == EEXIST) {
            struct stat st{};
            // stat follows links, so a symbolic link to a folder is accepted.
            if (stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return Err(ENOTDIR);
        }
        // A folder we may not create but that exists (e.g. "/") is fine.
        struct stat st{};
        if (stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return Err(err);
    }
    return ok();
}

}  // namespace vyn
