// SSH public key blobs read as OpenSSH reads them in known_hosts files.
#include "core/protocols/ssh_public_key.hpp"

#include <gtest/gtest.h>

#include "core/protocols/ssh_key_samples.hpp"

namespace vyn {
namespace {

using test::fields;
using test::kEcdsa;
using test::kEd;
using test::kRsa;

TEST(SshPublicKeyTest, KeysReadAsOpenSshReadsThem) {
    const auto ed = fields(kEd);
    const auto ec = fields(kEcdsa);
    const auto rsa = fields(kRsa);
    std::string off_curve = ec[2];
    off_curve.back() = static_cast<char>(off_curve.back() ^ 1);
    const std::string compressed = static_cast<char>(2 + (ec[2].back() & 1)) + ec[2].substr(1, 32);
    // A modulus of 1023 and one of 1024 bits: OpenSSH reads RSA keys of 1024 bits and more.
    const std::string modulus_1023 = "\x40" + std::string(126, '\0') + "\x01";
    const std::string modulus_1024 = std::string("\0\x80", 2) + std::string(126, '\0') + "\x01";
    struct Case {
        const char* what;
        std::string key;
        bool read;
    };
    // Each checked with ssh-keygen -l, which reads a key as known_hosts lines are read.
    const Case cases[] = {
        {"ed25519", kEd, true},
        {"ed25519 of 31 bytes", ssh_string(ed[0]) + ssh_string(ed[1].substr(0, 31)), false},
        {"ed25519 with a byte after it", kEd + '\0', false},
        {"ECDSA", kEcdsa, true},
        {"ECDSA point off the curve", ssh_string(ec[0]) + ssh_string(ec[1]) + ssh_string(off_curve), false},
        {"ECDSA point compressed", ssh_string(ec[0]) + ssh_string(ec[1]) + ssh_string(compressed), false},
        {"ECDSA of another curve than its type", ssh_string(ec[0]) + ssh_string("nistp384") + ssh_string(ec[2]), false},
        {"ECDSA with a byte after it", kEcdsa + 'x', false},
        {"RSA", kRsa, true},
        {"RSA modulus with a second leading zero", ssh_string(rsa[0]) + ssh_string(rsa[1]) + ssh_string('\0' + rsa[2]),
         true},
        {"RSA exponent empty", ssh_string(rsa[0]) + ssh_string("") + ssh_string(rsa[2]), true},
        {"RSA modulus negative", ssh_string(rsa[0]) + ssh_string(rsa[1]) + ssh_string(rsa[2].substr(1)), false},
        {"RSA modulus of 1023 bits", ssh_string(rsa[0]) + ssh_string(rsa[1]) + ssh_string(modulus_1023), false},
        {"RSA modulus of 1024 bits", ssh_string(rsa[0]) + ssh_string(rsa[1]) + ssh_string(modulus_1024), true},
        {"RSA with an empty string after it", kRsa + ssh_string(""), false},
        {"DSA of four numbers",
         ssh_string("ssh-dss") + ssh_string("\x01") + ssh_string("\x01") + ssh_string("\x01") + ssh_string("\x01"),
         true},
        {"DSA of three numbers", ssh_string("ssh-dss") + ssh_string("\x01") + ssh_string("\x01") + ssh_string("\x01"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_ssh_public_key(c.key).has_value(), c.read);
    }
    // A key written another way reads as OpenSSH writes it, so that the two compare equal.
    const std::pair<const char*, std::string> rewritten[] = {
        {"RSA modulus with a second leading zero", ssh_string(rsa[0]) + ssh_string(rsa[1]) + ssh_string('\0' + rsa[2])},
        {"RSA exponent with a leading zero", ssh_string(rsa[0]) + ssh_string('\0' + rsa[1]) + ssh_string(rsa[2])},
        {"ed25519 named ED25519", ssh_string("ED25519") + ssh_string(ed[1])},
    };
    for (const auto& [what, key] : rewritten) {
        SCOPED_TRACE(what);
        const auto read = read_ssh_public_key(key);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->canonical, what[0] == 'e' ? kEd : kRsa);
    }
}

}  // namespace
}  // namespace vyn
