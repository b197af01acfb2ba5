// known_hosts lines read as OpenSSH writes them, and the look-ups of the host-key check.
#include "core/protocols/known_hosts.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "core/protocols/ssh_key_samples.hpp"

namespace vyn {
namespace {

using test::fields;
using test::kEcdsa;
using test::kEd;
using test::kOtherEd;
using test::kRsa;

// "<type> <base64>", as a known_hosts line ends.
std::string key_text(const std::string& key) {
    // The key is in SSH wire form, which opens with a four-byte big-endian length and the type
    // name. Reading the fourth byte alone is enough for names under 256 bytes: "ssh-ed25519" gives
    // 11, so the eleven characters from offset 4 are the name. The cast keeps a length of 128 or
    // more from turning negative where char is signed.
    return key.substr(4, static_cast<unsigned char>(key[3])) + " " + base64_encode(key);
}

// Builds an unmarked line. The host field goes in verbatim, so a pattern list or a hashed name
// serves as well as a plain one.
std::string entry(const std::string& hosts, const std::string& key) {
    return hosts + " " + key_text(key);
}

// ssh-keygen -H of "[127.0.0.1]:2222", of "example.com", of "h" and of "[h]:22".
constexpr const char* kHashedPort2222 = "|1|FLBXY7xK9v8PA3Ui7HEejjO2/BI=|59zvC88nmGipjN8acOVPdweRSnE=";
// The salted hash covers the name in lower case, so a look-up has to fold case before hashing: the
// host field cases below find this entry for "Example.Com" too.
constexpr const char* kHashedExampleCom = "|1|peOc6PR11MYouZzeJiBTcnqMgbw=|xMslu9NSBOUQdyPYEPLiS0WXKmg=";
// A hash can't be searched for a part of the name, so this entry and the next are unrelated to a
// look-up although both stand for the host h: each is found by hashing that exact spelling.
constexpr const char* kHashedH = "|1|enqjSwR0zH6MrIzBoKqzPfEF/CE=|FVLUc1taCpVrSR2owoCDzp8gGjA=";
constexpr const char* kHashedHPort22 = "|1|R68el04mfBpqz8A7T7xfHW1fuvQ=|bgkPGEFTSVXGkkB/eTP6AK9JxdM=";
// "[h]:2222" hashed the same way with a salt of 16 bytes, which OpenSSH does not read.
constexpr const char* kHashedHPort2222ShortSalt = "|1|AAECAwQFBgcICQoLDA0ODw==|tZH0s2auqxjdWMvp15hEQqRCgqo=";

// Lines that can't be used are dropped without failing the whole file, and the ones kept still
// carry their position in it, because messages to the user point at that line.
TEST(KnownHostsTest, LinesReadAsOpenSshWritesThem) {
    // Four of the twelve lines survive: the 4th, 5th, 6th and 12th. The others are blank, a
    // comment, or have an unknown marker, bad base64, a type that differs from the blob's, or
    // missing fields.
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
    // The newline goes in front of each line once there is text, so the empty second element still
    // takes up a line of its own. The first element must not be empty, or its newline would be
    // lost and the numbers expected below would be one too high.
    for (const auto& line : file) text += (text.empty() ? "" : "\n") + line;  // no final newline
    const auto lines = parse_known_hosts(text);
    // Fatal on a mismatch, since the checks below index four elements.
    ASSERT_EQ(lines.size(), 4u);
    // Counted from 1 over all lines, the three skipped ones before it included.
    EXPECT_EQ(lines[0].number, 4u);
    EXPECT_EQ(lines[0].marker, KnownHostMarker::None);
    EXPECT_EQ(lines[0].hosts, "host1,host2");
    EXPECT_EQ(lines[0].key_type, "ssh-ed25519");
    // The key is held as decoded bytes, not as base64, and neither the trailing comment nor the
    // carriage return has got into it.
    EXPECT_EQ(lines[0].key, kEd);
    EXPECT_EQ(lines[1].number, 5u);
    EXPECT_EQ(lines[1].marker, KnownHostMarker::Revoked);
    EXPECT_EQ(lines[1].hosts, "*");
    EXPECT_EQ(lines[1].key, kRsa);
    EXPECT_EQ(lines[2].marker, KnownHostMarker::CertAuthority);
    // Two edge cases in one: the line starts with a tab, and it ends at the end of the text
    // without a newline.
    EXPECT_EQ(lines[3].number, 12u);
    // A hashed host field is kept as written. Parsing can't resolve it; it takes a candidate name
    // to hash, which happens at the look-up.
    EXPECT_EQ(lines[3].hosts, kHashedExampleCom);
    EXPECT_EQ(lines[3].key, kEcdsa);
}

// Several cases rebuild a key blob under another type name by cutting off the original name and
// its length: 4 + 7 = 11 bytes for "ssh-rsa" and 4 + 19 = 23 for "ecdsa-sha2-nistp256". What
// follows is the untouched rest of the key.
TEST(KnownHostsTest, LineFormsReadAsOpenSshReadsThem) {
    const std::string ed = base64_encode(kEd);
    const std::string rsa = base64_encode(kRsa);
    struct Case {
        const char* what;
        // A std::string and not a char pointer, because two cases hold a NUL byte, at which a C
        // string would end.
        std::string line;
        const char* key_type;  // nullptr when the line is skipped
    };
    // Each as OpenSSH 9.2's ssh read it (the integration test runs it on such files).
    const Case cases[] = {
        {"plain", "h ssh-ed25519 " + ed, "ssh-ed25519"},
        {"white space inside the base64", "h ssh-ed25519 " + ed.substr(0, 9) + "\v\f" + ed.substr(9) + "\r",
         "ssh-ed25519"},
        {"an RSA key under a signature name", "h rsa-sha2-256 " + rsa, "ssh-rsa"},
        {"a short name as the line's type", "h ED25519 " + ed, nullptr},
        {"an unknown type", "h ssh-foo " + ed, nullptr},
        {"a blob of another type", "h ecdsa-sha2-nistp256 " + ed, nullptr},
        // The blob may name a plain type by its short name, case aside, but ECDSA's names no curve.
        {"a blob named ED25519", "h ssh-ed25519 " + base64_encode(ssh_string("ED25519") + ssh_string(fields(kEd)[1])),
         "ssh-ed25519"},
        {"a blob named rsa", "h ssh-rsa " + base64_encode(ssh_string("rsa") + kRsa.substr(11)), "ssh-rsa"},
        {"a blob named ECDSA", "h ecdsa-sha2-nistp256 " + base64_encode(ssh_string("ECDSA") + kEcdsa.substr(23)),
         nullptr},
        {"a blob named as a certificate",
         "h ssh-ed25519 " + base64_encode(ssh_string("ssh-ed25519-cert-v01@openssh.com") + ssh_string(fields(kEd)[1])),
         nullptr},
        {"a marker ending at a tab", "@revoked\th\tssh-ed25519\t" + ed, "ssh-ed25519"},
        // OpenSSH ends a marker at the line's first space when there is one, wherever it is.
        {"a marker ending at a tab, a space later", "@revoked\th ssh-ed25519 " + ed, nullptr},
        {"two markers", "@revoked @revoked h ssh-ed25519 " + ed, nullptr},
        {"a NUL ends the host field like a blank", "h" + std::string(1, '\0') + "ssh-ed25519 " + ed, "ssh-ed25519"},
        {"a NUL inside the base64 ends it", "h ssh-ed25519 " + ed.substr(0, 20) + std::string(1, '\0') + ed.substr(20),
         nullptr},
        {"the key type at the end of the line", "h ssh-ed25519", nullptr},
        {"a comment where the type is", "h #ssh-ed25519 " + ed, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto lines = parse_known_hosts(c.line + "\n");
        // A null key_type stands for a skipped line, so the count is checked before anything is
        // indexed.
        ASSERT_EQ(lines.size(), c.key_type ? 1u : 0u);
        if (c.key_type) {
            // This is the type of the key itself, not the word on the line: "rsa-sha2-256" on the
            // line and "rsa" in the blob both come out as "ssh-rsa". Later comparisons by type
            // rely on that one spelling.
            EXPECT_EQ(lines[0].key_type, c.key_type);
        }
    }
}

// A field names a host when at least one pattern matches and no negated one does, in whatever
// order they stand. So "*,!example.com" rejects example.com, and "!example.org" alone names
// nothing, since a negation that doesn't apply is not a match.
TEST(KnownHostsTest, HostFieldsMatchAsOpenSshMatchesThem) {
    struct Case {
        std::string field;
        std::string name;
        bool names;
    };
    // Patterns have to cover the whole name, and `*` may need a second try: in "e*a*e.com" against
    // "example.com" the stars take "x" and "mpl". A backslash escapes nothing. An empty pattern
    // before a comma matches the empty name, while nothing after a final comma counts as a
    // pattern, hence "," is true and "example.com," is false.
    const Case cases[] = {
        {"127.0.0.1", known_host_name("127.0.0.1", 22), true},
        {"127.0.0.1", known_host_name("127.0.0.1", 2222), false},
        {"[127.0.0.1]:2222", known_host_name("127.0.0.1", 2222), true},
        {"[127.0.0.1]:2222", known_host_name("127.0.0.1", 22), false},
        {"[127.0.0.1]:2222", known_host_name("127.0.0.1", 22222), false},
        {"a.example,Example.COM,b.example", "example.com", true},
        {"example.com", "EXAMPLE.com", true},
        {"example.com.evil", "example.com", false},
        {"*", "example.com", true},
        {"*", "[127.0.0.1]:2222", true},
        {"*.com", "example.com", true},
        {"*.COM", "example.com", true},
        {"*.com", "example.org", false},
        {"exampl?.com", "example.com", true},
        {"exampl?.com", "exampl.com", false},
        {"e*e*e.com", "eeexample.com", true},
        {"e*x*z.com", "example.com", false},
        {"e*a*e.com", "example.com", true},
        {"[127.0.0.1]:*", "[127.0.0.1]:2222", true},
        {"[127.0.0.?]:2222", "[127.0.0.1]:2222", true},
        {"127.0.0.*", "[127.0.0.1]:2222", false},
        {"!example.com,*", "example.com", false},
        {"*,!example.com", "example.com", false},
        {"!example.org,*", "example.com", true},
        {"!example.org", "example.com", false},
        {"!*.COM,example.com", "example.com", false},
        {",example.com", "example.com", true},
        {"example.com,", "", false},
        {",", "", true},
        // OpenSSH takes no pattern over 1022 characters: one makes the whole field match nothing.
        {"example.com," + std::string(1022, 'x'), "example.com", true},
        {"example.com," + std::string(1023, 'x'), "example.com", false},
        {"example.com,!" + std::string(1023, 'x'), "example.com", false},
        {kHashedPort2222, known_host_name("127.0.0.1", 2222), true},
        {kHashedPort2222, known_host_name("127.0.0.1", 22), false},
        {kHashedExampleCom, "example.com", true},
        {kHashedExampleCom, "Example.Com", true},
        {kHashedExampleCom, "example.org", false},
        {"|1|bad|59zvC88nmGipjN8acOVPdweRSnE=", "[127.0.0.1]:2222", false},
        {kHashedH, "h", true},
        {kHashedHPort2222ShortSalt, known_host_name("h", 2222), false},
        {"|2|FLBXY7xK9v8PA3Ui7HEejjO2/BI=|59zvC88nmGipjN8acOVPdweRSnE=", "[127.0.0.1]:2222", false},
        // Wildcards against names holding `*` and `?` themselves, each as ssh-keygen -F matched them: the
        // pattern's `*` may take the name's `*` as any other character.
        {"*b", "*ab", true},
        {"*x", "x*x", true},
        {"**a", "xa", true},
        {"*a*a", "aa", true},
        {"*a*a", "a", false},
        {"a?c", "a*c", true},
        {"?", "*", true},
        {"*?*", "", false},
        {"x*", "*", false},
        {"a*b*c", "a*b", false},
        {"*.b", "*.b", true},
        {"*\\*", "a*", false},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters, as some fields run past a thousand.
        SCOPED_TRACE(c.field.substr(0, 40) + " / " + c.name);
        EXPECT_EQ(host_field_names(c.field, c.name), c.names);
    }
}

// Together the cases fix the order of the decision. A revoked line holding the offered key comes
// first, whatever host it names. Next come the unmarked lines naming the host and port: the key in
// any of them means Known, otherwise Changed, apart from the RSA cases of the next test. The bare
// host's lines are asked for another port when no line names that port, and they can then yield
// Known but not Changed.
TEST(KnownHostsTest, CheckOfTheOfferedKey) {
    struct Case {
        const char* what;
        // The text of two files, since an entry in one must be weighed against the entries of the
        // other. An empty string is a file without lines.
        std::string first;
        std::string second;
        int port;
        // The offered key in wire form. Recorded keys are compared with it as keys, not byte for
        // byte: an RSA line whose last number has a needless leading zero still matches.
        std::string key;
        HostKeyVerdict verdict;
        std::optional<std::pair<int, std::size_t>> place;  // file index, line
    };
    const Case cases[] = {
        {"bare host, port 22", entry("h", kEd), "", 22, kEd, HostKeyVerdict::Known, {}},
        // OpenSSH looks up the bare host alone for port 22.
        {"[host]:22 is not read for port 22", entry("[h]:22", kEd), "", 22, kEd, HostKeyVerdict::Unknown, {}},
        {"[host]:22 beside the bare host's other key", entry("[h]:22", kEd), entry("h", kOtherEd), 22, kEd,
         HostKeyVerdict::Changed, std::pair{1, 1u}},
        {"a negated host beside the bare host's other key", "!h,* " + key_text(kEd), entry("h", kOtherEd), 22, kEd,
         HostKeyVerdict::Changed, std::pair{1, 1u}},
        {"port entry", entry("[h]:2222", kEd), "", 2222, kEd, HostKeyVerdict::Known, {}},
        // As in OpenSSH, the bare host's entries vouch for another port with the very key offered...
        {"the bare host's key serves another port", entry("h", kEd), "", 2222, kEd, HostKeyVerdict::Known, {}},
        {"the bare host's key serves another port, hashed",
         "",
         entry(kHashedH, kEd),
         2222,
         kEd,
         HostKeyVerdict::Known,
         {}},
        {"the bare host's key after another of its keys",
         entry("h", kOtherEd),
         entry("h", kEd),
         2222,
         kEd,
         HostKeyVerdict::Known,
         {}},
        // ...and only those: not "[host]:22", not the other way round, not another type.
        {"[host]:22 does not serve another port", entry("[h]:22", kEd), "", 2222, kEd, HostKeyVerdict::Unknown, {}},
        {"a port's key is not the bare host's", entry("[h]:2222", kEd), "", 22, kEd, HostKeyVerdict::Unknown, {}},
        {"another key of the bare host", "# x\n" + entry("h", kOtherEd), "", 2222, kEd, HostKeyVerdict::Unknown,
         std::pair{0, 2u}},
        {"another type of the bare host", entry("h", kEcdsa), "", 2222, kEd, HostKeyVerdict::Unknown, {}},
        // The port's own entry of the offered type decides: a bare entry with the key does not override it.
        {"the port's other key wins over the bare host's key", entry("h", kEd), entry("[h]:2222", kOtherEd), 2222, kEd,
         HostKeyVerdict::Changed, std::pair{1, 1u}},
        // Any line for the port counts, whatever its key type: the bare host is asked only when there is none.
        {"the port's entry of another type wins over the bare host's key", entry("[h]:2222", kEcdsa), entry("h", kEd),
         2222, kEd, HostKeyVerdict::Changed, std::pair{0, 1u}},
        {"a * line with another key wins over the bare host's key", "* " + key_text(kOtherEd), entry("h", kEd), 2222,
         kEd, HostKeyVerdict::Changed, std::pair{0, 1u}},
        {"a port pattern with the key", "[h]:222? " + key_text(kEd), "", 2222, kEd, HostKeyVerdict::Known, {}},
        {"a negated name is no entry of it", "!h,h " + key_text(kEd), "", 22, kEd, HostKeyVerdict::Unknown, {}},
        {"a negated port is no entry of it, the bare host still asked",
         "![h]:2222,* " + key_text(kOtherEd),
         entry("h", kEd),
         2222,
         kEd,
         HostKeyVerdict::Known,
         {}},
        {"an RSA key written with extra zeros and a signature name",
         "",
         "h rsa-sha2-512 " +
             base64_encode(ssh_string("ssh-rsa") + ssh_string(fields(kRsa)[1]) + ssh_string('\0' + fields(kRsa)[2])),
         22,
         kRsa,
         HostKeyVerdict::Known,
         {}},
        {"an entry OpenSSH cannot read is no change",
         "[h]:2222 ssh-ed25519 " + base64_encode(kEd + '\0'),
         entry("h", kEd),
         2222,
         kEd,
         HostKeyVerdict::Known,
         {}},
        {"a hashed name with a short salt is no entry",
         entry(kHashedHPort2222ShortSalt, kOtherEd),
         "",
         2222,
         kEd,
         HostKeyVerdict::Unknown,
         {}},
        {"revoked under the bare host while it also lists the key", entry("h", kEd), "@revoked h " + key_text(kEd),
         2222, kEd, HostKeyVerdict::Revoked, std::pair{1, 1u}},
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
        {"a key of another type is a change", entry("h", kEcdsa), "", 22, kEd, HostKeyVerdict::Changed,
         std::pair{0, 1u}},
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
        // The host is "h" throughout, so only the entries, port and key vary. The key type is read
        // from the blob's first field, which keeps it from disagreeing with the key.
        const auto check = check_host_key(files, "h", c.port, fields(c.key)[0], c.key);
        EXPECT_EQ(check.verdict, c.verdict);
        // Fatal, because the place is dereferenced below when one is expected.
        ASSERT_EQ(check.place.has_value(), c.place.has_value());
        if (c.place) {
            EXPECT_EQ(check.place->file, c.place->first == 0 ? "first" : "second");
            // Line numbers start again in each file, so the file and the line are needed together
            // to find the entry.
            EXPECT_EQ(check.place->line, c.place->second);
        }
    }
}

// An entry of another type normally makes the verdict Changed, as the ECDSA cases above show. With
// an RSA entry among those consulted, and none of the offered type, the verdict is Unknown instead
// and rsa_entry names the RSA line, so the user can be told that the host is recorded under a key
// it did not show.
TEST(KnownHostsTest, EntriesRecordingRsaButNotTheOfferedTypeAreNamed) {
    // A well-formed RSA key that merely has to differ from kRsa. The explicit lengths keep the NUL
    // bytes, which would otherwise end the literals. The modulus is 2 + 126 + 1 = 129 bytes: 128
    // bytes starting with 0x80, after a zero byte that keeps the number positive in SSH's signed
    // encoding.
    const std::string other_rsa = ssh_string("ssh-rsa") + ssh_string(std::string("\x01\x00\x01", 3)) +
                                  ssh_string(std::string("\0\x80", 2) + std::string(126, '\0') + "\x01");
    struct Case {
        const char* what;
        std::string file;
        int port;
        std::string key;
        std::optional<std::size_t> rsa_entry;  // its line
        // Cases that leave this out expect Unknown.
        HostKeyVerdict verdict = HostKeyVerdict::Unknown;
    };
    const Case cases[] = {
        {"this port's RSA entries", entry("[h]:2222", kRsa) + "\n" + entry("[h]:2222", kRsa), 2222, kEd, 1},
        {"the bare host's RSA entry serves another port", "# x\n" + entry("h", kRsa), 2222, kEd, 2},
        {"this port's before the bare host's", entry("h", kRsa) + "\n" + entry("[h]:2222", kRsa), 2222, kEd, 2},
        {"port 22", entry("[h]:2222", kRsa) + "\n" + entry("h", kRsa), 22, kEcdsa, 2},
        // OpenSSH would have asked for ECDSA, then RSA: a server lacking that ECDSA key shows its RSA key.
        {"an ECDSA entry besides", entry("[h]:2222", kEcdsa) + "\n" + entry("[h]:2222", kRsa), 2222, kEd, 2},
        {"an entry of the offered type besides",
         entry("[h]:2222", kRsa) + "\n" + entry("[h]:2222", kOtherEd),
         2222,
         kEd,
         {},
         HostKeyVerdict::Changed},
        // The port's entries are all OpenSSH would consult.
        {"the bare host's ed25519 entry besides", entry("[h]:2222", kRsa) + "\n" + entry("h", kOtherEd), 2222, kEd, 1},
        {"marked lines are no entries", "@cert-authority [h]:2222 " + key_text(kEcdsa) + "\n" + entry("[h]:2222", kRsa),
         2222, kEd, 2},
        {"no entry", entry("other", kRsa), 2222, kEd, {}},
        {"the server offered another RSA key", entry("h", kRsa), 2222, other_rsa, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto check =
            check_host_key({{"known_hosts", parse_known_hosts(c.file)}}, "h", c.port, fields(c.key)[0], c.key);
        EXPECT_EQ(check.verdict, c.verdict);
        // With a single file in play the line alone identifies the entry, so the optional entry is
        // reduced to an optional number.
        EXPECT_EQ(check.rsa_entry ? std::optional(check.rsa_entry->line) : std::nullopt, c.rsa_entry);
    }
}

// For port 22 the look-up uses the bare host, so a line written as "[h]:22" does not count even
// when it holds the right key. The verdict stays Unknown and port_22_entry tells which line the
// user probably meant to apply.
TEST(KnownHostsTest, EntriesWrittenForPort22ByNameArePointedOut) {
    struct Case {
        const char* what;
        std::string file;
        std::optional<std::size_t> port_22_entry;  // its line
        HostKeyVerdict verdict = HostKeyVerdict::Unknown;
    };
    const Case cases[] = {
        {"written out", "# x\n" + entry("[h]:22", kEd), 2},
        {"in capitals, among other names", entry("other,[H]:22", kEd), 1},
        {"hashed", entry(kHashedHPort22, kEd), 1},
        {"after a line of it with another key", entry("[h]:22", kOtherEd) + "\n" + entry("[h]:22", kEd), 2},
        // Patterns name it only through their wildcards.
        {"any port", entry("[h]:*", kEd), {}},
        {"any host on port 22", entry("*:22", kEd), {}},
        {"negated beside its name", entry("[h]:22,![h]:2?", kEd), {}},
        {"another key", entry("[h]:22", kOtherEd), {}},
        {"a certificate authority", "@cert-authority [h]:22 " + key_text(kEd), {}},
        // Only a refusal as not known gets the note.
        {"beside the bare host's other key",
         entry("[h]:22", kEd) + "\n" + entry("h", kOtherEd),
         {},
         HostKeyVerdict::Changed},
        {"beside the bare host's key", entry("[h]:22", kEd) + "\n" + entry("h", kEd), {}, HostKeyVerdict::Known},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto check = check_host_key({{"known_hosts", parse_known_hosts(c.file)}}, "h", 22, "ssh-ed25519", kEd);
        EXPECT_EQ(check.verdict, c.verdict);
        // Checked in the Known and Changed cases too, where it must be empty although a matching
        // "[h]:22" line is there.
        EXPECT_EQ(check.port_22_entry ? std::optional(check.port_22_entry->line) : std::nullopt, c.port_22_entry);
    }
    // Another port has no such note: "[h]:22" is simply another port's entry there.
    EXPECT_FALSE(
        check_host_key({{"known_hosts", parse_known_hosts(entry("[h]:22", kEd))}}, "h", 2222, "ssh-ed25519", kEd)
            .port_22_entry);
}

// The server picks its host key by the client's order of preference. Asking first for a type
// already recorded avoids being shown a valid key of another type, which the check would then
// refuse.
TEST(KnownHostsTest, HostKeyAlgorithmsAskForTheRecordedTypesFirst) {
    // RSA takes three places because one kind of key signs under three algorithm names, the SHA-2
    // ones ahead of "ssh-rsa".
    const std::vector<std::string_view> usual = {"ssh-ed25519",
                                                 "ecdsa-sha2-nistp256",
                                                 "ecdsa-sha2-nistp384",
                                                 "ecdsa-sha2-nistp521",
                                                 "rsa-sha2-512",
                                                 "rsa-sha2-256",
                                                 "ssh-rsa"};
    struct Case {
        // Key types as the files record them, not signature algorithms, so a single "ssh-rsa"
        // moves all three RSA names forward.
        std::vector<std::string> recorded;
        // The complete list expected. Types that aren't recorded move back but stay in, in their
        // usual order, so a server that has none of the recorded keys can still be reached and its
        // key judged.
        std::vector<std::string_view> asked;
    };
    const Case cases[] = {
        {{}, usual},
        {{"ecdsa-sha2-nistp384"},
         {"ecdsa-sha2-nistp384", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp521", "rsa-sha2-512",
          "rsa-sha2-256", "ssh-rsa"}},
        {{"ecdsa-sha2-nistp521", "ssh-rsa"},
         {"ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256",
          "ecdsa-sha2-nistp384"}},
        // With ed25519 recorded, the usual order stands as it is, as OpenSSH keeps it.
        {{"ssh-ed25519", "ecdsa-sha2-nistp384"}, usual},
        {{"ssh-ed25519", "ssh-rsa"}, usual},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.recorded));
        // Compares order and length, so a dropped or repeated algorithm fails as well.
        EXPECT_EQ(host_key_algorithms(c.recorded), c.asked);
    }
}

// These are the types handed on to set the algorithm order, so marked lines must not count: a
// revoked or certificate authority key says nothing about which key the host will show.
TEST(KnownHostsTest, RecordedKeyTypesOfTheHostAndPortInTheAgentsOrder) {
    // RSA appears four times in the first file but not once as a plain entry of "[h]:2222": it is
    // the bare host's, revoked, a certificate authority's, or another port's. The ECDSA entry is
    // there twice to show that a type is listed once.
    const std::vector<KnownHostsFile> files{
        {"first", parse_known_hosts(entry("[h]:2222", kEcdsa) + "\n" + entry("h", kRsa) + "\n" + "@revoked [h]:2222 " +
                                    key_text(kRsa) + "\n" + "@cert-authority [h]:2222 " + key_text(kRsa) + "\n" +
                                    entry("[h]:2223", kRsa) + "\n" + entry("[h]:2222", kEcdsa))},
        {"second", parse_known_hosts(entry(kHashedPort2222, kOtherEd) + "\n" + entry("[h]:2222", kEd))},
    };
    // Ed25519 leads although its line is in the second file, after both ECDSA lines: the order
    // goes by type, not by place.
    EXPECT_EQ(recorded_key_types(files, "h", 2222), (std::vector<std::string>{"ssh-ed25519", "ecdsa-sha2-nistp256"}));
    // Found through the hashed name, which shows that hashed entries count here as well.
    EXPECT_EQ(recorded_key_types(files, "127.0.0.1", 2222), (std::vector<std::string>{"ssh-ed25519"}));
    // The bare host's own line; the entries for ports 2222 and 2223 add nothing to port 22.
    EXPECT_EQ(recorded_key_types(files, "h", 22), (std::vector<std::string>{"ssh-rsa"}));
    // An unrecorded host gives an empty list, for which host_key_algorithms keeps the usual order.
    EXPECT_TRUE(recorded_key_types(files, "other", 2222).empty());
}

}  // namespace
}  // namespace vyn
