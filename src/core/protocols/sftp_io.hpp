// How the SFTP handler moves bytes through an open remote file, on one connection or several: reads of a
// byte range into a local file, and pipelined writes from a ring of bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

// The bytes of a pipelined write, handed over and not yet acknowledged, in a ring made once per connection
// and never cleared or moved. libssh2 must be handed one span starting with the bytes it has not
// acknowledged, unmoved, so the pending bytes form one run up to the ring's end, and then a second at its
// front that is handed over once the first is all acknowledged. Up to half the ring is pending, so a new
// run always fits in one piece.
class WriteRing {
public:
    explicit WriteRing(std::span<unsigned char> bytes) : bytes_(bytes) {}

    // The most bytes pending.
    std::size_t cap() const { return bytes_.size() / 2; }
    // Bytes handed over and not yet acknowledged.
    std::size_t pending() const { return back_end_ - start_ + front_end_; }
    // Where `len` more bytes go, after the pending ones; `len` is at most cap() - pending().
    unsigned char* room(std::size_t len);
    // Takes `len` bytes placed at room().
    void add(std::size_t len) { (wrapped_ ? front_end_ : back_end_) += len; }
    // The pending bytes libssh2 is handed: the run that starts with the oldest.
    std::span<const unsigned char> span() const { return {bytes_.data() + start_, back_end_ - start_}; }
    // Drops `len` acknowledged bytes from the start of span().
    void acknowledge(std::size_t len);

private:
    std::span<unsigned char> bytes_;
    std::size_t start_ = 0;
    std::size_t back_end_ = 0;
    std::size_t front_end_ = 0;  // end of the run at the front, once wrapped
    bool wrapped_ = false;
};

// Pipelined writes to a remote file from a ring. libssh2 keeps write requests in flight for all it is
// handed and returns what the server acknowledged; the next call starts with the rest of those same bytes,
// topped up with new ones up to the ring's end, so requests stay in flight between calls.
class WindowedWriter {
public:
    // `stall_limit`: how long the server may acknowledge nothing before a write fails.
    WindowedWriter(RemoteFile& remote, std::span<unsigned char> ring, std::chrono::milliseconds stall_limit)
        : remote_(&remote), ring_(ring), stall_limit_(stall_limit) {}

    // The most bytes kept in flight.
    std::size_t cap() const { return ring_.cap(); }
    // Bytes handed over and not yet acknowledged.
    std::size_t pending() const { return ring_.pending(); }
    // Where `len` more bytes go, after the pending ones; `len` is at most cap() - pending().
    unsigned char* room(std::size_t len) { return ring_.room(len); }
    // Takes `len` bytes placed at room().
    void add(std::size_t len) { ring_.add(len); }
    // Writes the pending bytes until the server acknowledges some: the count acknowledged, never 0. Fails with
    // "Failed to write data: the server acknowledged nothing for {} s (timed out)" after the stall limit.
    Result<std::size_t, ProtocolError> write(std::stop_token stop);

private:
    RemoteFile* remote_;
    WriteRing ring_;
    std::chrono::milliseconds stall_limit_;
};

// Bytes for a writer's ring, not cleared: only bytes read into it are ever sent.
inline std::unique_ptr<unsigned char[]> make_ring(std::size_t size) {
    return std::make_unique_for_overwrite<unsigned char[]>(size);
}

}  // namespace vyn
