// Captures the agent's log lines for the lifetime of the object.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace vyn::test {

class LogCapture {
public:
    // `on_line` sees each line as it is logged, on the logging thread (a test's cue to act at that point).
    explicit LogCapture(const std::string& filter = "trace", std::function<void(const std::string&)> on_line = {});
    ~LogCapture();
    // Each captured line without its time stamp: "LEVEL target: message".
    std::vector<std::string> lines() const;
    // Only the messages of one target.
    std::vector<std::string> messages(const std::string& target) const;
    // The messages of one target with their level in front: "WARN message".
    std::vector<std::string> leveled_messages(const std::string& target) const;
    bool contains(const std::string& fragment) const;

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace vyn::test
