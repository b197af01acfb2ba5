// The local account that the SSH and FTP test servers log in as (created once, needs root).
#pragma once

#include <sys/types.h>

#include <string>

namespace vyn::test {

struct TestUser {
    std::string name;
    std::string password;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Creates the account when missing and sets its password. Empty `error` on success; tests skip
// with the error text when not running as root.
struct TestUserResult {
    TestUser user;
    std::string error;
};
TestUserResult ensure_test_user();

}  // namespace vyn::test
