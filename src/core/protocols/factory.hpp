// Builds a handler from a job's protocol name. Only the local copy comes from here; FTP, FTPS and SFTP
// handlers are built from their connection records, and cloud-store names are refused.
#pragma once

#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "core/protocols/protocol.hpp"

namespace vyn {

// "local" and "file" (exact, case-sensitive) give a LocalHandler; anything else fails with TransferFailed.
Result<std::unique_ptr<ProtocolHandler>, ProtocolError> get_protocol_handler(std::string_view protocol);

}  // namespace vyn
