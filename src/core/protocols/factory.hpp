// Builds a transfer's protocol handler: FTP, FTPS and SFTP handlers from the connection fields, the
// local copy from its name alone; cloud-store names are refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "core/protocols/protocol.hpp"

namespace vyn {

// Where and as whom a transfer connects; only FTP, FTPS and SFTP read more than the protocol.
struct ConnectionDetails {
    std::string protocol;
    std::optional<std::string> host;
    std::optional<uint16_t> port;  // none: 21 for FTP and FTPS, 22 for SFTP
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> private_key_path;
};

// "local" and "file" (exact, case-sensitive): the names of the local copy.
bool is_local_protocol(std::string_view protocol);

// The traits of the handler a protocol's name gives; none for a name no handler takes.
ProtocolTraits protocol_traits(std::string_view protocol);

// The local copy's names give a LocalHandler; anything else fails with TransferFailed.
Result<std::unique_ptr<ProtocolHandler>, ProtocolError> get_protocol_handler(std::string_view protocol);

// "sftp", "ftp" and "ftps" with a host and a username give their handler; anything else comes from
// get_protocol_handler. The failure text carries its lead-in: "SFTP protocol requires host and
// username credentials: ", "FTP protocol requires host and username credentials: " or "Failed to get
// protocol handler: ". `clock` paces the handler's throttles and must outlive it.
Result<std::unique_ptr<ProtocolHandler>, std::string> make_handler(const ConnectionDetails& connection,
                                                                   const Clock& clock = real_clock());

}  // namespace vyn
