// The SSH connection's host-key check and its hints about RSA, against OpenSSH's sshd on 127.0.0.1
// with several host keys.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/base64.hpp"
#include "core/protocols/ssh_session.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/ssh_server.hpp"

namespace vyn {
namespace {

using test::SshServer;
using test::SshServerOptions;
using test::TempDir;

constexpr auto kLimit = std::chrono::seconds(5);

// A known_hosts line as `ssh-keygen -H` rewrites it.
std::string hashed(const TempDir& dir, const std::string& line) {
    const auto file = dir / "to_hash";
    test::write_file(file, line + "\n");
    std::string out;
    if (test::run_program({"ssh-keygen", "-H", "-f", file.string()}, &out) != 0) return "ssh-keygen -H failed: " + out;
    std::string text = test::read_file(file);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

class SshSessionTest : public ::testing::Test {
protected:
    // Connects with the two files as the agent's and the user's known_hosts; "" when it connects, else
    // the failure's text.
    std::string connect(const SftpConfig& config, const std::string& agent_file, const std::string& user_file) const {
        test::write_file(agent_known_hosts(), agent_file);
        test::write_file(user_known_hosts(), user_file);
        auto conn =
            connect_ssh_session(config, SshOptions{{kLimit, kLimit}, {agent_known_hosts(), user_known_hosts()}}, {});
        if (conn) return "";
        return conn.error().display();
    }
    static SftpConfig password_config(const SshServer& server) {
        return SftpConfig{"127.0.0.1", server.port(), server.user().name, server.user().password, std::nullopt};
    }
    std::filesystem::path agent_known_hosts() const { return dir_ / "agent_known_hosts"; }
    std::filesystem::path user_known_hosts() const { return dir_ / "known_hosts"; }

    TempDir dir_;
};

TEST_F(SshSessionTest, HostKeyCheckAsksForRecordedTypesFirst) {
    const SshServer server(SshServerOptions{.host_key_types = {"ed25519", "ecdsa", "rsa"}});
    if (!server.error().empty()) GTEST_SKIP() << server.error();
    const std::string host = "[127.0.0.1]:" + std::to_string(server.port());
    const std::string agent = agent_known_hosts().string();
    const std::string user = user_known_hosts().string();
    const std::string ed25519 = server.host_key("ed25519");
    const std::string offered_ed25519 = "ssh-ed25519 key " + server.host_key_fingerprint("ed25519");
    const std::string refused = "Transfer failed: Host key verification failed: ";
    const std::string unknown = refused + host + " is not a known host; the server offered " + offered_ed25519 +
                                ". If that is the server's key, add it to " + agent;
    auto rsa_only = [](const std::string& file, int line) {
        return "; " + file + " line " + std::to_string(line) +
               " records only an RSA key for this host, which this build's SSH library (libssh2 1.10) can check only "
               "with SHA-1: add the server's ed25519 or ECDSA key";
    };
    struct Case {
        const char* what;
        std::string agent_file;
        std::string user_file;
        std::string expected;  // "" when it connects
    };
    const Case cases[] = {
        {"only the ECDSA key recorded", "", server.known_hosts_line("ecdsa") + "\n", ""},
        {"only the ECDSA key recorded, hashed", "", hashed(dir_, server.known_hosts_line("ecdsa")) + "\n", ""},
        // The type recorded first is asked first: the wrong ed25519 entry after it is never consulted...
        {"ECDSA recorded before a wrong ed25519 key", server.known_hosts_line("ecdsa") + "\n",
         server.wrong_known_hosts_line() + "\n", ""},
        // ...and the other way round the server shows its ed25519 key, which that entry does not hold.
        {"a wrong ed25519 key recorded before ECDSA", server.wrong_known_hosts_line() + "\n",
         server.known_hosts_line("ecdsa") + "\n",
         refused + "the host key of " + host + " has changed; the server offered " + offered_ed25519 +
             ", which does not match the entry in " + agent + ". If the new key is expected, replace that entry"},
        {"revoked under * while the other file lists it", "@revoked * " + ed25519 + "\n",
         server.known_hosts_line() + "\n",
         refused + "the server " + host + " offered " + offered_ed25519 + ", which " + agent +
             " line 1 marks @revoked"},
        {"revoked under another host, hashed entry elsewhere", hashed(dir_, server.known_hosts_line()) + "\n",
         "# keys we no longer trust\n@revoked old.example.org " + ed25519 + " retired 2024\n",
         refused + "the server " + host + " offered " + offered_ed25519 + ", which " + user + " line 2 marks @revoked"},
        {"another of its keys revoked", "@revoked * " + server.host_key("ecdsa") + "\n",
         server.known_hosts_line() + "\n", ""},
        {"the bare host with another key", "", "# port 22\n127.0.0.1 " + server.wrong_host_key() + "\n",
         unknown + " (" + user +
             " line 2 holds a different key for the bare host 127.0.0.1, which is not this port's entry)"},
        {"a * pattern", "", "* " + ed25519 + "\n", unknown},
        // This build cannot verify RSA host keys with SHA-2, which is all sshd offers for them: asked for RSA
        // first, the server shows its ed25519 key.
        {"only the RSA key recorded", "", "# rsa\n" + server.known_hosts_line("rsa") + "\n",
         unknown + rsa_only(user, 2)},
        {"only the bare host's RSA key recorded", "127.0.0.1 " + server.host_key("rsa") + "\n", "",
         unknown + rsa_only(agent, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(connect(password_config(server), c.agent_file, c.user_file), c.expected);
    }
    // Every refusal came before any credential was sent: only the connecting cases logged in.
    auto logins = [&server] {
        const std::string log = server.log_text();
        std::size_t n = 0;
        for (auto at = log.find("Accepted password for"); at != std::string::npos;
             at = log.find("Accepted password for", at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_TRUE(test::eventually([&] { return logins() == 4; }, std::chrono::seconds(5))) << server.log_text();
    EXPECT_EQ(server.log_text().find("Failed password"), std::string::npos) << server.log_text();
}

// On a port other than 22 the bare host's entries count as OpenSSH's client counts them: each file gives the
// agent the verdict OpenSSH's sftp gives with the same file.
TEST_F(SshSessionTest, BareHostEntriesGetOpenSshsVerdict) {
    const SshServer server(SshServerOptions{.host_key_types = {"ed25519", "ecdsa"}});
    if (!server.error().empty()) GTEST_SKIP() << server.error();
    const std::string port_name = "[127.0.0.1]:" + std::to_string(server.port());
    const std::string right = "127.0.0.1 " + server.host_key() + "\n";
    // A hashed name with a salt of 16 bytes, which OpenSSH does not read as a name.
    auto short_salt_hash = [](const std::string& name) {
        const std::string salt = "0123456789abcdef";
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
             reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &length);
        return "|1|" + base64_encode(salt) + "|" + base64_encode(std::string(reinterpret_cast<char*>(digest), length));
    };
    // The server's ed25519 key with a byte after it, which OpenSSH does not read as a key.
    const std::string unreadable_key =
        "ssh-ed25519 " + base64_encode(base64_decode(server.host_key().substr(12)).value_or("") + '\0');
    struct Case {
        const char* what;
        std::string file;
        const char* verdict;
    };
    const Case cases[] = {
        {"bare host with the key", right, "known"},
        {"bare host with the key, hashed", hashed(dir_, "127.0.0.1 " + server.host_key()) + "\n", "known"},
        {"bare host with another key", "127.0.0.1 " + server.wrong_host_key() + "\n", "not known"},
        {"port entry with another key, bare host with the key", server.wrong_known_hosts_line() + "\n" + right,
         "changed"},
        // The server shows the ed25519 key it prefers: the bare host's ECDSA key is never asked for.
        {"bare host with the ECDSA key only", "127.0.0.1 " + server.host_key("ecdsa") + "\n", "not known"},
        {"port entry whose key does not read, bare host with the key", port_name + " " + unreadable_key + "\n" + right,
         "known"},
        {"port entry hashed with a short salt, bare host with the key",
         short_salt_hash(port_name) + " " + server.wrong_host_key() + "\n" + right, "known"},
        {"bare host with the key, also revoked", right + "@revoked 127.0.0.1 " + server.host_key() + "\n", "revoked"},
    };
    auto agent_verdict = [&](const std::string& file) {
        const std::string text = connect(password_config(server), "", file);
        if (text.empty()) return std::string("known");
        if (text.find(" is not a known host; ") != std::string::npos) return std::string("not known");
        if (text.find(" has changed; ") != std::string::npos) return std::string("changed");
        if (text.find(" marks @revoked") != std::string::npos) return std::string("revoked");
        return text;
    };
    auto openssh_verdict = [&]() {
        std::string out;
        const int status = test::run_program({"sftp",
                                              "-b",
                                              "/dev/null",
                                              "-F",
                                              "/dev/null",
                                              "-P",
                                              std::to_string(server.port()),
                                              "-i",
                                              server.client_key().string(),
                                              "-o",
                                              "IdentitiesOnly=yes",
                                              "-o",
                                              "IdentityAgent=none",
                                              "-o",
                                              "BatchMode=yes",
                                              "-o",
                                              "UpdateHostKeys=no",
                                              "-o",
                                              "StrictHostKeyChecking=yes",
                                              "-o",
                                              "UserKnownHostsFile=" + user_known_hosts().string(),
                                              "-o",
                                              "GlobalKnownHostsFile=/dev/null",
                                              server.user().name + "@127.0.0.1"},
                                             &out);
        if (status == 0) return std::string("known");
        if (out.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos) return std::string("changed");
        if (out.find("REVOKED HOST KEY DETECTED") != std::string::npos) return std::string("revoked");
        if (out.find("host key is known for " + port_name + " and you have requested strict checking") !=
            std::string::npos) {
            return std::string("not known");
        }
        return "sftp exit " + std::to_string(status) + ": " + out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string agent = agent_verdict(c.file);
        const std::string openssh = openssh_verdict();
        EXPECT_EQ(agent, openssh);
        // The file shows what its name says: a case both got wrong alike would not.
        EXPECT_EQ(openssh, c.verdict);
    }
}

TEST_F(SshSessionTest, RefusedRsaKeyGetsTheLibraryNote) {
    const SshServer server(SshServerOptions{.rsa_client_keys = true});
    if (!server.error().empty()) GTEST_SKIP() << server.error();
    std::string out;
    ASSERT_EQ(
        test::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "id_stranger").string()}, &out),
        0)
        << out;
    const std::string refused =
        "Transfer failed: Public key authentication failed: [Session(-18)] Username/PublicKey combination invalid";
    const std::string note =
        "; note: this build's SSH library (libssh2 1.10) signs RSA keys with SHA-1 only, which OpenSSH 8.8 and later "
        "refuse: if the key is authorized, use an ed25519 or ECDSA key";
    struct Case {
        const char* what;
        std::filesystem::path key;
        std::string expected;
    };
    const Case cases[] = {
        {"authorized RSA key, OpenSSH format", server.rsa_client_key(), refused + note},
        {"authorized RSA key, PEM", server.rsa_pem_client_key(), refused + note},
        {"authorized RSA key, PKCS#8", server.rsa_pkcs8_client_key(), refused + note},
        {"ed25519 key that is not authorized", dir_ / "id_stranger", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SftpConfig config{"127.0.0.1", server.port(), server.user().name, std::nullopt, c.key.string()};
        EXPECT_EQ(connect(config, server.known_hosts_line() + "\n", ""), c.expected);
    }
    // The server refused the RSA keys for their SHA-1 signatures, not as unknown keys.
    EXPECT_TRUE(test::eventually([&server] {
        return server.log_text().find("signature algorithm ssh-rsa not in PubkeyAcceptedAlgorithms") !=
               std::string::npos;
    })) << server.log_text();
}

TEST_F(SshSessionTest, RsaOnlyHostGetsTheKeyExchangeHint) {
    const SshServer server(SshServerOptions{.host_key_types = {"rsa"}});
    if (!server.error().empty()) GTEST_SKIP() << server.error();
    EXPECT_EQ(connect(password_config(server), server.known_hosts_line("rsa") + "\n", ""),
              "Transfer failed: SSH handshake failed: [Session(-5)] Unable to exchange encryption keys; the server may "
              "offer only host-key types this build's SSH library (libssh2 1.10) lacks, such as RSA with SHA-2");
    // sshd found no host-key type in common with the ones libssh2 asked for.
    EXPECT_TRUE(test::eventually([&server] {
        return server.log_text().find("no matching host key type found") != std::string::npos;
    })) << server.log_text();
}

}  // namespace
}  // namespace vyn
