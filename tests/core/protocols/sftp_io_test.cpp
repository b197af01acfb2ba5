#include "core/protocols/sftp_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <span>
#include <type_traits>
#include <vector>

namespace vyn {
namespace {

// libssh2 1.10's side of a pipelined write: it keeps a copy of what it has been handed, the server
// acknowledges some of it, and each call returns the acknowledged bytes up to the length of the span it
// was handed, keeping the rest for later calls. Each span must start with the bytes it still holds,
// unchanged; it copies only what follows them.
class FakeSftpWrite {
public:
    // Hands over `span`, after which the server acknowledges up to `ack` more bytes. Returns the count
    // returned to the writer.
    std::size_t write(std::span<const unsigned char> span, std::size_t ack) {
        const std::size_t seen = std::min(span.size(), held_.size());
        EXPECT_TRUE(std::equal(span.begin(), span.begin() + static_cast<std::ptrdiff_t>(seen), held_.begin()))
            << "bytes in flight were moved or overwritten";
        if (span.size() > seen) held_.insert(held_.end(), span.begin() + static_cast<std::ptrdiff_t>(seen), span.end());
        acked_ = std::min(acked_ + ack, held_.size());
        const std::size_t n = std::min(acked_, span.size());
        delivered.insert(delivered.end(), held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
        acked_ -= n;
        return n;
    }

    std::vector<unsigned char> delivered;  // in the order the server wrote them

private:
    std::deque<unsigned char> held_;
    std::size_t acked_ = 0;
};

// Pending bytes are read as one span across the ring's end, which only the second mapping makes valid: any
// other buffer, or memory that is gone at once, must not compile.
static_assert(std::is_constructible_v<WriteRing, MirroredRingMemory&>);
static_assert(!std::is_constructible_v<WriteRing, std::span<unsigned char>>);
static_assert(!std::is_constructible_v<WriteRing, std::vector<unsigned char>&>);
static_assert(!std::is_constructible_v<WriteRing, MirroredRingMemory&&>);
static_assert(
    !std::is_constructible_v<WindowedWriter, RemoteFile&, std::span<unsigned char>, std::chrono::milliseconds>);
static_assert(
    !std::is_constructible_v<WindowedWriter, RemoteFile&, std::vector<unsigned char>&, std::chrono::milliseconds>);
static_assert(!std::is_constructible_v<MirroredRingMemory, unsigned char*, std::size_t>);

struct RingCase {
    const char* name;
    std::size_t ring_size;
    std::size_t piece;              // the most bytes read at once
    std::vector<std::size_t> acks;  // bytes the server acknowledges per call, repeated
};

// Short acknowledgements leave pending bytes before the ring's end while new ones are read past it: the
// server must still receive every byte once, in order, from spans that cross the end.
TEST(WriteRing, DeliversEveryByteInOrderAcrossTheRingsEnd) {
    const std::vector<RingCase> cases = {
        {"short acks off the piece size", 4096, 5, {3}},
        {"pieces of the whole ring, calls that see no ack", 4096, 4096, {0, 1, 7, 0}},
        {"acks off the ring size", 4096, 1000, {0, 0, 1001, 2}},
        {"a byte at a time", 4096, 1, {1}},
        {"libssh2's request size against 8 KiB pieces", 65536, 8192, {30000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto memory = MirroredRingMemory::make(c.ring_size);
        ASSERT_TRUE(memory) << std::strerror(memory.error());
        ASSERT_EQ(memory->bytes().size(), c.ring_size);
        std::vector<unsigned char> input(c.ring_size * 10 + 3);
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<unsigned char>(i * 7 + i / 251);
        WriteRing ring(*memory);
        FakeSftpWrite server;
        std::size_t read = 0;
        bool crossed = false;
        for (std::size_t call = 0; read < input.size() || ring.pending() > 0; ++call) {
            ASSERT_LT(call, input.size() * 4) << "no progress";
            while (read < input.size() && ring.pending() < ring.cap()) {
                const std::size_t len = std::min({c.piece, ring.cap() - ring.pending(), input.size() - read});
                std::memcpy(ring.room(), input.data() + read, len);
                ring.add(len);
                read += len;
            }
            crossed = crossed || ring.span().data() + ring.span().size() > memory->bytes().data() + c.ring_size;
            ring.acknowledge(server.write(ring.span(), c.acks[call % c.acks.size()]));
        }
        EXPECT_TRUE(server.delivered == input);
        EXPECT_EQ(server.delivered.size(), input.size());
        EXPECT_TRUE(crossed);
    }
}

}  // namespace
}  // namespace vyn
