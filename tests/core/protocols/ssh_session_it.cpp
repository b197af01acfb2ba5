// The SSH connection's host-key check and its hints about RSA, against OpenSSH's sshd with several host
// keys, on 127.0.0.1 and, for port 22, in network namespaces of the test's own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <array>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "common/base64.hpp"
#include "core/protocols/known_hosts.hpp"
#include "core/protocols/ssh_session.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/net_namespace.hpp"
#include "support/ssh_account.hpp"
#include "support/ssh_server.hpp"

namespace vyn {
namespace {

using test::NetNamespace;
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
               " records an RSA key for this host, which this build's SSH library (libssh2 1.10) can check only "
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
             ", which does not match the entry in " + user + ":1. If the new key is expected, replace that entry"},
        {"a wrong ed25519 key recorded before ECDSA", server.wrong_known_hosts_line() + "\n",
         server.known_hosts_line("ecdsa") + "\n",
         refused + "the host key of " + host + " has changed; the server offered " + offered_ed25519 +
             ", which does not match the entry in " + agent + ":1. If the new key is expected, replace that entry"},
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

// Host-key verdicts compared with OpenSSH's client on the same known_hosts files. Each server runs in a
// network namespace of its own, listening there on port 22 and on another port, and both clients connect
// from inside it. A has ed25519 and ECDSA host keys, B an ECDSA key only, C ed25519, ECDSA and RSA keys,
// and D ECDSA keys on 256 and 384 bits without ed25519. The servers are made once for the suite.
class HostKeyVerdictTest : public ::testing::Test {
public:
    struct Server {
        NetNamespace ns;
        std::unique_ptr<SshServer> sshd;
    };
    // A server and one of its ports.
    struct Target {
        const Server* server;
        int port;
    };
    struct Verdicts {
        std::string openssh;
        std::string agent;
    };
    struct Job {
        Target target;
        std::vector<std::string> files;
    };
    struct Shared {
        std::string failure;  // no namespace: the test fails
        std::string skip;     // no server (no test account): the test skips
        TempDir dir;
        // Keys no server holds ("ecdsa384", "rsa", "dsa"), and "cert": a host certificate of A's ed25519 key.
        std::map<std::string, std::string> other;
        Server a, b, c, d;
    };

    static void SetUpTestSuite() {
        shared_ = std::make_unique<Shared>();
        Shared& s = *shared_;
        if (geteuid() != 0) {
            s.skip = "integration test needs root: it makes network namespaces and logs in as the test account";
            return;
        }
        // Sessions start on several threads at once: the library's one-time set-up is done here.
        libssh2_init(0);
        const std::pair<Server*, std::vector<std::string>> servers[] = {
            {&s.a, {"ed25519", "ecdsa"}},
            {&s.b, {"ecdsa"}},
            {&s.c, {"ed25519", "ecdsa", "rsa"}},
            {&s.d, {"ecdsa", "ecdsa384"}},
        };
        for (const auto& [server, types] : servers) {
            if (!server->ns.error().empty()) {
                s.failure = "network namespace: " + server->ns.error();
                return;
            }
            const auto& key_types = types;
            const bool entered = server->ns.run([&] {
                server->sshd =
                    std::make_unique<SshServer>(SshServerOptions{.host_key_types = key_types, .port_22 = true});
            });
            if (!entered) {
                s.failure = "cannot enter the network namespace";
                return;
            }
            if (!server->sshd->error().empty()) {
                s.skip = server->sshd->error();
                return;
            }
        }
        for (const auto& [name, type] : {std::pair{"ecdsa384", "ecdsa384"}, std::pair{"rsa", "rsa"},
                                         std::pair{"dsa", "dsa"}, std::pair{"ca", "ed25519"}}) {
            std::string out;
            if (!test::make_key(s.dir / name, "", &out, type)) {
                s.failure = "ssh-keygen: " + out;
                return;
            }
            s.other[name] = test::public_key_line(test::read_file(s.dir / (std::string(name) + ".pub")));
        }
        test::write_file(s.dir / "a_ed.pub", s.a.sshd->host_key("ed25519") + "\n");
        std::string out;
        if (test::run_program({"ssh-keygen", "-q", "-s", (s.dir / "ca").string(), "-I", "a", "-h", "-n", "127.0.0.1",
                               (s.dir / "a_ed.pub").string()},
                              &out) != 0) {
            s.failure = "ssh-keygen -s: " + out;
            return;
        }
        const std::string cert = test::read_file(s.dir / "a_ed-cert.pub");
        s.other["cert"] = cert.substr(0, cert.find(' ', cert.find(' ') + 1));
    }
    static void TearDownTestSuite() { shared_.reset(); }

