// The set-up and clean-up of the local account the integration tests log in as, run by ctest before the
// first and after the last of them: "setup" gives the account a password for this run; "cleanup" locks it
// again and shows that no password of the account is usable any more.
#include <crypt.h>
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "support/test_user.hpp"

namespace {

using namespace vyn::test;

constexpr int kSkipped = 77;  // the tests' SKIP_RETURN_CODE

// No crypt(3) hash starts with '!' or '*', so a shadow field that does matches no password; the run's own
// password is tried too. No key may be left for a key login either.
int check_no_login_left(const std::string& former_password) {
    const spwd* sp = getspnam(kTestUserName);
    if (!sp) {
        std::printf("no account %s: no password to use\n", kTestUserName);
        return 0;
    }
    const std::string field = sp->sp_pwdp ? sp->sp_pwdp : "";
    if (field.empty() || (field[0] != '!' && field[0] != '*')) {
        std::fprintf(stderr, "the password of %s is still usable after the tests\n", kTestUserName);
        return 1;
    }
    if (!former_password.empty()) {
        const char* hash = crypt(former_password.c_str(), field.c_str());
        if (hash && field == hash) {
            std::fprintf(stderr, "the run's password still matches the account %s\n", kTestUserName);
            return 1;
        }
    }
    const passwd* pw = getpwnam(kTestUserName);
    const std::string keys = std::string(pw ? pw->pw_dir : "") + "/.ssh/authorized_keys";
    if (pw && access(keys.c_str(), F_OK) == 0) {
        std::fprintf(stderr, "%s is still there after the tests\n", keys.c_str());
        return 1;
    }
    std::printf("the password of %s is locked (no password matches) and no key is authorized\n", kTestUserName);
    return 0;
}

int cleanup() {
    const TestUserResult before = ensure_test_user();
    const ReleaseResult released = release_test_user(getppid());
    if (!released.error.empty()) {
        std::fprintf(stderr, "%s\n", released.error.c_str());
        return 1;
    }
    if (released.state == Release::in_use) {
        std::printf("another test run still uses the account %s: left to it\n", kTestUserName);
        return kSkipped;
    }
    return check_no_login_left(before.user.password);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc == 2 ? argv[1] : "";
    if (command != "setup" && command != "cleanup") {
        std::fprintf(stderr, "usage: %s setup|cleanup\n", argv[0]);
        return 2;
    }
    if (geteuid() != 0) {
        std::printf("needs root: the integration tests that log in as %s are skipped\n", kTestUserName);
        return kSkipped;
    }
    if (command == "cleanup") return cleanup();
    // ctest starts this program: the account is recorded as used by that test run.
    const std::string error = set_up_test_user(getppid());
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("the account %s has a password for this test run\n", kTestUserName);
    return 0;
}
