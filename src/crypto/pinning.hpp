// Certificate pinning of the dashboard connection: pin files per host, SHA-256 fingerprints
// of certificates, and the TLS verify callback that accepts a chain only when every
// certificate of it is pinned.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace vyn::crypto {

// A pin file's content: the pin normally expected and further accepted pins.
struct ServerPinningConfig {
    std::string primary_fingerprint;
    std::vector<std::string> backup_fingerprints;
    bool operator==(const ServerPinningConfig&) const = default;
};

// The per-user configuration folder, or nullopt when the platform gives none.
using ConfigRoot = std::function<std::optional<std::filesystem::path>()>;

// <config>/vyn-agent/pinning/<host>.json; creates the pinning folder on every call.
// A host that could name a file outside that folder is refused.
Result<std::filesystem::path, std::string> pinning_config_path(const std::string& host, const ConfigRoot& root);
Result<std::filesystem::path, std::string> pinning_config_path(const std::string& host);

struct PinLoadError {
    bool missing = false;  // no pin file for the host: the only failure that means "no pinning"
    std::string message;
};

Result<ServerPinningConfig, PinLoadError> load_pinning_config(const std::string& host, const ConfigRoot& root);
Result<ServerPinningConfig, PinLoadError> load_pinning_config(const std::string& host);

// Reads a pin file's text: an object (or an array of one or two elements); a repeated key,
// a missing primary pin, a wrong type or trailing characters are errors.
Result<ServerPinningConfig, std::string> parse_pinning_config(const std::string& text);

// "AB:CD:..." — SHA-256 of the DER encoding, upper-case hex pairs joined by ":".
Result<std::string, std::string> certificate_fingerprint(X509* cert);

// True when the certificate's fingerprint equals the primary or a backup pin, byte for byte.
Result<bool, std::string> verify_certificate_pin(X509* cert, const ServerPinningConfig& config);

// What the verify callback holds for one TLS context.
struct PinningVerifier {
    std::string host;
    ServerPinningConfig config;
};

// OpenSSL verify callback; finds its PinningVerifier through the SSL_CTX's ex-data.
int pinning_verify_callback(int preverify_ok, X509_STORE_CTX* store);

// Switches peer verification on with the pin-checking callback. `verifier` must outlive `ctx`.
void install_pinning(SSL_CTX* ctx, const PinningVerifier* verifier);

}  // namespace vyn::crypto
