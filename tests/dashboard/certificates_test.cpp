// The client-certificate bundle: files, CA chain splitting, serial and validity texts.
#include "dashboard/certificates.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "crypto/openssl.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace vyn::dashboard {
namespace {

using test::TempDir;

// Checks the splitting of a CA chain into single PEM texts, the serial and validity read from a
// certificate, and the loading of certificate, key and chain from vyn-agent/certificates. The
// loading test adds or damages one file at a time, so each failure message shows how far the
// loader got, and its steps depend on the files left by earlier ones.
TEST(CaChain, SplitsAtEveryEndMarker) {
    const std::string a = "-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----";
    const std::string b = "-----BEGIN CERTIFICATE-----\nBBB\n-----END CERTIFICATE-----";
    // Blank lines and carriage returns around a block are trimmed, and a repeated certificate is
    // kept.
    EXPECT_EQ(split_ca_chain("\n" + a + "\n\n\n" + b + "\r\n\n" + a + "\n"), (std::vector<std::string>{a, b, a}));
    // Splitting looks at end markers alone, so text after one marker becomes the start of the next
    // piece.
    EXPECT_EQ(split_ca_chain(a + "note\n" + b), (std::vector<std::string>{a, "note\n" + b}));
    // The end marker is put back after each piece that is not blank, so text that never had one
    // gains it.
    EXPECT_EQ(split_ca_chain("  junk  "), (std::vector<std::string>{"junk\n-----END CERTIFICATE-----"}));
    EXPECT_TRUE(split_ca_chain(" \n\t ").empty());
    EXPECT_TRUE(split_ca_chain("").empty());
}

TEST(ClientCertificate, SerialAndValidityTexts) {
    TempDir dir;
    // Serials go in as decimal and come out as hex in whole bytes: 4096 is 1000, and 10 is 0A
    // rather than A.
    for (auto [serial, hex] : std::vector<std::pair<std::string, std::string>>{{"4096", "1000"}, {"10", "0A"}}) {
        auto info =
            parse_client_certificate(test::read_file(test::TestPki::self_signed(dir.path(), "c" + serial, serial)));
        ASSERT_TRUE(info.ok()) << info.error();
        EXPECT_EQ(info->serial_hex, hex);
        // A day below 10 is padded with a space, as in "Jan  5 08:00:00 2030 GMT".
        std::regex asn1_time("[A-Z][a-z]{2} [ 123][0-9] \\d\\d:\\d\\d:\\d\\d \\d{4} GMT");
        EXPECT_TRUE(std::regex_match(info->not_before, asn1_time)) << info->not_before;
        EXPECT_TRUE(std::regex_match(info->not_after, asn1_time)) << info->not_after;
    }
    auto bad = parse_client_certificate("not a certificate");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("Failed to parse certificate: ", 0), 0u) << bad.error();
}

TEST(ClientIdentity, LoadsTheThreeFilesInOrder) {
    TempDir dir;
    auto root = [p = dir.path()] { return std::optional<std::filesystem::path>(p); };
    auto certs = dir.path() / "vyn-agent" / "certificates";
    EXPECT_EQ(certificates_dir(root).value(), certs);

    auto missing = load_client_identity(root);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Failed to read certificate: No such file or directory");
    // Loading does not create the folder, unlike the lookup of pin files.
    EXPECT_FALSE(std::filesystem::exists(certs));

    std::filesystem::create_directories(certs);
    auto crt = test::TestPki::self_signed(dir.path(), "client", "4096");
    test::write_file(certs / "client.crt", test::read_file(crt));
    EXPECT_EQ(load_client_identity(root).error(), "Failed to read private key: No such file or directory");
    test::write_file(certs / "client.key", test::read_file(dir.path() / "client.key"));
    EXPECT_EQ(load_client_identity(root).error(), "Failed to read CA chain: No such file or directory");

    // A blank chain file is accepted as an empty chain, while an absent one was a failure just
    // above.
    test::write_file(certs / "ca_chain.crt", "\n  \n");
    auto blank_chain = load_client_identity(root);
    ASSERT_TRUE(blank_chain.ok()) << blank_chain.error();
    EXPECT_TRUE(blank_chain->ca_chain.empty());
    EXPECT_EQ(blank_chain->serial_hex, "1000");
    EXPECT_EQ(blank_chain->cert_pem, test::read_file(crt));

    test::write_file(certs / "ca_chain.crt", test::read_file(crt) + "\n" + test::read_file(crt));
    auto two = load_client_identity(root);
    ASSERT_TRUE(two.ok());
    ASSERT_EQ(two->ca_chain.size(), 2u);
    for (const auto& pem : two->ca_chain) EXPECT_TRUE(crypto::parse_pem_certificate(pem).ok()) << pem;

    test::write_file(certs / "client.key", "\xff\xfe");
    EXPECT_EQ(load_client_identity(root).error(), "Failed to read private key: stream did not contain valid UTF-8");
    test::write_file(certs / "client.crt", "garbage");
    // Both files are bad now. The key's failure wins, so the key is read before the certificate is
    // parsed.
    EXPECT_EQ(load_client_identity(root).error().rfind("Failed to read private key: ", 0), 0u);
    test::write_file(certs / "client.key", test::read_file(dir.path() / "client.key"));
    EXPECT_EQ(load_client_identity(root).error().rfind("Failed to parse certificate: ", 0), 0u);

    EXPECT_EQ(load_client_identity([] { return std::optional<std::filesystem::path>(); }).error(),
              "Failed to get config directory");
}

}  // namespace
}  // namespace vyn::dashboard