    void SetUp() override {
        if (!shared_->failure.empty()) FAIL() << shared_->failure;
        if (!shared_->skip.empty()) GTEST_SKIP() << shared_->skip;
    }

    static Target other_port(const Server& server) { return {&server, server.sshd->port()}; }
    static Target port_22(const Server& server) { return {&server, 22}; }

    // What OpenSSH's sftp and the agent say of each job's files on its target: "known", "not known",
    // "changed" or "revoked", else what was printed ([job][file]). Each job runs on a thread of its own.
    static std::vector<std::vector<Verdicts>> check(const std::vector<Job>& jobs) {
        std::vector<std::vector<Verdicts>> results(jobs.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            threads.emplace_back([&jobs, &results, i] {
                const Job& job = jobs[i];
                const bool entered = job.target.server->ns.run([&] {
                    const TempDir dir;
                    for (const auto& file : job.files) {
                        write_files(dir, expand(job.target, file));
                        // The two clients read the same file at once; a thread made here is inside too.
                        std::string openssh;
                        std::thread sftp([&] { openssh = openssh_verdict(job.target, dir); });
                        const std::string agent = agent_verdict(agent_text(job.target, dir));
                        sftp.join();
                        results[i].push_back({openssh, agent});
                    }
                });
                if (!entered) results[i].assign(job.files.size(), {"namespace not entered", "namespace not entered"});
            });
        }
        for (auto& thread : threads) thread.join();
        return results;
    }

    // The agent's refusal of `file` on the target ("" when it connects), its folder written "{dir}".
    static std::string agent_refusal(const Target& target, const std::string& file) {
        std::string text = "namespace not entered";
        target.server->ns.run([&] {
            const TempDir dir;
            write_files(dir, expand(target, file));
            text = agent_text(target, dir);
            for (std::size_t at; (at = text.find(dir.path().string())) != std::string::npos;) {
                text.replace(at, dir.path().string().size(), "{dir}");
            }
        });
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
    static std::string hashed_name(const std::string& name, const std::string& salt = "0123456789abcdefghij") {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
             reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &length);
        return "|1|" + base64_encode(salt) + "|" + base64_encode(std::string(reinterpret_cast<char*>(digest), length));
    }

    static inline std::unique_ptr<Shared> shared_;

protected:
    // In a file, "{port}" stands for the target's port, "{name}" for the name looked up for it ("host" on
    // port 22, "[host]:port" otherwise) and "{hashed_name}" for that name hashed; "{hashed20}" and
    // "{hashed16}" for "[host]:port" hashed with a salt of 20 and of 16 bytes, "{hashed22}" for "[host]:22".
    static std::string expand(const Target& target, std::string file) {
        const std::string port_name = "[127.0.0.1]:" + std::to_string(target.port);
        const std::string name = known_host_name("127.0.0.1", target.port);
        const std::pair<std::string, std::string> tokens[] = {
            {"{port}", std::to_string(target.port)},
            {"{name}", name},
            {"{hashed_name}", hashed_name(name)},
            {"{hashed20}", hashed_name(port_name)},
            {"{hashed16}", hashed_name(port_name, "0123456789abcdef")},
            {"{hashed22}", hashed_name("[127.0.0.1]:22")},
        };
        for (const auto& [token, value] : tokens) {
            for (std::size_t at; (at = file.find(token)) != std::string::npos;) file.replace(at, token.size(), value);
        }
        return file;
    }

    // `file` as the user's known_hosts, and an empty file as the agent's own.
    static void write_files(const TempDir& dir, const std::string& file) {
        test::write_file(dir / "agent_known_hosts", "");
        test::write_file(dir / "known_hosts", file);
    }

