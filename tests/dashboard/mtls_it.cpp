// The client-certificate road against a local TLS server that requires a client certificate,
// with and without certificate pinning.
#include <gtest/gtest.h>

#include "crypto/openssl.hpp"
#include "crypto/pinning.hpp"
#include "dashboard/client.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_dashboard.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace vyn::dashboard {
namespace {

constexpr const char* kTarget = "vyn_agent::dashboard::client";

std::string fingerprint_of(const std::filesystem::path& crt) {
    auto cert = crypto::parse_pem_certificate(test::read_file(crt));
    return crypto::certificate_fingerprint(cert.value().get()).value();
}

size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class MtlsIt : public ::testing::Test {
protected:
    MtlsIt()
        : pki_(make_pki()), dash_(test::StandInDashboard::Tls{pki_.server_chain, pki_.server_key, pki_.client_ca_crt}) {
        certs_ = home() / "vyn-agent" / "certificates";
        std::filesystem::create_directories(certs_);
        test::write_file(certs_ / "client.crt", test::read_file(pki_.client_crt));
        test::write_file(certs_ / "client.key", test::read_file(pki_.client_key));
        test::write_file(certs_ / "ca_chain.crt", test::read_file(pki_.root_crt));
        dash_.reply(200, R"({"success":true,"data":{"run":{"id":"R1"}}})");
        pin_host_ = "127.0.0.1:" + std::to_string(dash_.port());
    }

    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path pin_file() const { return home() / "vyn-agent" / "pinning" / (pin_host_ + ".json"); }

    void write_pins(const std::string& primary, const std::vector<std::string>& backups) {
        std::filesystem::create_directories(pin_file().parent_path());
        nlohmann::json j{{"primary_fingerprint", primary}, {"backup_fingerprints", backups}};
        test::write_file(pin_file(), j.dump());
    }

    Result<DashboardClient, std::string> build(bool pinning = true) {
        DashboardConfig config;
        config.base_url = dash_.url();
        config.api_key = "k";
        config.client_enabled = true;
        config.use_mtls = true;
        config.enable_pinning = pinning;
        ClientOptions options;
        options.config_root = [h = home()] { return std::optional<std::filesystem::path>(h); };
        options.clock = &resend_clock_;
        return DashboardClient::create(config, options);
    }

    test::TestPki make_pki() {
        std::filesystem::create_directories(dir_.path() / "pki");
        return test::TestPki(dir_.path() / "pki");
    }

    test::TempDir dir_;
    test::FakeClock resend_clock_;
    test::TestPki pki_;
    test::StandInDashboard dash_;
    std::filesystem::path certs_;
    std::string pin_host_;
};

TEST_F(MtlsIt, PresentsTheClientCertificateWithoutPins) {
    test::LogCapture logs("info");
    auto client = build();
    ASSERT_TRUE(client.ok()) << client.error();
    EXPECT_EQ(client->create_job_run("j").value(), "R1");
    EXPECT_EQ(dash_.requests().size(), 1u);
    EXPECT_EQ(logs.messages(kTarget), (std::vector<std::string>{"Creating HTTP client with mTLS support",
                                                                "No pinning config found for " + pin_host_ +
                                                                    ", skipping certificate pinning"}));

    std::filesystem::remove_all(home() / "vyn-agent" / "pinning");
    auto unpinned = build(false);
    ASSERT_TRUE(unpinned.ok());
    EXPECT_TRUE(unpinned->create_job_run("j").ok());
    EXPECT_FALSE(std::filesystem::exists(home() / "vyn-agent" / "pinning"));
}

TEST_F(MtlsIt, AcceptsOnlyAChainWhoseEveryCertificateIsPinned) {
    write_pins(fingerprint_of(pki_.server_crt),
               {"00:11", fingerprint_of(pki_.intermediate_crt), fingerprint_of(pki_.root_crt)});
    {
        test::LogCapture logs("info");
        auto client = build();
        ASSERT_TRUE(client.ok()) << client.error();
        EXPECT_EQ(client->create_job_run("j").value(), "R1");
        auto lines = logs.messages(kTarget);
        EXPECT_EQ(count(lines, "Certificate pinning enabled for mTLS connection to " + pin_host_), 1u);
        EXPECT_EQ(count(lines, "Certificate pinning verification passed for " + pin_host_), 3u);
    }
    write_pins(fingerprint_of(pki_.server_crt), {});
    test::LogCapture logs("info");
    auto client = build();
    ASSERT_TRUE(client.ok()) << client.error();
    auto refused = client->create_job_run("j");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("Failed to create job run: ", 0), 0u);
    EXPECT_EQ(dash_.requests().size(), 1u);  // only the earlier, pinned request arrived
    auto lines = logs.messages(kTarget);
    // Three sends, each refused at the first certificate examined.
    EXPECT_EQ(count(lines, "Certificate pinning verification failed for " + pin_host_ + ": fingerprint mismatch"), 3u);
    EXPECT_EQ(count(lines, "Certificate pinning verification passed for " + pin_host_), 0u);
}

