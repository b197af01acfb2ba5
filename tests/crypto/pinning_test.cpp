// Pin files (reader rules, where they lie, failing closed) and certificate fingerprints.
#include "crypto/pinning.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "crypto/openssl.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace vyn::crypto {
namespace {

using test::TempDir;

// Checks how pin files are parsed, how the loader finds one by host name, and how a certificate's
// fingerprint is compared with the pins. root_at gives the loader a temporary folder as its config
// root, so it reads the files a test writes below vyn-agent/pinning. The parser tests pass text
// straight in, while the loader test works through files on disk; its steps share one folder and
// one log capture, so their order matters. The fingerprint test compares the computed text with
// the output of the openssl tool.
ConfigRoot root_at(const std::filesystem::path& p) {
    return [p] { return std::optional<std::filesystem::path>(p); };
}

TEST(PinFile, ReaderRules) {
    struct Case {
        std::string text;
        std::optional<ServerPinningConfig> config;
        std::string error;  // a fragment of the failure
    };
    // An object and an array are both accepted. In array form the first element is the primary pin
    // and the optional second is the list of backups, so [] fails with length 0 and three elements
    // fail with length 3. An unknown key may be repeated; a known one may not.
    std::vector<Case> cases{
        {R"({"primary_fingerprint":"P","backup_fingerprints":["B1","B2"]})", ServerPinningConfig{"P", {"B1", "B2"}},
         ""},
        {R"({"primary_fingerprint":"P"})", ServerPinningConfig{"P", {}}, ""},
        {R"({"other":1,"other":2,"primary_fingerprint":"P"})", ServerPinningConfig{"P", {}}, ""},
        {"{\"primary_fingerprint\":\"P\"}\n\n \t\r\n", ServerPinningConfig{"P", {}}, ""},
        {R"(["P"])", ServerPinningConfig{"P", {}}, ""},
        {R"(["P",["B"]])", ServerPinningConfig{"P", {"B"}}, ""},
        {R"({"backup_fingerprints":[]})", std::nullopt, "missing field `primary_fingerprint`"},
        {R"({"primary_fingerprint":"P","primary_fingerprint":"Q"})", std::nullopt,
         "duplicate field `primary_fingerprint`"},
        {R"({"primary_fingerprint":"P","backup_fingerprints":[],"backup_fingerprints":["X"]})", std::nullopt,
         "duplicate field `backup_fingerprints`"},
        {R"({"primary_fingerprint":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
        {R"({"primary_fingerprint":"P","backup_fingerprints":null})", std::nullopt, "expected a sequence"},
        {R"({"primary_fingerprint":"P","backup_fingerprints":["A",1]})", std::nullopt, "expected a string"},
        {R"({"primary_fingerprint":"P"}{"primary_fingerprint":"Q"})", std::nullopt, "trailing characters"},
        {R"("P")", std::nullopt, "expected struct ServerPinningConfig"},
        {R"([])", std::nullopt, "invalid length 0"},
        {R"(["P",[],"x"])", std::nullopt, "invalid length 3"},
        {"{\"primary_fingerprint\":", std::nullopt, "line 1"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_pinning_config(c.text);
        // A case with a config must parse to exactly that value. Its error text is empty and never
        // looked at.
        if (c.config) {
            ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.config) << c.text;
        } else {
            ASSERT_FALSE(parsed.ok()) << c.text;
            EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.text << " -> " << parsed.error();
        }
    }
}

TEST(PinFile, ReaderFailuresEndWithTheirPosition) {
    // The text before the brackets is 23 characters long and its brace is level 1, so the 256th
    // "[" opens level 257 at column 23 + 256 = 279.
    const std::string deep = "{\"primary_fingerprint\":" + std::string(300, '[');
    // An unexpected end is reported one past the last character: 23 characters up to the colon and
    // three for "AB make 26, hence column 27. A newline starts the next line at column 1.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"",
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
         "column 1"},
        {"  \n",
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at "
         "line 2 column 1"},
        {"{\"primary_fingerprint\":\"AB",
         "syntax error while parsing value - invalid string: missing closing quote; last read: '\"AB' at line 1 "
         "column 27"},
        {"{\"primary_fingerprint\":\"AB\"",
         "syntax error while parsing object - unexpected end of input; expected '}' "
         "at line 1 column 28"},
        {"{\"primary_fingerprint\":\"P\"}\n{}", "trailing characters at line 2 column 1"},
        {deep, "nesting deeper than 256 levels at line 1 column 279"},
    };
    for (const auto& [text, error] : cases) {
        auto parsed = parse_pinning_config(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
}

TEST(PinFile, LoadFailsClosedExceptForAMissingFile) {
    TempDir dir;
    auto root = root_at(dir.path());
    auto folder = dir.path() / "vyn-agent" / "pinning";

    test::LogCapture logs;
    auto missing = load_pinning_config("dash.example:8443", root);
    ASSERT_FALSE(missing.ok());
    // The missing flag is what separates "no pins exist" from "pins exist but cannot be used". The
    // other failures below must leave it false.
    EXPECT_TRUE(missing.error().missing);
    EXPECT_EQ(missing.error().message, "No pinning config found for host: dash.example:8443");
    // The failed lookup itself creates the folder, and the files written below go into it.
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    test::write_file(folder / "good:8443.json", R"({"primary_fingerprint":"P"})");
    auto good = load_pinning_config("good:8443", root);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good->primary_fingerprint, "P");
    // The capture was opened before the first lookup, so this exact list also shows that the
    // missing file logged nothing under this target.
    EXPECT_EQ(logs.messages("vyn_agent::crypto::pinning"),
              std::vector<std::string>{"Loaded pinning config for host: good:8443"});

    test::write_file(folder / "corrupt.json", "{\"primary_fingerprint\": ");
    auto corrupt = load_pinning_config("corrupt", root);
    ASSERT_FALSE(corrupt.ok());
    EXPECT_FALSE(corrupt.error().missing);
    EXPECT_EQ(corrupt.error().message.rfind("Failed to parse pinning config: ", 0), 0u) << corrupt.error().message;

    // A directory under the file's name makes the read fail even when the tests run as root, which
    // removing read permission would not.
    std::filesystem::create_directory(folder / "unreadable.json");
    auto unreadable = load_pinning_config("unreadable", root);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_FALSE(unreadable.error().missing);
    EXPECT_EQ(unreadable.error().message, "Failed to read pinning config: Is a directory");

    // The byte 0xE9 opens a three-byte UTF-8 sequence, but a quote follows, so the text is not
    // valid UTF-8.
    test::write_file(folder / "latin1.json", "{\"primary_fingerprint\":\"\xe9\"}");
    auto latin1 = load_pinning_config("latin1", root);
    ASSERT_FALSE(latin1.ok());
    EXPECT_FALSE(latin1.error().missing);

    // A host that would name a file elsewhere is refused, not taken as "no pins".
    test::write_file(dir.path() / "vyn-agent" / "outside.json", R"({"primary_fingerprint":"P"})");
    // "../outside" would lead to the valid file just written, so simply joining the paths would
    // load it. No file exists for the other two names, so missing must be false because of the
    // name itself.
    for (const char* hostile : {"../outside", "a/b", ""}) {
        auto refused = load_pinning_config(hostile, root);
        ASSERT_FALSE(refused.ok()) << hostile;
        EXPECT_FALSE(refused.error().missing) << hostile;
    }

    auto no_root = load_pinning_config("h", [] { return std::optional<std::filesystem::path>(); });
    ASSERT_FALSE(no_root.ok());
    EXPECT_EQ(no_root.error().message, "Failed to get config directory");
    EXPECT_EQ(pinning_config_path("h", [] { return std::optional<std::filesystem::path>(); }).error(),
              "Failed to get config directory");
}

TEST(Fingerprint, Sha256OfDerAsUpperCaseHexPairs) {
    TempDir dir;
    auto crt = test::TestPki::self_signed(dir.path(), "pinned", "1");
    auto cert = parse_pem_certificate(test::read_file(crt));
    ASSERT_TRUE(cert.ok());
    auto fp = certificate_fingerprint(cert->get());
    ASSERT_TRUE(fp.ok());
    // SHA-256 gives 32 bytes: 31 pairs followed by a colon and a last one without, 95 characters
    // in total.
    EXPECT_TRUE(std::regex_match(*fp, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << *fp;

    test::run_or_throw("openssl x509 -in '" + crt.string() + "' -noout -fingerprint -sha256 > '" +
                       (dir.path() / "fp").string() + "'");
    std::string tool = test::read_file(dir.path() / "fp");
    // Searching from the "=" on leaves the tool's label out of the comparison but still fixes
    // where the fingerprint starts.
    EXPECT_NE(tool.find("=" + *fp), std::string::npos) << tool;

    std::string lower = *fp;
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string bare = *fp;
    std::erase(bare, ':');
    struct Case {
        ServerPinningConfig pins;
        bool match;
    };
    // Pins are compared as exact text against the primary and the backups. Lower case, missing
    // colons or a leading space is enough to prevent a match.
    for (const auto& c : std::vector<Case>{{{*fp, {}}, true},
                                           {{"X", {"Y", *fp}}, true},
                                           {{lower, {}}, false},
                                           {{bare, {}}, false},
                                           {{" " + *fp, {}}, false},
                                           {{"X", {}}, false}}) {
        auto pinned = verify_certificate_pin(cert->get(), c.pins);
        // A certificate that matches no pin is a successful check with the value false, not an
        // error.
        ASSERT_TRUE(pinned.ok());
        EXPECT_EQ(*pinned, c.match) << c.pins.primary_fingerprint;
    }
}

}  // namespace
}  // namespace vyn::crypto