    static std::string openssh_verdict(const Target& target, const TempDir& dir) {
        const SshServer& server = *target.server->sshd;
        std::string out;
        const int status =
            test::run_program(test::openssh_host_key_check(target.port, server.client_key(),
                                                           (dir / "known_hosts").string(), server.user().name),
                              &out);
        if (status == 0) return "known";
        if (out.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos) return "changed";
        if (out.find("REVOKED HOST KEY DETECTED") != std::string::npos) return "revoked";
        if (out.find("host key is known for " + known_host_name("127.0.0.1", target.port) +
                     " and you have requested strict checking") != std::string::npos) {
            return "not known";
        }
        return "sftp exit " + std::to_string(status) + ": " + out;
    }

    // "" when the agent connects with the files written, else its failure's text.
    static std::string agent_text(const Target& target, const TempDir& dir) {
        const SshServer& server = *target.server->sshd;
        const SftpConfig config{"127.0.0.1", static_cast<std::uint16_t>(target.port), server.user().name,
                                server.user().password, std::nullopt};
        auto conn = connect_ssh_session(
            config, SshOptions{{kLimit, kLimit}, {dir / "agent_known_hosts", dir / "known_hosts"}}, {});
        return conn ? "" : conn.error().display();
    }

    static std::string agent_verdict(const std::string& text) {
        if (text.empty()) return "known";
        if (text.find(" is not a known host; ") != std::string::npos) return "not known";
        if (text.find(" has changed; ") != std::string::npos) return "changed";
        if (text.find(" marks @revoked") != std::string::npos) return "revoked";
        return text;
    }
};

constexpr const char* K = "known";
constexpr const char* N = "not known";
constexpr const char* C = "changed";
constexpr const char* R = "revoked";

// The verdicts of a case on four targets, OpenSSH's; where the agent's differs by design, its own.
struct ListedCase {
    const char* what;
    std::string file;
    std::array<const char*, 4> openssh;
    std::array<const char*, 4> agent{};  // nullptr: OpenSSH's
};

void expect_verdicts(const std::vector<ListedCase>& cases, const std::vector<HostKeyVerdictTest::Verdicts>& got,
                     std::size_t target, const char* target_name) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].what) + " on " + target_name);
        const char* agent = cases[i].agent[target] ? cases[i].agent[target] : cases[i].openssh[target];
        // The file shows what its name says: a case both got wrong alike would not.
        EXPECT_EQ(got[i].openssh, cases[i].openssh[target]);
        EXPECT_EQ(got[i].agent, agent);
    }
}

std::vector<std::vector<HostKeyVerdictTest::Verdicts>> check_on(
    const std::vector<ListedCase>& cases, const std::vector<HostKeyVerdictTest::Target>& targets) {
    std::vector<std::string> files;
    for (const auto& c : cases) files.push_back(c.file);
    std::vector<HostKeyVerdictTest::Job> jobs;
    for (const auto& target : targets) jobs.push_back({target, files});
    return HostKeyVerdictTest::check(jobs);
}

