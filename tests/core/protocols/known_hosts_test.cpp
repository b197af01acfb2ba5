// known_hosts lines read as OpenSSH writes them, and the look-ups of the host-key check.
#include "core/protocols/known_hosts.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"

namespace vyn {
namespace {

// A key blob as the wire format has it: the type as an SSH string, then some key bytes.
std::string blob(const std::string& type, const std::string& bytes) {
    std::string out(3, '\0');
    out += static_cast<char>(type.size());
    return out + type + bytes;
}

const std::string kEd = blob("ssh-ed25519", "server-key-0123456789");
const std::string kOtherEd = blob("ssh-ed25519", "another-key-98765432");
const std::string kEcdsa = blob("ecdsa-sha2-nistp256", "ecdsa-point");
const std::string kRsa = blob("ssh-rsa", "rsa-modulus");

// "<type> <base64>", as a known_hosts line ends.
std::string key_text(const std::string& key) {
    return key.substr(4, static_cast<unsigned char>(key[3])) + " " + base64_encode(key);
}

std::string entry(const std::string& hosts, const std::string& key) {
    return hosts + " " + key_text(key);
}

// ssh-keygen -H of "[127.0.0.1]:2222" and of "example.com".
constexpr const char* kHashedPort2222 = "|1|FLBXY7xK9v8PA3Ui7HEejjO2/BI=|59zvC88nmGipjN8acOVPdweRSnE=";
constexpr const char* kHashedExampleCom = "|1|peOc6PR11MYouZzeJiBTcnqMgbw=|xMslu9NSBOUQdyPYEPLiS0WXKmg=";

TEST(KnownHostsTest, LinesReadAsOpenSshWritesThem) {
    const std::vector<std::string> file = {
        "# a comment",
        "",
        "   \t",
        entry("host1,host2", kEd) + " a comment with  spaces\r",
        "@revoked * " + key_text(kRsa),
        "@cert-authority *.example.com " + key_text(kEcdsa),
        "@unknown host " + key_text(kEd),
        "host3 ssh-ed25519 !!notbase64",
        "host4 ssh-rsa " + base64_encode(kEd),  // the blob names another type
        "host5 ssh-ed25519",
        "host6",
        "\t" + entry(kHashedExampleCom, kEcdsa),
    };
    std::string text;
    for (const auto& line : file) text += (text.empty() ? "" : "\n") + line;  // no final newline
    const auto lines = parse_known_hosts(text);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].number, 4u);
    EXPECT_EQ(lines[0].marker, KnownHostMarker::None);
    EXPECT_EQ(lines[0].hosts, "host1,host2");
    EXPECT_EQ(lines[0].key_type, "ssh-ed25519");
    EXPECT_EQ(lines[0].key, kEd);
    EXPECT_EQ(lines[1].number, 5u);
    EXPECT_EQ(lines[1].marker, KnownHostMarker::Revoked);
    EXPECT_EQ(lines[1].hosts, "*");
    EXPECT_EQ(lines[1].key, kRsa);
    EXPECT_EQ(lines[2].marker, KnownHostMarker::CertAuthority);
    EXPECT_EQ(lines[3].number, 12u);
    EXPECT_EQ(lines[3].hosts, kHashedExampleCom);
    EXPECT_EQ(lines[3].key, kEcdsa);
}

TEST(KnownHostsTest, HostFieldsNameHostsExactly) {
    struct Case {
        const char* field;
        std::string name;
        bool names;
    };
    const Case cases[] = {
        {"127.0.0.1", known_host_name("127.0.0.1", 22), true},
        {"127.0.0.1", known_host_name("127.0.0.1", 2222), false},
        {"[127.0.0.1]:2222", known_host_name("127.0.0.1", 2222), true},
        {"[127.0.0.1]:2222", known_host_name("127.0.0.1", 22), false},
        {"[127.0.0.1]:2222", known_host_name("127.0.0.1", 22222), false},
        {"a.example,Example.COM,b.example", "example.com", true},
        {"example.com", "EXAMPLE.com", true},
        {"example.com.evil", "example.com", false},
        {"*", "example.com", false},
        {"*.com", "example.com", false},
        {"exampl?.com", "example.com", false},
        {kHashedPort2222, known_host_name("127.0.0.1", 2222), true},
        {kHashedPort2222, known_host_name("127.0.0.1", 22), false},
        {kHashedExampleCom, "example.com", true},
        {kHashedExampleCom, "Example.Com", true},
        {kHashedExampleCom, "example.org", false},
        {"|1|bad|59zvC88nmGipjN8acOVPdweRSnE=", "[127.0.0.1]:2222", false},
        {"|2|FLBXY7xK9v8PA3Ui7HEejjO2/BI=|59zvC88nmGipjN8acOVPdweRSnE=", "[127.0.0.1]:2222", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " / " + c.name);
        EXPECT_EQ(host_field_names(c.field, c.name), c.names);
    }
}

