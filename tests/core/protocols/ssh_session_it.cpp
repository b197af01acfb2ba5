// The SSH connection's host-key check and its hints about RSA, against OpenSSH's sshd on 127.0.0.1
// with several host keys.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <random>
#include <tuple>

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
        // ed25519 is asked first whichever line comes first: the server shows that key, which the entry of its
        // type does not hold.
        {"ECDSA recorded before a wrong ed25519 key", server.known_hosts_line("ecdsa") + "\n",
         server.wrong_known_hosts_line() + "\n",
         refused + "the host key of " + host + " has changed; the server offered " + offered_ed25519 +
             ", which does not match the entry in " + user + ". If the new key is expected, replace that entry"},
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
        {"a * pattern", "", "* " + ed25519 + "\n", ""},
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

// Host-key verdicts compared with OpenSSH's client on the same known_hosts files, against two servers on a
// port other than 22: A with ed25519 and ECDSA host keys, B with an ECDSA key only.
class HostKeyVerdictTest : public SshSessionTest {
protected:
    void SetUp() override {
        if (!a_.error().empty()) GTEST_SKIP() << a_.error();
        if (!b_.error().empty()) GTEST_SKIP() << b_.error();
        for (const auto& [name, type, bits] : {std::tuple{"ecdsa384", "ecdsa", "384"}, std::tuple{"rsa", "rsa", "2048"},
                                               std::tuple{"dsa", "dsa", "1024"}}) {
            std::string out;
            const auto path = dir_ / name;
            ASSERT_EQ(test::run_program(
                          {"ssh-keygen", "-q", "-t", type, "-b", bits, "-N", "", "-C", "", "-f", path.string()}, &out),
                      0)
                << out;
            const std::string text = test::read_file(path.string() + ".pub");
            other_[name] = text.substr(0, text.find_last_not_of(" \n") + 1);
        }
    }

    // What OpenSSH's sftp and the agent say of `file` when connecting to `server`: "known", "not known",
    // "changed" or "revoked", else what was printed. In the file "{port}" stands for the server's port, and
    // "{hashed20}" and "{hashed16}" for its port name hashed with a salt of 20 and of 16 bytes.
    std::pair<std::string, std::string> verdicts(const SshServer& server, std::string file) {
        const std::string port_name = "[127.0.0.1]:" + std::to_string(server.port());
        const std::pair<std::string, std::string> tokens[] = {
            {"{port}", std::to_string(server.port())},
            {"{hashed20}", hashed_name(port_name, "0123456789abcdefghij")},
            {"{hashed16}", hashed_name(port_name, "0123456789abcdef")},
        };
        for (const auto& [token, value] : tokens) {
            for (std::size_t at; (at = file.find(token)) != std::string::npos;) file.replace(at, token.size(), value);
        }
        return {openssh_verdict(server, file), agent_verdict(server, file)};
    }

    std::string openssh_verdict(const SshServer& server, const std::string& file) const {
        test::write_file(user_known_hosts(), file);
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
        if (status == 0) return "known";
        if (out.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos) return "changed";
        if (out.find("REVOKED HOST KEY DETECTED") != std::string::npos) return "revoked";
        const std::string port_name = "[127.0.0.1]:" + std::to_string(server.port());
        if (out.find("host key is known for " + port_name + " and you have requested strict checking") !=
            std::string::npos) {
            return "not known";
        }
        return "sftp exit " + std::to_string(status) + ": " + out;
    }

    std::string agent_verdict(const SshServer& server, const std::string& file) const {
        const std::string text = connect(password_config(server), "", file);
        if (text.empty()) return "known";
        if (text.find(" is not a known host; ") != std::string::npos) return "not known";
        if (text.find(" has changed; ") != std::string::npos) return "changed";
        if (text.find(" marks @revoked") != std::string::npos) return "revoked";
        return text;
    }

    // "type base64" of a key blob.
    static std::string key_text(const std::string& type, const std::string& blob) {
        return type + " " + base64_encode(blob);
    }
    static std::pair<std::string, std::string> split_key(const std::string& key) {
        const std::size_t space = key.find(' ');
        return {key.substr(0, space), base64_decode(key.substr(space + 1)).value_or("")};
    }
    // The key with a byte after its blob, which OpenSSH does not read as a key.
    static std::string damaged(const std::string& key) {
        const auto [type, blob] = split_key(key);
        return key_text(type, blob + '\0');
    }
    // The key with white space that is no blank inside its base64, which OpenSSH skips.
    static std::string spaced(const std::string& key, char space) {
        std::string text = key;
        text.insert(key.find(' ') + 9, 1, space);
        return text;
    }
    // A hashed name as `ssh-keygen -H` writes it, with a salt of our choice (OpenSSH reads only 20 bytes).
    static std::string hashed_name(const std::string& name, const std::string& salt) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
             reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &length);
        return "|1|" + base64_encode(salt) + "|" + base64_encode(std::string(reinterpret_cast<char*>(digest), length));
    }

    const SshServer a_{SshServerOptions{.host_key_types = {"ed25519", "ecdsa"}}};
    const SshServer b_{SshServerOptions{.host_key_types = {"ecdsa"}}};
    std::map<std::string, std::string> other_;  // keys no server holds: "ecdsa384", "rsa", "dsa"
};