TEST_F(HostKeyVerdictTest, ListedFilesGetOpenSshsVerdict) {
    const Shared& s = *shared_;
    const std::string P = "[127.0.0.1]:{port}";
    const std::string H = "127.0.0.1";
    const std::string a_ed = s.a.sshd->host_key("ed25519");
    const std::string a_ec = s.a.sshd->host_key("ecdsa");
    const std::string b_ec = s.b.sshd->host_key("ecdsa");
    const std::string other_ed = s.a.sshd->wrong_host_key();
    const std::string long_pattern(1023, 'x');
    // On A and B on their other port, then on A and B on port 22.
    const std::vector<ListedCase> cases = {
        {"bare host with the key", H + " " + a_ed + "\n", {K, N, K, C}},
        {"bare host with the key, hashed by ssh-keygen", hashed(s.dir, H + " " + a_ed) + "\n", {K, N, K, C}},
        {"bare host with another key", H + " " + other_ed + "\n", {N, N, C, C}},
        // Asked for ECDSA first on port 22 only: on another port the bare host's types are not asked for.
        {"bare host with the ECDSA key only", H + " " + a_ec + "\n", {N, N, K, C}},
        // Any line for the port, of any key type, is a change whatever the bare host says.
        {"port entry with another key, bare host with the key",
         P + " " + other_ed + "\n" + H + " " + a_ed + "\n",
         {C, C, K, C}},
        {"port entry of another type than offered, bare host with the key",
         P + " " + s.other.at("ecdsa384") + "\n" + H + " " + a_ed + "\n" + H + " " + b_ec + "\n",
         {C, C, K, K}},
        {"port entry of a DSA key, bare host with the key",
         P + " " + s.other.at("dsa") + "\n" + H + " " + a_ed + "\n" + H + " " + b_ec + "\n",
         {C, C, K, K}},
        {"the right ECDSA key, then a stale ed25519 key: ed25519 is asked first",
         P + " " + a_ec + "\n" + P + " " + other_ed + "\n",
         {C, C, N, N}},
        {"the right ed25519 and ECDSA keys", P + " " + b_ec + "\n" + P + " " + a_ed + "\n", {K, K, N, N}},
        {"port entry whose key does not read, bare host with the key",
         P + " " + damaged(a_ed) + "\n" + H + " " + a_ed,
         {K, N, K, C}},
        {"port entry hashed with a short salt, bare host with the key",
         "{hashed16} " + other_ed + "\n" + H + " " + a_ed + "\n",
         {K, N, K, C}},
        // The port negated beside * leaves that line to the bare host.
        {"the negated port entry",
         "!" + P + "," + P + " " + a_ed + "\n" + "!" + P + ",*" + " " + b_ec + "\n",
         {N, K, C, K}},
        {"the negated bare host", "!" + H + "," + H + " " + a_ed + "\n", {N, N, N, N}},
        {"the negated bare host beside * with the key, the bare host with another",
         "!" + H + ",* " + a_ed + "\n" + H + " " + other_ed + "\n",
         {K, C, C, C}},
        {"a * line with another key beside the bare host's key",
         "* " + other_ed + "\n" + H + " " + a_ed + "\n",
         {C, C, K, C}},
        {"any port of the host", "[127.0.0.1]:* " + a_ed + "\n" + "[127.0.0.1]:* " + b_ec + "\n", {K, K, N, N}},
        {"a ? in the address", "[127.0.0.?]:{port} " + a_ed + "\n" + "[127.0.0.?]:{port} " + b_ec + "\n", {K, K, N, N}},
        {"a bare pattern serves the port through the bare host", "127.0.0.* " + a_ed + "\n", {K, N, K, C}},
        {"a pattern over 1022 characters", long_pattern + "," + P + " " + a_ed + "\n", {N, N, N, N}},
        {"the right key with a form feed in its base64", P + " " + spaced(a_ed, '\f') + "\n", {K, C, N, N}},
        {"revoked with a form feed in its base64",
         P + " " + a_ed + "\n@revoked * " + spaced(a_ed, '\f') + "\n",
         {R, C, R, N}},
        // OpenSSH heeds @revoked only under the name it looks up; the agent wherever it is.
        {"revoked under the port",
         "@revoked " + P + " " + b_ec + "\n" + P + " " + b_ec + "\n" + P + " " + a_ed + "\n",
         {K, R, N, N},
         {nullptr, nullptr, nullptr, R}},
        {"a marker ending at a tab, a space later", "@revoked\t* " + a_ed + "\n" + P + " " + a_ed + "\n", {K, C, N, N}},
        {"cert-authority lines are no entries",
         "@cert-authority " + P + " " + other_ed + "\n" + H + " " + a_ed + "\n",
         {K, N, K, C}},
        {"an RSA key under a signature name for another host",
         "other.example rsa-sha2-256 " + s.other.at("rsa").substr(s.other.at("rsa").find(' ') + 1) + "\n" + P + " " +
             a_ed + "\n",
         {K, C, N, N}},
        {"a short name as the line's key type",
         P + " ED25519 " + a_ed.substr(a_ed.find(' ') + 1) + "\n" + H + " " + a_ed + "\n",
         {K, N, K, C}},
        {"a NUL ends the host field as a blank does",
         P + std::string(1, '\0') + other_ed + "\n" + H + " " + a_ed + "\n",
         {C, C, K, C}},
        {"a hashed port name", "{hashed20} " + a_ed + "\n", {K, C, N, N}},
        // Port 22's own name is the bare host: "[host]:22" in any form names nothing OpenSSH looks up.
        {"[host]:22", "[127.0.0.1]:22 " + a_ed + "\n" + "[127.0.0.1]:22 " + b_ec + "\n", {N, N, N, N}},
        {"[host]:22 hashed", "{hashed22} " + a_ed + "\n" + "{hashed22} " + b_ec + "\n", {N, N, N, N}},
        {"a ? in the address on port 22",
         "[127.0.0.?]:22 " + a_ed + "\n" + "[127.0.0.?]:22 " + b_ec + "\n",
         {N, N, N, N}},
        {"any host on port 22", "*:22 " + a_ed + "\n" + "*:22 " + b_ec + "\n", {N, N, N, N}},
        {"any bracketed host on port 22", "[*]:22 " + a_ed + "\n" + "[*]:22 " + b_ec + "\n", {N, N, N, N}},
        {"[host]:22 with the key, the bare host with another",
         "[127.0.0.1]:22 " + a_ed + "\n" + "[127.0.0.1]:22 " + b_ec + "\n" + H + " " + other_ed + "\n",
         {N, N, C, C}},
        {"[host]:22 with the key, the bare host with a type the server lacks",
         "[127.0.0.1]:22 " + a_ed + "\n" + "[127.0.0.1]:22 " + b_ec + "\n" + H + " " + s.other.at("ecdsa384") + "\n",
         {N, N, C, C}},
    };
    const auto got = check_on(cases, {other_port(s.a), other_port(s.b), port_22(s.a), port_22(s.b)});
    const char* names[] = {"A", "B", "A on port 22", "B on port 22"};
    for (std::size_t t = 0; t < got.size(); ++t) expect_verdicts(cases, got[t], t, names[t]);
}