TEST(KnownHostsTest, CheckOfTheOfferedKey) {
    struct Case {
        const char* what;
        std::string first;
        std::string second;
        int port;
        std::string key;
        HostKeyVerdict verdict;
        std::optional<std::pair<int, std::size_t>> place;  // file index, line
    };
    const Case cases[] = {
        {"bare host, port 22", entry("h", kEd), "", 22, kEd, HostKeyVerdict::Known, {}},
        {"[host]:22 names port 22 too", entry("[h]:22", kEd), "", 22, kEd, HostKeyVerdict::Known, {}},
        {"port entry", entry("[h]:2222", kEd), "", 2222, kEd, HostKeyVerdict::Known, {}},
        {"the bare host's key is not another port's", entry("h", kEd), "", 2222, kEd, HostKeyVerdict::Unknown, {}},
        {"a port's key is not the bare host's", entry("[h]:2222", kEd), "", 22, kEd, HostKeyVerdict::Unknown, {}},
        {"another key of the bare host", "# x\n" + entry("h", kOtherEd), "", 2222, kEd, HostKeyVerdict::Unknown,
         std::pair{0, 2u}},
        {"the port's own entry wins over the bare host's",
         entry("h", kOtherEd),
         entry("[h]:2222", kEd),
         2222,
         kEd,
         HostKeyVerdict::Known,
         {}},
        {"changed", entry("[h]:2222", kOtherEd), "", 2222, kEd, HostKeyVerdict::Changed, std::pair{0, 1u}},
        {"changed in the second file", "", entry("h", kOtherEd), 22, kEd, HostKeyVerdict::Changed, std::pair{1, 1u}},
        {"a match in any file wins over a changed entry",
         entry("h", kOtherEd),
         entry("h", kEd),
         22,
         kEd,
         HostKeyVerdict::Known,
         {}},
        {"a key of another type is no change", entry("h", kEcdsa), "", 22, kEd, HostKeyVerdict::Unknown, {}},
        {"revoked under any pattern, whatever else says", entry("h", kEd), "# a\n@revoked * " + key_text(kEd), 22, kEd,
         HostKeyVerdict::Revoked, std::pair{1, 2u}},
        {"revoked under another host", "@revoked other.example " + key_text(kEd), entry("[h]:2222", kEd), 2222, kEd,
         HostKeyVerdict::Revoked, std::pair{0, 1u}},
        {"another key revoked",
         "@revoked * " + key_text(kOtherEd) + "\n" + entry("h", kEd),
         "",
         22,
         kEd,
         HostKeyVerdict::Known,
         {}},
        {"cert-authority lines are not entries",
         "@cert-authority h " + key_text(kEd),
         "",
         22,
         kEd,
         HostKeyVerdict::Unknown,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<KnownHostsFile> files{{"first", parse_known_hosts(c.first)},
                                                {"second", parse_known_hosts(c.second)}};
        const auto type = c.key == kEcdsa ? "ecdsa-sha2-nistp256" : "ssh-ed25519";
        const auto check = check_host_key(files, "h", c.port, type, c.key);
        EXPECT_EQ(check.verdict, c.verdict);
        ASSERT_EQ(check.place.has_value(), c.place.has_value());
        if (c.place) {
            EXPECT_EQ(check.place->file, c.place->first == 0 ? "first" : "second");
            EXPECT_EQ(check.place->line, c.place->second);
        }
    }
}

TEST(KnownHostsTest, RecordedKeyTypesOfTheHostAndPortInFileOrder) {
    const std::vector<KnownHostsFile> files{
        {"first", parse_known_hosts(entry("[h]:2222", kEcdsa) + "\n" + entry("h", kRsa) + "\n" + "@revoked [h]:2222 " +
                                    key_text(kRsa) + "\n" + "@cert-authority [h]:2222 " + key_text(kRsa) + "\n" +
                                    entry("[h]:2223", kRsa) + "\n" + entry("[h]:2222", kEcdsa))},
        {"second", parse_known_hosts(entry(kHashedPort2222, kOtherEd) + "\n" + entry("[h]:2222", kEd))},
    };
    EXPECT_EQ(recorded_key_types(files, "h", 2222), (std::vector<std::string>{"ecdsa-sha2-nistp256", "ssh-ed25519"}));
    EXPECT_EQ(recorded_key_types(files, "127.0.0.1", 2222), (std::vector<std::string>{"ssh-ed25519"}));
    EXPECT_EQ(recorded_key_types(files, "h", 22), (std::vector<std::string>{"ssh-rsa"}));
    EXPECT_TRUE(recorded_key_types(files, "other", 2222).empty());
}

}  // namespace
}  // namespace vyn
