#include "support/test_user.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include "support/child_process.hpp"

namespace vyn::test {
namespace {

constexpr const char* kName = "vyntest";
constexpr const char* kPassword = "Vyn-test-pass-7";

// Tests run in parallel processes: user creation and password changes take an exclusive lock.
class FileLock {
public:
    explicit FileLock(const char* path) : fd_(open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        if (fd_ >= 0) close(fd_);
    }

private:
    int fd_;
};

}  // namespace

TestUserResult ensure_test_user() {
    TestUserResult r;
    if (geteuid() != 0) {
        r.error = "integration test needs root: it creates the local test account '" + std::string(kName) + "'";
        return r;
    }
    FileLock lock("/tmp/vyn-test-user.lock");
    std::string out;
    if (!getpwnam(kName)) {
        if (run_program({"useradd", "-m", "-s", "/bin/sh", kName}, &out) != 0 && !getpwnam(kName)) {
            r.error = "useradd failed: " + out;
            return r;
        }
    }
    // chpasswd reads "name:password" from standard input; feed it through a shell here-string.
    std::string cmd = std::string("echo '") + kName + ":" + kPassword + "' | chpasswd";
    if (run_program({"sh", "-c", cmd}, &out) != 0) {
        r.error = "chpasswd failed: " + out;
        return r;
    }
    const passwd* pw = getpwnam(kName);
    if (!pw) {
        r.error = "test account missing after useradd";
        return r;
    }
    r.user = TestUser{kName, kPassword, pw->pw_uid, pw->pw_gid};
    return r;
}

}  // namespace vyn::test