// The key types recorded decide which key the server shows: with RSA recorded, OpenSSH may be shown the
// RSA key this build cannot ask for (the agent then refuses where OpenSSH connects, never the other way).
TEST_F(HostKeyVerdictTest, RecordedTypesDecideTheKeyShown) {
    const Shared& s = *shared_;
    const std::string c_rsa = s.c.sshd->host_key("rsa");
    const std::string c_ec = s.c.sshd->host_key("ecdsa");
    const std::string d_ec = s.d.sshd->host_key("ecdsa");
    const std::string d_ec384 = s.d.sshd->host_key("ecdsa384");
    const std::string other_ed = s.a.sshd->wrong_host_key();
    const std::string other_ec384 = s.other.at("ecdsa384");
    // On C on its other port and on port 22, then on D likewise.
    const std::vector<ListedCase> cases = {
        {"RSA beside an ECDSA type the server lacks",
         "{name} " + c_rsa + "\n{name} " + other_ec384 + "\n",
         {K, K, C, C},
         {N, N, nullptr, nullptr}},
        {"RSA alone", "{name} " + c_rsa + "\n", {K, K, C, C}, {N, N, N, N}},
        {"RSA after the right ECDSA key", "{name} " + c_ec + "\n{name} " + c_rsa + "\n", {K, K, C, C}},
        // ed25519 recorded: the usual order stands, and D, lacking ed25519, shows its first ECDSA key.
        {"a wrong ed25519 key beside the right ECDSA-384 key",
         "{name} " + other_ed + "\n{name} " + d_ec384 + "\n",
         {C, C, C, C}},
        {"the right ECDSA-384 key", "{name} " + d_ec384 + "\n", {C, C, K, K}},
        {"the ECDSA keys the other way round", "{name} " + d_ec384 + "\n{name} " + d_ec + "\n", {C, C, K, K}},
    };
    const auto got = check_on(cases, {other_port(s.c), port_22(s.c), other_port(s.d), port_22(s.d)});
    const char* names[] = {"C", "C on port 22", "D", "D on port 22"};
    for (std::size_t t = 0; t < got.size(); ++t) expect_verdicts(cases, got[t], t, names[t]);
}

