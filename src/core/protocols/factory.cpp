// The handler factory: by connection fields for the network protocols, by name for the rest.
#include "core/protocols/factory.hpp"

#include <fmt/format.h>

#include "core/protocols/ftp.hpp"
#include "core/protocols/local.hpp"
#include "core/protocols/sftp.hpp"

namespace vyn {

// Both protocol_traits and get_protocol_handler ask this function, so a name added here gains the
// local traits and the local handler together.
bool is_local_protocol(std::string_view protocol) {
    return protocol == "local" || protocol == "file";
}

// Reads the handler classes' constants without building a handler, so no host or login is needed.
// The names are compared separately from those in make_handler: a new protocol has to be added in
// both places.
ProtocolTraits protocol_traits(std::string_view protocol) {
    if (is_local_protocol(protocol)) return LocalHandler::kTraits;
    if (protocol == "ftp" || protocol == "ftps") return FtpHandler::kTraits;
    if (protocol == "sftp") return SftpHandler::kTraits;
    return {};
}

Result<std::unique_ptr<ProtocolHandler>, ProtocolError> get_protocol_handler(std::string_view protocol) {
    if (is_local_protocol(protocol)) {
        return Ok(std::unique_ptr<ProtocolHandler>(std::make_unique<LocalHandler>()));
    }
    // This branch and the three after it only choose a more specific error text; without them
    // these names would still be refused, as unsupported.
    if (protocol == "s3") {
        return Err(ProtocolError::transfer_failed("S3 handler requires configuration. Use get_s3_handler() instead."));
    }
    if (protocol == "gcs") {
        return Err(
            ProtocolError::transfer_failed("GCS handler requires configuration. Use get_gcs_handler() instead."));
    }
    if (protocol == "azure") {
        return Err(
            ProtocolError::transfer_failed("Azure handler requires configuration. Use get_azure_handler() instead."));
    }
    if (protocol == "glacier") {
        return Err(ProtocolError::transfer_failed(
            "Glacier handler requires configuration. Use get_glacier_handler() instead."));
    }
    // FTP, FTPS and SFTP handlers need a connection record and are built from it directly.
    return Err(ProtocolError::transfer_failed(fmt::format("Unsupported protocol: {}", protocol)));
}

Result<std::unique_ptr<ProtocolHandler>, std::string> make_handler(const ConnectionDetails& connection,
                                                                   const Clock& clock) {
    const std::string& protocol = connection.protocol;
    // Tests presence only: an empty host or username still counts, and a missing password does not
    // matter here.
    const bool has_login = connection.host.has_value() && connection.username.has_value();
    // The lead goes in front of an error and is dropped on success. For "sftp", "ftp" and "ftps"
    // the lookup has no branch, so a missing login always ends as the lead plus "Unsupported
    // protocol: sftp" or the like.
    auto by_name = [&](const char* lead) -> Result<std::unique_ptr<ProtocolHandler>, std::string> {
        auto handler = get_protocol_handler(protocol);
        if (!handler) return Err(std::string(lead) + handler.error().display());
        return std::move(handler).value();
    };
    if (protocol == "sftp") {
        if (!has_login) return by_name("SFTP protocol requires host and username credentials: ");
        SftpConfig config;
        config.host = *connection.host;
        // The default replaces only an absent port; an explicit 0 is passed on as it is.
        config.port = connection.port.value_or(22);
        config.username = *connection.username;
        config.password = connection.password;
        config.private_key_path = connection.private_key_path;
        return Ok(std::unique_ptr<ProtocolHandler>(std::make_unique<SftpHandler>(std::move(config), clock)));
    }
    if (protocol == "ftp" || protocol == "ftps") {
        if (!has_login) return by_name("FTP protocol requires host and username credentials: ");
        FtpConfig config;
        config.host = *connection.host;
        config.port = connection.port.value_or(21);
        config.username = *connection.username;
        config.password = connection.password;
        // The one setting that differs between the two names: "ftps" also defaults to port 21,
        // because TLS is negotiated on the ordinary control connection.
        config.use_tls = protocol == "ftps";
        return Ok(std::unique_ptr<ProtocolHandler>(std::make_unique<FtpHandler>(std::move(config))));
    }
    return by_name("Failed to get protocol handler: ");
}

}  // namespace vyn
