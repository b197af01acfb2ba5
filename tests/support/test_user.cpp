#include "support/test_user.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/fd.hpp"
#include "common/file_replace.hpp"
#include "common/file_text.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vyn::test {
namespace {

// Root-only and on a memory file system: the password never reaches a disk, and a reboot forgets it.
const std::filesystem::path kStateDir = "/run/vyn-test-user";
const std::filesystem::path kPasswordFile = kStateDir / "password";
const std::filesystem::path kRunnersDir = kStateDir / "runners";

// Tests run in parallel processes, and the suites of other build trees too: account changes take an
// exclusive lock.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path)
        : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (fd_) flock(fd_.get(), LOCK_EX);
    }

private:
    UniqueFd fd_;
};

std::string prepare_state_dir() {
    for (const auto& dir : {kStateDir, kRunnersDir}) {
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return "cannot create " + dir.string() + ": " + std::strerror(errno);
        }
    }
    return {};
}

// "<pid>-<start time>" of a running process, so that a recorded runner whose process id was reused later
// does not count; empty when it has ended.
std::string runner_key(pid_t pid) {
    const std::string stat = read_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return {};
    char state = 0;
    unsigned long long start = 0;
    // After the command name: state, then 18 fields, then the start time (field 22 of proc(5)).
    if (std::sscanf(stat.c_str() + close_paren + 1,
                    " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
                    "%*s %*s %*s %llu",
                    &state, &start) != 2 ||
        state == 'Z') {
        return {};
    }
    return std::to_string(pid) + "-" + std::to_string(start);
}

// Removes the records of runners that have ended; returns how many runs are left.
int forget_ended_runners() {
    int left = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(kRunnersDir, ec)) {
        const std::string name = entry.path().filename().string();
        const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
        if (pid > 0 && runner_key(pid) == name) {
            ++left;
        } else {
            std::filesystem::remove(entry.path(), ec);
        }
    }
    return left;
}

// 32 letters and digits from the kernel's random source; empty when that fails.
std::string random_password() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr std::size_t kLength = 32;
    std::string out;
    for (int round = 0; round < 16 && out.size() < kLength; ++round) {
        unsigned char bytes[64];
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
        for (unsigned char b : bytes) {
            // 248 = 4 * 62: higher bytes would favour the first characters.
            if (b < 248 && out.size() < kLength) out += kChars[b % 62];
        }
    }
    return out.size() == kLength ? out : std::string();
}

std::string write_password_file(const std::string& password) {
    ReplaceOptions options;
    options.fixed_mode = 0600;
    auto file = FileReplacement::open(kPasswordFile, options);
    if (!file) return "cannot write " + kPasswordFile.string() + ": " + file.error().text;
    if (!write_all(file.value().fd(), password)) return "cannot write " + kPasswordFile.string();
    auto done = file.value().commit();
    return done ? std::string() : "cannot write " + kPasswordFile.string() + ": " + done.error().text;
}

// Keys the tests authorized for the account. The folder is the account's: links in it are not followed.
std::string remove_authorized_keys(const char* home) {
    UniqueFd home_fd(open(home, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!home_fd) return {};
    UniqueFd ssh_fd(openat(home_fd.get(), ".ssh", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!ssh_fd) return {};
    if (unlinkat(ssh_fd.get(), "authorized_keys", 0) != 0 && errno != ENOENT) {
        return std::string("cannot remove ~") + kTestUserName + "/.ssh/authorized_keys: " + std::strerror(errno);
    }
    return {};
}

}  // namespace

TestUserResult ensure_test_user() {
    TestUserResult r;
    if (geteuid() != 0) {
        r.error =
            std::string("integration test needs root: it logs in as the local test account '") + kTestUserName + "'";
        return r;
    }
    auto password = read_file_bytes(kPasswordFile);
    if (!password) {
        r.error = "the test account is not set up (" + kPasswordFile.string() + ": " + password.error() +
                  "): run the integration tests through ctest, whose test_account.setup sets it up";
        return r;
    }
    const passwd* pw = getpwnam(kTestUserName);
    if (!pw) {
        r.error = "the test account is missing";
        return r;
    }
    r.user = TestUser{kTestUserName, password.value(), pw->pw_uid, pw->pw_gid};
    return r;
}

std::string set_up_test_user(pid_t runner) {
    if (auto error = prepare_state_dir(); !error.empty()) return error;
    FileLock lock(kStateDir / "lock");
    const std::string key = runner_key(runner);
    if (key.empty()) return "the test runner (process " + std::to_string(runner) + ") has ended";
    // Runs that overlap share the password; a run on its own gets a new one.
    std::string password;
    if (forget_ended_runners() > 0) {
        if (auto kept = read_file_bytes(kPasswordFile)) password = kept.value();
    }
    if (password.empty()) password = random_password();
    if (password.empty()) return "no random bytes for the test account's password";

    std::string out;
    if (!getpwnam(kTestUserName)) {
        // A login shell that /etc/shells lists: vsftpd's PAM service (pam_shells) and dropbear refuse any
        // other, and sshd runs an SFTP server program through it.
        if (run_program({"useradd", "-m", "-s", "/bin/sh", kTestUserName}, &out) != 0 && !getpwnam(kTestUserName)) {
            return "useradd failed: " + out;
        }
    }
    // On standard input, so the password is on no command line.
    if (run_program({"chpasswd"}, &out, std::string(kTestUserName) + ":" + password + "\n") != 0) {
        return "chpasswd failed: " + out;
    }
    if (auto error = write_password_file(password); !error.empty()) return error;
    UniqueFd record(open((kRunnersDir / key).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!record) return "cannot record the test run in " + kRunnersDir.string() + ": " + std::strerror(errno);
    return {};
}

ReleaseResult release_test_user(pid_t runner) {
    ReleaseResult r;
    if (auto error = prepare_state_dir(); !error.empty()) {
        r.error = error;
        return r;
    }
    FileLock lock(kStateDir / "lock");
    if (const std::string key = runner_key(runner); !key.empty()) {
        std::error_code ec;
        std::filesystem::remove(kRunnersDir / key, ec);
    }
    if (forget_ended_runners() > 0) {
        r.state = Release::in_use;
        return r;
    }
    if (const passwd* pw = getpwnam(kTestUserName)) {
        const std::string home = pw->pw_dir;
        // "!" alone: no hash is left that any password could match.
        std::string out;
        if (run_program({"usermod", "-p", "!", kTestUserName}, &out) != 0) {
            r.error = "usermod could not lock the test account: " + out;
            return r;
        }
        r.error = remove_authorized_keys(home.c_str());
    }
    std::error_code ec;
    std::filesystem::remove(kPasswordFile, ec);
    return r;
}

}  // namespace vyn::test
