// The local account that the SSH and FTP test servers log in as. The suite's set-up test creates it and
// gives it a password random for that run, kept in a root-only file; the suite's clean-up test locks the
// password again. All of it needs root.
#pragma once

#include <sys/types.h>

#include <string>

namespace vyn::test {

inline constexpr const char* kTestUserName = "vyntest";

struct TestUser {
    std::string name;
    std::string password;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The account with this run's password. Empty `error` on success; tests skip with the error text when not
// running as root or when the account was not set up (the tests did not run through ctest).
struct TestUserResult {
    TestUser user;
    std::string error;
};
TestUserResult ensure_test_user();

// For the suite's set-up and clean-up tests. Test runs of several build trees may share the account at the
// same time: each is recorded by its runner's process (ctest), and the last run to end locks the account.

// Creates the account when missing, gives it this run's password (a new one unless another run still uses
// the account) and records `runner`. Returns an error text, empty on success.
std::string set_up_test_user(pid_t runner);

// Forgets `runner` and every recorded runner that has ended. When no run is left, locks the account's
// password and removes the password file and the account's ~/.ssh/authorized_keys.
enum class Release { locked, in_use };
struct ReleaseResult {
    Release state = Release::locked;
    std::string error;
};
ReleaseResult release_test_user(pid_t runner);

}  // namespace vyn::test
