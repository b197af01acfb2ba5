// The RSA check of private-key files, on keys made by ssh-keygen.
#include "core/protocols/ssh_key_file.hpp"

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

TEST(SshKeyFileTest, RsaKeysAreToldFromOthersWithoutTheirSecret) {
    const test::TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> keygen;
        bool rsa;
    };
    // The smallest RSA keys ssh-keygen makes and one round of its passphrase hashing: the check reads the
    // key's type, not its strength, and larger keys only cost time.
    const Case cases[] = {
        {"rsa", {"-t", "rsa", "-b", "1024", "-N", ""}, true},
        {"rsa-pem", {"-t", "rsa", "-b", "1024", "-m", "PEM", "-N", ""}, true},
        // The public key of an OpenSSH-format key is readable without the passphrase.
        {"rsa-encrypted", {"-t", "rsa", "-b", "1024", "-a", "1", "-N", "secret-phrase"}, true},
        {"rsa-pem-encrypted", {"-t", "rsa", "-b", "1024", "-m", "PEM", "-N", "secret-phrase"}, true},
        {"rsa-pkcs8", {"-t", "rsa", "-b", "1024", "-m", "PKCS8", "-N", ""}, true},
        // An encrypted PKCS#8 key does not show its algorithm without the passphrase.
        {"rsa-pkcs8-encrypted", {"-t", "rsa", "-b", "1024", "-m", "PKCS8", "-N", "secret-phrase"}, false},
        {"ed25519", {"-t", "ed25519", "-N", ""}, false},
        {"ecdsa", {"-t", "ecdsa", "-N", ""}, false},
        {"ecdsa-pem", {"-t", "ecdsa", "-m", "PEM", "-N", ""}, false},
        {"ecdsa-pkcs8", {"-t", "ecdsa", "-m", "PKCS8", "-N", ""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{"ssh-keygen", "-q", "-C", "", "-f", (dir / c.name).string()};
        argv.insert(argv.end(), c.keygen.begin(), c.keygen.end());
        std::string out;
        ASSERT_EQ(test::run_program(argv, &out), 0) << out;
        EXPECT_EQ(is_rsa_private_key_file(dir / c.name), c.rsa);
    }
    EXPECT_FALSE(is_rsa_private_key_file(dir / "absent"));

    // A PKCS#8 key whose body is cut is not taken for RSA either.
    const std::string pkcs8 = test::read_file(dir / "rsa-pkcs8");
    ASSERT_NE(pkcs8.find("-----BEGIN PRIVATE KEY-----"), std::string::npos) << pkcs8;
    EXPECT_FALSE(is_rsa_private_key(pkcs8.substr(0, 100) + "\n-----END PRIVATE KEY-----\n"));

    // An OpenSSH-format key whose body is cut or damaged is not taken for RSA.
    const std::string rsa = test::read_file(dir / "rsa");
    const std::string head = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (const std::string& text : {head + "b3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\n-----END OPENSSH PRIVATE KEY-----\n",
                                    head + "!!!!\n" + rsa.substr(head.size()), rsa.substr(0, rsa.size() / 2)}) {
        EXPECT_FALSE(is_rsa_private_key(text));
    }
}

}  // namespace
}  // namespace vyn