TEST_F(HostKeyVerdictTest, RefusalsNameTheLine) {
    const Shared& s = *shared_;
    const std::string refused = "Transfer failed: Host key verification failed: ";
    const std::string a_ed = s.a.sshd->host_key("ed25519");
    auto offered = [](const Server& server) {
        return "the server offered ssh-ed25519 key " + server.sshd->host_key_fingerprint("ed25519");
    };
    const std::string not_known_22 = refused + "127.0.0.1 is not a known host; " + offered(s.a) +
                                     ". If that is the server's key, add it to {dir}/agent_known_hosts";
    const std::string note_22 =
        "; {dir}/known_hosts line 2 holds this key under [127.0.0.1]:22, a name OpenSSH "
        "does not read for port 22: record it under 127.0.0.1";
    EXPECT_EQ(agent_refusal(port_22(s.a), "# x\n[127.0.0.1]:22 " + a_ed + "\n"), not_known_22 + note_22);
    EXPECT_EQ(agent_refusal(port_22(s.a), "# x\n{hashed22} " + a_ed + "\n"), not_known_22 + note_22);
    EXPECT_EQ(agent_refusal(port_22(s.a), "# x\n[127.0.0.1]:* " + a_ed + "\n"), not_known_22);
    EXPECT_EQ(agent_refusal(port_22(s.a), "# x\n127.0.0.1 " + s.a.sshd->wrong_host_key() + "\n"),
              refused + "the host key of 127.0.0.1 has changed; " + offered(s.a) +
                  ", which does not match the entry in {dir}/known_hosts:2. If the new key is expected, replace that "
                  "entry");
    const std::string c_port = "[127.0.0.1]:" + std::to_string(s.c.sshd->port());
    EXPECT_EQ(agent_refusal(other_port(s.c),
                            "{name} " + s.other.at("ecdsa384") + "\n{name} " + s.c.sshd->host_key("rsa") + "\n"),
              refused + c_port + " is not a known host; " + offered(s.c) +
                  ". If that is the server's key, add it to {dir}/agent_known_hosts; {dir}/known_hosts line 2 records "
                  "an RSA key for this host, which this build's SSH library (libssh2 1.10) can check only with SHA-1: "
                  "add the server's ed25519 or ECDSA key");
}

// Files made from a fixed seed out of the lines above: names of the port and of the bare host, plain and
// hashed, patterns, negations, other hosts, markers, damaged keys and white space inside the base64.
// Each port gets files of its own: the differences kept by design are left out (a key marked @revoked
// under a name OpenSSH does not look up; RSA entries under the name it looks up).
std::vector<std::string> generated_files(std::mt19937& random, const std::vector<std::string>& names,
                                         const std::vector<std::string>& keys,
                                         const std::vector<std::string>& revoked_names,
                                         const std::vector<std::string>& rsa_names, const std::string& rsa) {
    auto pick = [&random](const std::vector<std::string>& from) -> const std::string& {
        return from[random() % from.size()];
    };
    std::vector<std::string> files;
    for (int n = 0; n < 40; ++n) {
        std::string file;
        const int lines = 1 + static_cast<int>(random() % 5);
        for (int i = 0; i < lines; ++i) {
            const unsigned kind = random() % 20;
            const std::string& key = pick(keys);
            if (kind == 0) {
                file += "# a comment\n";
            } else if (kind <= 3) {
                file += "@revoked " + pick(revoked_names) + " " + key + "\n";
            } else if (kind <= 5) {
                file += "@cert-authority " + pick(names) + " " + key + "\n";
            } else {
                file += (key == rsa ? pick(rsa_names) : pick(names)) + " " + key + "\n";
            }
        }
        files.push_back(file);
    }
    return files;
}

std::vector<std::string> generated_names() {
    const std::string P = "[127.0.0.1]:{port}";
    const std::string H = "127.0.0.1";
    return {P,
            H,
            "{hashed20}",
            "{hashed16}",
            "{hashed22}",
            HostKeyVerdictTest::hashed_name(H, "abcdefghij0123456789"),
            "*",
            "[127.0.0.1]:*",
            "[127.0.0.?]:{port}",
            "[127.0.0.1]:22",
            "127.0.0.?",
            "127.0.0.*",
            "*:{port}",
            "*:22",
            "[*]:22",
            "[*]:{port}",
            "!" + P + ",*",
            "!" + H + ",*",
            "!" + P + "," + P,
            "other.example",
            "OTHER.example," + P,
            "[127.0.0.1]:{port}0"};
}

