// The dashboard connection's client certificate: reads client.crt, client.key and ca_chain.crt
// from the agent's certificates folder and describes the certificate (serial, validity).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "crypto/pinning.hpp"

namespace vyn::dashboard {

// The bundle handed to the client-certificate connection. Holds a private key: never log it.
struct ClientIdentity {
    std::string cert_pem;
    std::string key_pem;
    std::vector<std::string> ca_chain;
    std::string serial_hex;
    std::string not_before;
    std::string not_after;
};

struct CertificateInfo {
    std::string serial_hex;
    std::string not_before;
    std::string not_after;
};

// <config>/vyn-agent/certificates; creates nothing.
Result<std::filesystem::path, std::string> certificates_dir(const crypto::ConfigRoot& root);
Result<std::filesystem::path, std::string> certificates_dir();

Result<ClientIdentity, std::string> load_client_identity(const crypto::ConfigRoot& root);
Result<ClientIdentity, std::string> load_client_identity();

// One PEM text per "-----END CERTIFICATE-----" block, trimmed, in file order; the marker
// is put back on a line of its own.
std::vector<std::string> split_ca_chain(std::string_view text);

// Serial number (OpenSSL's hex form) and validity times of the first certificate of a PEM text.
Result<CertificateInfo, std::string> parse_client_certificate(const std::string& pem);

}  // namespace vyn::dashboard
