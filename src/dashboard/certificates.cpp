// Client-certificate bundle loading and certificate description through OpenSSL.
#include "dashboard/certificates.hpp"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "common/file_text.hpp"
#include "common/paths.hpp"
#include "crypto/openssl.hpp"

namespace vyn::dashboard {
namespace {

// Loads the client certificate, its key and the CA chain from the agent's config folder and
// extracts the certificate's serial and validity times. The three files are read first, then the
// certificate is parsed through the crypto helpers, and the identity is filled once nothing can
// fail any more. The first failure is returned with a text naming the step. Key and chain are
// carried as text and are not parsed here.
constexpr std::string_view kEndMarker = "-----END CERTIFICATE-----";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns a view into the same characters, so the result is valid as long as the text behind `s`.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// ASN1_TIME as OpenSSL prints it ("Jan  2 03:04:05 2025 GMT"); empty when it cannot.
std::string print_time(const ASN1_TIME* time) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || !time || ASN1_TIME_print(bio.get(), time) != 1) return {};
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own buffer, which is freed on return, so the characters are
    // copied out first.
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

}  // namespace

Result<std::filesystem::path, std::string> certificates_dir(const crypto::ConfigRoot& root) {
    auto base = root ? root() : std::nullopt;
    if (!base) return Err(std::string("Failed to get config directory"));
    return Ok(*base / "vyn-agent" / "certificates");
}

Result<std::filesystem::path, std::string> certificates_dir() {
    return certificates_dir(user_config_dir);
}

Result<ClientIdentity, std::string> load_client_identity(const crypto::ConfigRoot& root) {
    auto dir = certificates_dir(root);
    if (!dir) return Err(dir.error());
    auto cert = read_utf8_file(*dir / "client.crt");
    if (!cert) return Err(fmt::format("Failed to read certificate: {}", cert.error()));
    auto key = read_utf8_file(*dir / "client.key");
    if (!key) return Err(fmt::format("Failed to read private key: {}", key.error()));
    auto chain = read_utf8_file(*dir / "ca_chain.crt");
    if (!chain) return Err(fmt::format("Failed to read CA chain: {}", chain.error()));
    // Parsing comes before any move below, since it still needs the certificate text.
    auto info = parse_client_certificate(*cert);
    if (!info) return Err(info.error());
    ClientIdentity identity;
    identity.cert_pem = std::move(*cert);
    identity.key_pem = std::move(*key);
    identity.ca_chain = split_ca_chain(*chain);
    identity.serial_hex = std::move(info->serial_hex);
    identity.not_before = std::move(info->not_before);
    identity.not_after = std::move(info->not_after);
    return Ok(std::move(identity));
}

Result<ClientIdentity, std::string> load_client_identity() {
    return load_client_identity(user_config_dir);
}

std::vector<std::string> split_ca_chain(std::string_view text) {
    std::vector<std::string> out;
    for (;;) {
        // With no marker left, `end` is npos and substr takes the whole remainder. After the last
        // block that is usually a line break, which trims to nothing and adds no entry.
        size_t end = text.find(kEndMarker);
        std::string_view piece = trim(text.substr(0, end));
        // The marker goes on a line of its own: OpenSSL does not read it at the end of a data line.
        if (!piece.empty()) out.push_back(std::string(piece) + "\n" + std::string(kEndMarker));
        if (end == std::string_view::npos) break;
        // Skips the block and its marker, so the next round starts right behind it and the loop
        // ends after one pass over the text.
        text.remove_prefix(end + kEndMarker.size());
    }
    return out;
}

Result<CertificateInfo, std::string> parse_client_certificate(const std::string& pem) {
    auto cert = crypto::parse_pem_certificate(pem);
    if (!cert) return Err(fmt::format("Failed to parse certificate: {}", cert.error()));
    // The serial is borrowed from the certificate, while the BIGNUM made from it is a new object
    // that must be freed. A serial can be up to 20 bytes long, too big for a built-in integer.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert->get()), nullptr),
                                                       BN_free);
    if (!serial) return Err(fmt::format("Failed to get serial: {}", crypto::openssl_error_text()));
    char* hex = BN_bn2hex(serial.get());
    if (!hex) return Err(fmt::format("Failed to format serial: {}", crypto::openssl_error_text()));
    CertificateInfo info;
    // Copies the hex text, for example "1234" for serial 4660, because the buffer belongs to
    // OpenSSL's allocator and has to go back through OPENSSL_free.
    info.serial_hex = hex;
    OPENSSL_free(hex);
    // A time that cannot be printed leaves an empty string and does not fail the call.
    info.not_before = print_time(X509_get0_notBefore(cert->get()));
    info.not_after = print_time(X509_get0_notAfter(cert->get()));
    return Ok(std::move(info));
}

}  // namespace vyn::dashboard
