// Bounded polling for tests that wait on another process or thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vyn::test {

// Polls `ready` every 20 ms until it holds or `limit` has passed; its last answer.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

}  // namespace vyn::test
