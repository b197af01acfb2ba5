// The name-based handler factory.
#include "core/protocols/factory.hpp"

#include <fmt/format.h>

#include "core/protocols/local.hpp"

namespace vyn {

Result<std::unique_ptr<ProtocolHandler>, ProtocolError> get_protocol_handler(std::string_view protocol) {
    if (protocol == "local" || protocol == "file") {
        return Ok(std::unique_ptr<ProtocolHandler>(std::make_unique<LocalHandler>()));
    }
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

}  // namespace vyn
