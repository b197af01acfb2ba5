// How the SFTP handler moves bytes through an open remote file, on one connection or several: reads of a
// byte range into a local file, and pipelined writes from a window of bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/protocols/protocol.hpp"
#include "core/protocols/sftp_file.hpp"

namespace vyn {

inline constexpr std::string_view kSftpLogTarget = "vyn_agent::core::protocols::sftp";
// The most bytes handed to one libssh2 read or write call.
inline constexpr std::size_t kSftpMaxBatch = 1024 * 1024;

inline ProtocolError sftp_failed(std::string text) {
    return ProtocolError::transfer_failed(std::move(text));
}

// A byte range of a remote file; no end: up to the end of the file.
struct ByteRange {
    std::uint64_t begin = 0;
    std::optional<std::uint64_t> end;
};

// Reads from the file's current position, which is range.begin, to range.end (or the end of the file) and
// writes the bytes at the same offsets of `fd`, telling `written` each count written. A throttled read asks
// the server only for bytes the throttle has admitted. Returns the bytes read.
Result<std::uint64_t, ProtocolError> read_range(RemoteFile& remote, int fd, const ByteRange& range,
                                                BlockingThrottle& limiter, std::vector<unsigned char>& batch,
                                                const std::function<void(std::uint64_t)>& written,
                                                std::stop_token stop);

// Pipelined writes to a remote file. The window's [start, end) holds bytes handed over but not yet
// acknowledged. libssh2 keeps write requests in flight for all it is handed and returns what the server
// acknowledged; the next call starts with the rest of those same bytes, topped up with new ones, so the
// requests in flight never drain between calls. Up to half the window is in flight at once.
class WindowedWriter {
public:
    // `stall_limit`: how long the server may acknowledge nothing before a write fails.
    WindowedWriter(RemoteFile& remote, std::vector<unsigned char>& window, std::chrono::milliseconds stall_limit)
        : remote_(&remote), window_(&window), stall_limit_(stall_limit) {}

    // The most bytes kept in flight.
    std::size_t cap() const { return window_->size() / 2; }
    // Bytes handed over and not yet acknowledged.
    std::size_t pending() const { return end_ - start_; }
    // Where `len` more bytes go, after the pending ones; moves those to the window's front when needed.
    unsigned char* room(std::size_t len);
    // Takes `len` bytes placed at room().
    void add(std::size_t len) { end_ += len; }
    // Writes the pending bytes until the server acknowledges some: the count acknowledged, never 0. Fails with
    // "Failed to write data: the server acknowledged nothing for {} s (timed out)" after the stall limit.
    Result<std::size_t, ProtocolError> write(std::stop_token stop);

private:
    RemoteFile* remote_;
    std::vector<unsigned char>* window_;
    std::chrono::milliseconds stall_limit_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

}  // namespace vyn