TEST_F(HostKeyVerdictTest, ListedFilesGetOpenSshsVerdict) {
    const std::string P = "[127.0.0.1]:{port}";
    const std::string H = "127.0.0.1";
    const std::string a_ed = a_.host_key("ed25519");
    const std::string a_ec = a_.host_key("ecdsa");
    const std::string b_ec = b_.host_key("ecdsa");
    const std::string other_ed = a_.wrong_host_key();
    const std::string long_pattern(1023, 'x');
    struct Case {
        const char* what;
        std::string file;
        const char* on_a;  // the verdict on server A
        const char* on_b;  // and on server B
    };
    const Case cases[] = {
        {"bare host with the key", H + " " + a_ed + "\n", "known", "not known"},
        {"bare host with the key, hashed by ssh-keygen", hashed(dir_, H + " " + a_ed) + "\n", "known", "not known"},
        {"bare host with another key", H + " " + other_ed + "\n", "not known", "not known"},
        {"bare host with the ECDSA key only: the server shows ed25519", H + " " + a_ec + "\n", "not known",
         "not known"},
        // Any line for the port, of any key type, is a change whatever the bare host says.
        {"port entry with another key, bare host with the key", P + " " + other_ed + "\n" + H + " " + a_ed + "\n",
         "changed", "changed"},
        {"port entry of another type than offered, bare host with the key",
         P + " " + other_["ecdsa384"] + "\n" + H + " " + a_ed + "\n" + H + " " + b_ec + "\n", "changed", "changed"},
        {"port entry of a DSA key, bare host with the key",
         P + " " + other_["dsa"] + "\n" + H + " " + a_ed + "\n" + H + " " + b_ec + "\n", "changed", "changed"},
        {"the right ECDSA key, then a stale ed25519 key: ed25519 is asked first",
         P + " " + a_ec + "\n" + P + " " + other_ed + "\n", "changed", "changed"},
        {"the right ed25519 and ECDSA keys", P + " " + b_ec + "\n" + P + " " + a_ed + "\n", "known", "known"},
        {"port entry whose key does not read, bare host with the key", P + " " + damaged(a_ed) + "\n" + H + " " + a_ed,
         "known", "not known"},
        {"port entry hashed with a short salt, bare host with the key",
         "{hashed16} " + other_ed + "\n" + H + " " + a_ed + "\n", "known", "not known"},
        // The port negated beside * leaves that line to the bare host.
        {"the negated port entry", "!" + P + "," + P + " " + a_ed + "\n" + "!" + P + ",*" + " " + b_ec + "\n",
         "not known", "known"},
        {"the negated bare host", "!" + H + "," + H + " " + a_ed + "\n", "not known", "not known"},
        {"a * line with another key beside the bare host's key", "* " + other_ed + "\n" + H + " " + a_ed + "\n",
         "changed", "changed"},
        {"any port of the host", "[127.0.0.1]:* " + a_ed + "\n", "known", "changed"},
        {"a ? in the address", "[127.0.0.?]:{port} " + a_ed + "\n" + "[127.0.0.?]:{port} " + b_ec + "\n", "known",
         "known"},
        {"a bare pattern serves the port through the bare host", "127.0.0.* " + a_ed + "\n", "known", "not known"},
        {"a pattern over 1022 characters", long_pattern + "," + P + " " + a_ed + "\n", "not known", "not known"},
        {"the right key with a form feed in its base64", P + " " + spaced(a_ed, '\f') + "\n", "known", "changed"},
        {"revoked with a form feed in its base64", P + " " + a_ed + "\n@revoked * " + spaced(a_ed, '\f') + "\n",
         "revoked", "changed"},
        {"revoked under the port", "@revoked " + P + " " + b_ec + "\n" + P + " " + b_ec + "\n" + P + " " + a_ed + "\n",
         "known", "revoked"},
        {"a marker ending at a tab, a space later", "@revoked\t* " + a_ed + "\n" + P + " " + a_ed + "\n", "known",
         "changed"},
        {"cert-authority lines are no entries", "@cert-authority " + P + " " + other_ed + "\n" + H + " " + a_ed + "\n",
         "known", "not known"},
        {"an RSA key under a signature name for another host",
         "other.example rsa-sha2-256 " + other_["rsa"].substr(other_["rsa"].find(' ') + 1) + "\n" + P + " " + a_ed +
             "\n",
         "known", "changed"},
        {"a short name as the line's key type",
         P + " ED25519 " + a_ed.substr(a_ed.find(' ') + 1) + "\n" + H + " " + a_ed + "\n", "known", "not known"},
        {"a NUL ends the host field as a blank does",
         P + std::string(1, '\0') + other_ed + "\n" + H + " " + a_ed + "\n", "changed", "changed"},
        {"a hashed port name", "{hashed20} " + a_ed + "\n", "known", "changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [server, expected] : {std::pair{&a_, c.on_a}, std::pair{&b_, c.on_b}}) {
            SCOPED_TRACE(server == &a_ ? "server A" : "server B");
            const auto [openssh, agent] = verdicts(*server, c.file);
            EXPECT_EQ(agent, openssh);
            // The file shows what its name says: a case both got wrong alike would not.
            EXPECT_EQ(openssh, expected);
        }
    }
}

