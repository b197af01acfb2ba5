/*
 * Installs itself as the log's sink and keeps each line, without its time stamp, for the test to
 * query. Loggers and readers may be on different threads: mu_ guards the lines, and the queries
 * work on a copy taken by lines().
 */
#include "support/log_capture.hpp"

namespace vyn::test {

LogCapture::LogCapture(const std::string& filter, std::function<void(const std::string&)> on_line) {
    log::set_filter(filter);
    log::set_sink([this, on_line = std::move(on_line)](const std::string& line) {
        // Drop "<time>Z " and the trailing newline.
        auto space = line.find("Z ");
        std::string rest = space == std::string::npos ? line : line.substr(space + 2);
        if (!rest.empty() && rest.back() == '\n') rest.pop_back();
        // Called before the lock is taken, so the hook may itself call lines() without a deadlock;
        // the current line is not in there yet.
        if (on_line) on_line(rest);
        std::lock_guard lock(mu_);
        lines_.push_back(rest);
    });
}

LogCapture::~LogCapture() {
    // The sink holds this object's address, so it must be gone before the members are.
    log::set_sink(nullptr);
    log::set_filter("");
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::vector<std::string> LogCapture::messages(const std::string& target) const {
    std::vector<std::string> out;
    std::string marker = " " + target + ": ";
    for (const auto& l : lines()) {
        auto pos = l.find(marker);
        // The level before the marker has at most five characters: "ERROR net: down" matches at 5,
        // while the same marker further on belongs to the message text and is passed over.
        if (pos != std::string::npos && pos <= 5) out.push_back(l.substr(pos + marker.size()));
    }
    return out;
}

std::vector<std::string> LogCapture::leveled_messages(const std::string& target) const {
    std::vector<std::string> out;
    const std::string marker = " " + target + ": ";
    for (const auto& l : lines()) {
        auto pos = l.find(marker);
        if (pos == std::string::npos || pos > 5) continue;
        std::string level = l.substr(0, pos);
        // A padded " WARN" becomes "WARN".
        level.erase(0, level.find_first_not_of(' '));
        out.push_back(level + " " + l.substr(pos + marker.size()));
    }
    return out;
}

bool LogCapture::contains(const std::string& fragment) const {
    for (const auto& l : lines()) {
        if (l.find(fragment) != std::string::npos) return true;
    }
    return false;
}

}  // namespace vyn::test
