// How the SFTP handler moves bytes through an open remote file, on one connection or several: reads of a
// byte range into a local file, and pipelined writes from a ring of bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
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

// Memory for a writer's ring, mapped twice in a row: a run of up to its size that starts in the first
// copy is contiguous even where it crosses the ring's end, so no byte is moved to keep the pending ones in
// one span. Made once per connection and never cleared: only bytes read into it are ever sent. The ring
// types take only this: any other buffer would be read past its end.
class MirroredRingMemory {
public:
    // At least `size` bytes, rounded up to whole pages. Failure: errno.
    [[nodiscard]] static Result<MirroredRingMemory, int> make(std::size_t size);

    MirroredRingMemory(MirroredRingMemory&& other) noexcept
        : base_(std::exchange(other.base_, nullptr)), size_(other.size_) {}
    MirroredRingMemory& operator=(MirroredRingMemory&&) = delete;
    MirroredRingMemory(const MirroredRingMemory&) = delete;
    MirroredRingMemory& operator=(const MirroredRingMemory&) = delete;
    ~MirroredRingMemory();

    // The first copy.
    std::span<unsigned char> bytes() { return {base_, size_}; }

private:
    MirroredRingMemory(unsigned char* base, std::size_t size) : base_(base), size_(size) {}

    unsigned char* base_;
    std::size_t size_;
};

// The bytes of a pipelined write handed over and not yet acknowledged, in the first copy of ring memory:
// they stay where they were read until acknowledged, and new ones follow them, across the ring's end too.
class WriteRing {
public:
    explicit WriteRing(MirroredRingMemory& memory) : bytes_(memory.bytes()) {}

    // The most bytes pending.
    std::size_t cap() const { return bytes_.size(); }
    // Bytes handed over and not yet acknowledged.
    std::size_t pending() const { return pending_; }
    // Where up to cap() - pending() more bytes go, after the pending ones.
    unsigned char* room() const { return bytes_.data() + (start_ + pending_) % bytes_.size(); }
    // Takes `len` bytes placed at room().
    void add(std::size_t len) { pending_ += len; }
    // The pending bytes, oldest first.
    std::span<const unsigned char> span() const { return {bytes_.data() + start_, pending_}; }
    // Drops `len` acknowledged bytes from the start of span().
    void acknowledge(std::size_t len) {
        start_ = (start_ + len) % bytes_.size();
        pending_ -= len;
    }

private:
    std::span<unsigned char> bytes_;
    std::size_t start_ = 0;
    std::size_t pending_ = 0;
};

// Pipelined writes to a remote file from a ring. libssh2 keeps write requests in flight for all it is
// handed and returns what the server acknowledged; the next call starts with the rest of those same bytes,
// topped up with new ones, so the requests in flight never drain between calls.
class WindowedWriter {
public:
    // `stall_limit`: how long the server may acknowledge nothing before a write fails.
    WindowedWriter(RemoteFile& remote, MirroredRingMemory& ring, std::chrono::milliseconds stall_limit)
        : remote_(&remote), ring_(ring), stall_limit_(stall_limit) {}

    // The most bytes kept in flight.
    std::size_t cap() const { return ring_.cap(); }
    // Bytes handed over and not yet acknowledged.
    std::size_t pending() const { return ring_.pending(); }
    // Where up to cap() - pending() more bytes go, after the pending ones.
    unsigned char* room() const { return ring_.room(); }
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

}  // namespace vyn
