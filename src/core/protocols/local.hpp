// The local copy handler: copies one local file to another path, honouring the throttle per piece.
#pragma once

#include "core/protocols/protocol.hpp"

namespace vyn {

class LocalHandler : public ProtocolHandler {
public:
    // A retried copy starts again: the destination is only replaced once complete.
    static constexpr ProtocolTraits kTraits{};

    // Writes a new version of the destination (common/file_replace) and puts it in place once the copy is
    // complete and its size checked, so a failed copy leaves an existing destination untouched. Refuses to
    // copy a file onto itself, and a source that is a pipe or device.
    Result<void, ProtocolError> transfer(const std::string& source, const std::string& destination,
                                         ProgressCallback progress, Throttle* throttle, std::stop_token stop) override;
};

}  // namespace vyn
