// What one FTP or FTPS upload is given: the connection record from the job and the handler's own
// settings. Both the handler and its control-connection session read them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/protocols/net_common.hpp"

namespace vyn {

// Connection settings of one FTP or FTPS transfer.
struct FtpConfig {
    std::string host;         // also the TLS server name for FTPS
    std::uint16_t port = 21;  // control-connection port
    std::string username;
    std::optional<std::string> password;  // absent means an empty password
    bool use_tls = false;                 // AUTH TLS on the control connection before the login
};

struct FtpOptions {
    NetworkLimits limits;
    // Replaces the system's trusted roots for FTPS. Only tests set it; jobs cannot.
    std::optional<std::filesystem::path> trusted_ca_file;
};

}  // namespace vyn