// Files made from a fixed seed out of the lines above: names of the port and of the bare host, plain and
// hashed, patterns, negations, other hosts, markers, damaged keys and white space inside the base64. Two
// differences are kept by design and left out: a key marked @revoked under any name is refused (OpenSSH
// heeds only the lines of the name it looks up), and RSA entries for the port, which this build's SSH
// library cannot ask for with SHA-2.
TEST_F(HostKeyVerdictTest, GeneratedFilesGetOpenSshsVerdict) {
    const std::string P = "[127.0.0.1]:{port}";
    const std::string H = "127.0.0.1";
    const std::vector<std::string> any_names = {P,
                                                H,
                                                "{hashed20}",
                                                "{hashed16}",
                                                hashed_name(H, "abcdefghij0123456789"),
                                                "*",
                                                "[127.0.0.1]:*",
                                                "[127.0.0.?]:{port}",
                                                "127.0.0.?",
                                                "127.0.0.*",
                                                "*:{port}",
                                                "!" + P + ",*",
                                                "!" + H + ",*",
                                                "!" + P + "," + P,
                                                "other.example",
                                                "OTHER.example," + P,
                                                "[127.0.0.1]:{port}0"};
    // Names under which the port's own lines may hold an RSA key or be marked @revoked.
    const std::vector<std::string> bare_names = {H, "other.example", "127.0.0.*", "!" + P + ",*",
                                                 hashed_name(H, "abcdefghij0123456789")};
    const std::vector<std::string> port_names = {P, "*", "[127.0.0.1]:*", "{hashed20}"};
    const std::vector<std::string> keys = {a_.host_key("ed25519"),
                                           a_.host_key("ecdsa"),
                                           b_.host_key("ecdsa"),
                                           a_.wrong_host_key(),
                                           other_["ecdsa384"],
                                           other_["dsa"],
                                           damaged(a_.host_key("ed25519")),
                                           damaged(b_.host_key("ecdsa")),
                                           spaced(a_.host_key("ed25519"), '\f'),
                                           spaced(b_.host_key("ecdsa"), '\v'),
                                           other_["rsa"]};
    std::mt19937 random(20261218);
    auto pick = [&random](const std::vector<std::string>& from) -> const std::string& {
        return from[random() % from.size()];
    };
    std::map<std::string, int> seen;  // verdicts met, so the files are shown to cover them all
    for (int n = 0; n < 40; ++n) {
        std::string file;
        const int lines = 1 + static_cast<int>(random() % 5);
        for (int i = 0; i < lines; ++i) {
            const unsigned kind = random() % 20;
            const std::string& key = pick(keys);
            if (kind == 0) {
                file += "# a comment\n";
            } else if (kind <= 3) {
                file += "@revoked " + pick(port_names) + " " + key + "\n";
            } else if (kind <= 5) {
                file += "@cert-authority " + pick(any_names) + " " + key + "\n";
            } else {
                file += (key == other_["rsa"] ? pick(bare_names) : pick(any_names)) + " " + key + "\n";
            }
        }
        SCOPED_TRACE("file " + std::to_string(n) + ":\n" + file);
        for (const SshServer* server : {&a_, &b_}) {
            const auto [openssh, agent] = verdicts(*server, file);
            EXPECT_EQ(agent, openssh) << (server == &a_ ? "server A" : "server B");
            ++seen[openssh];
        }
    }
    for (const char* verdict : {"known", "not known", "changed", "revoked"}) EXPECT_GT(seen[verdict], 0) << verdict;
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
