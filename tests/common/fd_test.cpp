// The whole-buffer write against a scripted write call: interrupted, short and refused writes, and one
// that takes nothing.
#include "common/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <vector>

namespace vyn {
namespace {

// What each call of the stand-in does: take up to this many bytes, or fail with -errno.
std::vector<ssize_t> script;
std::size_t next_step = 0;
std::string received;

ssize_t scripted_write(int, const void* data, std::size_t size) {
    if (next_step >= script.size()) return static_cast<ssize_t>(size);  // past the script: takes all
    const ssize_t step = script[next_step++];
    if (step < 0) {
        errno = static_cast<int>(-step);
        return -1;
    }
    const auto taken = std::min(static_cast<std::size_t>(step), size);
    received.append(static_cast<const char*>(data), taken);
    return static_cast<ssize_t>(taken);
}

TEST(WriteAll, RetriesInterruptedAndShortWritesAndFailsOnRefusalOrNothingTaken) {
    struct Case {
        const char* name;
        std::vector<ssize_t> steps;
        int error;  // 0: every byte written
        std::string received;
    };
    const std::vector<Case> cases = {
        {"one write", {10}, 0, "0123456789"},
        {"short writes", {3, 3, 4}, 0, "0123456789"},
        {"interrupted", {-EINTR, 4, -EINTR, 6}, 0, "0123456789"},
        {"refused", {4, -ENOSPC}, ENOSPC, "0123"},
        {"took nothing at once", {0}, EIO, ""},
        {"took nothing after a short write", {6, 0}, EIO, "012345"},
    };
    const std::string data = "0123456789";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script = c.steps;
        next_step = 0;
        received.clear();
        auto r = write_all(-1, std::as_bytes(std::span(data.data(), data.size())), scripted_write);
        if (c.error == 0) {
            EXPECT_TRUE(r.ok());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(received, c.received);
        EXPECT_EQ(next_step, c.steps.size());
    }
}

TEST(WriteAll, RealDescriptorReportsTheOsError) {
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    auto r = write_all(full.get(), "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ENOSPC);
}

}  // namespace
}  // namespace vyn
