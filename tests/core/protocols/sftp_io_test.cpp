#include "core/protocols/sftp_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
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

struct RingCase {
    const char* name;
    std::size_t ring_size;
    std::size_t piece;              // the most bytes read at once
    std::vector<std::size_t> acks;  // bytes the server acknowledges per call, repeated
    bool splits;                    // the pending bytes come to lie in two runs
};

// Short acknowledgements leave pending bytes at the ring's end while new ones go to its front: the server
// must still receive every byte once, in order.
TEST(WriteRing, DeliversEveryByteInOrderAcrossTheRingsEnd) {
    const std::vector<RingCase> cases = {
        {"short acks off the piece size", 64, 5, {3}, true},
        {"pieces of the whole cap, calls that see no ack", 64, 32, {0, 1, 7, 0}, true},
        {"odd ring size", 30, 4, {0, 0, 11, 2}, true},
        {"libssh2's request size against 8 KiB pieces", 65536, 8192, {30000}, true},
        {"every ack empties the ring", 64, 13, {1000}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> input(c.ring_size * 10 + 3);
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<unsigned char>(i * 7 + i / 251);
        const auto bytes = make_ring(c.ring_size);
        WriteRing ring({bytes.get(), c.ring_size});
        FakeSftpWrite server;
        std::size_t read = 0;
        bool split = false;
        for (std::size_t call = 0; read < input.size() || ring.pending() > 0; ++call) {
            ASSERT_LT(call, input.size() * 4) << "no progress";
            while (read < input.size() && ring.pending() < ring.cap()) {
                const std::size_t len = std::min({c.piece, ring.cap() - ring.pending(), input.size() - read});
                unsigned char* at = ring.room(len);
                ASSERT_TRUE(at >= bytes.get() && at + len <= bytes.get() + c.ring_size);
                std::memcpy(at, input.data() + read, len);
                ring.add(len);
                read += len;
            }
            split = split || ring.span().size() < ring.pending();
            ring.acknowledge(server.write(ring.span(), c.acks[call % c.acks.size()]));
        }
        EXPECT_TRUE(server.delivered == input);
        EXPECT_EQ(server.delivered.size(), input.size());
        EXPECT_EQ(split, c.splits);
    }
}

}  // namespace
}  // namespace vyn