TEST_F(MtlsIt, BuildFailuresCarryTheirLeadIns) {
    test::write_file(certs_ / "client.key", test::read_file(pki_.stray_key));
    auto mismatch = build();
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().rfind("Private key check failed: ", 0), 0u) << mismatch.error();
    // A key of the certificate's own type that does not match is refused when it is set.
    test::run_or_throw("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" +
                       (certs_ / "client.key").string() + "'");
    EXPECT_EQ(build().error().rfind("Failed to set private key: ", 0), 0u);

    test::write_file(certs_ / "client.key", "-----BEGIN PRIVATE KEY-----\nnope\n-----END PRIVATE KEY-----\n");
    EXPECT_EQ(build().error().rfind("Failed to parse private key: ", 0), 0u);
    test::write_file(certs_ / "client.key", test::read_file(pki_.client_key));

    test::write_file(certs_ / "ca_chain.crt", "-----BEGIN CERTIFICATE-----\nnope\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(build().error().rfind("Failed to parse CA certificate: ", 0), 0u);
    test::write_file(certs_ / "ca_chain.crt", test::read_file(pki_.root_crt));

    // A pin file that is there but unusable refuses the build instead of dropping the pins.
    std::filesystem::create_directories(pin_file().parent_path());
    test::write_file(pin_file(), R"({"primary_fingerprint": "AA", "primary_fingerprint": "BB"})");
    auto corrupt = build();
    ASSERT_FALSE(corrupt.ok());
    EXPECT_EQ(corrupt.error(), "Failed to parse pinning config: duplicate field `primary_fingerprint`");
    EXPECT_TRUE(build(false).ok());
    std::filesystem::remove(pin_file());

    std::filesystem::remove_all(certs_);
    EXPECT_EQ(build().error(),
              "mTLS requested but failed to load certificate: Failed to read certificate: No such "
              "file or directory");
    DashboardConfig config;
    config.use_mtls = true;
    ClientOptions no_home;
    no_home.config_root = [] { return std::optional<std::filesystem::path>(); };
    EXPECT_EQ(DashboardClient::create(config, no_home).error(),
              "mTLS requested but failed to load certificate: Failed to get config directory");
    EXPECT_TRUE(dash_.requests().empty());
}

TEST(PinHost, ComesFromAParsedHttpUrl) {
    struct Case {
        std::string url;
        std::optional<std::string> host;
    };
    for (const auto& c : std::vector<Case>{
             {"https://dash.example.com/api/v1", "dash.example.com"},
             {"https://dash.example.com:8443/x/y", "dash.example.com:8443"},
             {"http://127.0.0.1:3000", "127.0.0.1:3000"},
             {"https://user:pw@dash.example.com:1/", "dash.example.com:1"},
             {"https://[::1]:9/", "[::1]:9"},
             {"https://dash.example.com?../../x", "dash.example.com"},
             {"dash.example.com/x", std::nullopt},
             {"ftp://dash.example.com", std::nullopt},
             {"https://", std::nullopt},
         }) {
        EXPECT_EQ(pin_host_from_url(c.url), c.host) << c.url;
    }
}

}  // namespace
}  // namespace vyn::dashboard
