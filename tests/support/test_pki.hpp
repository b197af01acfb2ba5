// Test certificates made with the openssl tool: a server chain (root, intermediate, server for
// 127.0.0.1 and localhost), a client CA with a client certificate, and an RSA key that fits nothing.
#pragma once

#include <filesystem>
#include <string>

namespace vyn::test {

class TestPki {
public:
    // Writes everything into `dir` (EC P-256 keys, valid for two days).
    explicit TestPki(const std::filesystem::path& dir);

    std::filesystem::path root_crt, intermediate_crt, server_crt, server_key, server_chain;
    std::filesystem::path client_ca_crt, client_crt, client_key, stray_key;

    // A self-signed certificate with the given serial number; returns its path.
    static std::filesystem::path self_signed(const std::filesystem::path& dir, const std::string& name,
                                             const std::string& serial);
};

// Runs a shell command; throws when it fails.
void run_or_throw(const std::string& command);

}  // namespace vyn::test