TEST_F(HostKeyVerdictTest, GeneratedFilesGetOpenSshsVerdict) {
    const Shared& s = *shared_;
    const std::string P = "[127.0.0.1]:{port}";
    const std::string H = "127.0.0.1";
    const std::string hashed_h = hashed_name(H, "abcdefghij0123456789");
    const std::vector<std::string> keys = {s.a.sshd->host_key("ed25519"),
                                           s.a.sshd->host_key("ecdsa"),
                                           s.b.sshd->host_key("ecdsa"),
                                           s.d.sshd->host_key("ecdsa384"),
                                           s.a.sshd->wrong_host_key(),
                                           s.other.at("ecdsa384"),
                                           s.other.at("dsa"),
                                           damaged(s.a.sshd->host_key("ed25519")),
                                           damaged(s.b.sshd->host_key("ecdsa")),
                                           spaced(s.a.sshd->host_key("ed25519"), '\f'),
                                           spaced(s.b.sshd->host_key("ecdsa"), '\v'),
                                           s.other.at("rsa")};
    std::mt19937 random(20261218);
    // @revoked only under names that apply to the name looked up; RSA keys only under names that do not.
    const auto other_port_files =
        generated_files(random, generated_names(), keys, {P, "*", "[127.0.0.1]:*", "{hashed20}"},
                        {H, "other.example", "127.0.0.*", "!" + P + ",*", hashed_h}, s.other.at("rsa"));
    const auto port_22_files = generated_files(
        random, generated_names(), keys, {H, "*", "{hashed_name}", "127.0.0.?"},
        {"other.example", "[127.0.0.1]:22", "[127.0.0.1]:*", "*:22", "{hashed22}", "!" + H + ",*"}, s.other.at("rsa"));
    std::vector<Job> jobs;
    for (const Server* server : {&s.a, &s.b, &s.d}) {
        jobs.push_back({other_port(*server), other_port_files});
        jobs.push_back({port_22(*server), port_22_files});
    }
    const auto got = check(jobs);
    std::map<std::string, int> seen;  // verdicts met, so the files are shown to cover them all
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        for (std::size_t n = 0; n < jobs[j].files.size(); ++n) {
            SCOPED_TRACE("file " + std::to_string(n) + " on port " + std::to_string(jobs[j].target.port) + ":\n" +
                         jobs[j].files[n]);
            EXPECT_EQ(got[j][n].agent, got[j][n].openssh) << "job " << j;
            ++seen[got[j][n].openssh];
        }
    }
    for (const char* verdict : {K, N, C, R}) EXPECT_GT(seen[verdict], 0) << verdict;
}

// Files that also hold the forms where the agent differs from OpenSSH by design: a key marked @revoked
// under any name, RSA keys under any name, certificates written as plain entries. The agent may refuse
// more, never connect more.
TEST_F(HostKeyVerdictTest, WhereTheAgentConnectsOpenSshConnects) {
    const Shared& s = *shared_;
    const std::vector<std::string> names = generated_names();
    const std::vector<std::string> keys = {s.a.sshd->host_key("ed25519"),
                                           s.a.sshd->host_key("ecdsa"),
                                           s.b.sshd->host_key("ecdsa"),
                                           s.c.sshd->host_key("ed25519"),
                                           s.c.sshd->host_key("rsa"),
                                           s.d.sshd->host_key("ecdsa384"),
                                           s.a.sshd->wrong_host_key(),
                                           s.other.at("ecdsa384"),
                                           s.other.at("rsa"),
                                           s.other.at("cert"),
                                           spaced(s.c.sshd->host_key("rsa"), '\f')};
    std::mt19937 random(20261219);
    const auto files = generated_files(random, names, keys, names, names, "");
    std::vector<Job> jobs;
    for (const Server* server : {&s.a, &s.b, &s.c, &s.d}) {
        jobs.push_back({other_port(*server), files});
        jobs.push_back({port_22(*server), files});
    }
    const auto got = check(jobs);
    int agent_connected = 0;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        for (std::size_t n = 0; n < files.size(); ++n) {
            if (got[j][n].agent != K) continue;
            ++agent_connected;
            EXPECT_EQ(got[j][n].openssh, K) << "file " << n << " on port " << jobs[j].target.port << ":\n" << files[n];
        }
    }
    EXPECT_GT(agent_connected, 0);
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
