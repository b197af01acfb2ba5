// SFTP transfers split over several connections at once, each moving its own byte range of the file:
// libssh2 ciphers block by block, and one connection is bound to one core.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "common/result.hpp"
#include "core/protocols/protocol.hpp"
#include "core/protocols/sftp_file.hpp"
#include "core/protocols/ssh_session.hpp"

namespace vyn {

// Splits [0, size) into ranges, one per connection, and reads them at once into `fd`, `first` and up to
// options.split_sessions - 1 new connections sharing them. Any range that fails stops the others and fails
// the download; a range that ends short (the file shrank) counts what it got, so the total shows the
// shortfall. Returns the bytes received.
Result<std::uint64_t, ProtocolError> pull_ranges(const SftpConfig& config, const SshOptions& options, RemoteFile& first,
                                                 const std::string& source, int fd, std::uint64_t size,
                                                 const ProgressCallback& progress, std::stop_token stop);

// Splits [offset, size) of the local file `fd` into ranges, one per connection, and writes them at once, each
// new connection with its own handle on the remote file `first` created. Progress reports the bytes
// acknowledged from the offset on without a gap, from the calling thread only. A failure of one range ends the
// others between two writes; a stop request cuts them. After any failure the remote file is cut where its data
// ends without a gap, as a single connection would have left it, so that no full-length file with holes
// remains; when that cut fails, progress reports 0. Returns the bytes written.
Result<std::uint64_t, ProtocolError> push_ranges(const SftpConfig& config, const SshOptions& options, RemoteFile& first,
                                                 const std::string& destination, int fd, std::uint64_t offset,
                                                 std::uint64_t size, const ProgressCallback& progress,
                                                 std::stop_token stop);

}  // namespace vyn
