/*
 * Makes device files and tends pipes, so that a test waiting on a pipe can be released. Each pipe
 * class works on a thread started in its constructor and joined at destruction. That thread uses
 * the other members, so it starts after them and has to end before they go.
 */
#include "support/special_files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

namespace vyn::test {

std::string make_char_device(const std::filesystem::path& path, unsigned minor) {
    if (::geteuid() != 0) return "making a device needs root";
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) {
        return std::string("mknod: ") + std::strerror(errno);
    }
    // A file system mounted nodev refuses to open it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // The reason is built before unlink(), which may overwrite errno.
        const std::string why = std::string("device files cannot be opened here: ") + std::strerror(errno);
        ::unlink(path.c_str());
        return why;
    }
    ::close(fd);
    return {};
}

std::string drain_pipe(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // An empty pipe ends the loop with EAGAIN while a writer has it open, and with 0 when none
        // has.
        return got;
    }
}

PipeReader::PipeReader(const std::filesystem::path& pipe, std::chrono::milliseconds delay, std::chrono::seconds limit)
    : fd_(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), thread_([this, delay, limit] {
          if (fd_ < 0) return;
          std::this_thread::sleep_for(delay);
          // The limit counts from the end of the delay, so the thread may run for delay plus
          // limit.
          const auto give_up = std::chrono::steady_clock::now() + limit;
          while (std::chrono::steady_clock::now() < give_up) {
              pollfd p{fd_, POLLIN, 0};
              // The 100 ms timeout brings the loop back to its deadline check when no data comes.
              if (::poll(&p, 1, 100) <= 0) continue;
              char buf[65536];
              const ssize_t n = ::read(fd_, buf, sizeof buf);
              if (n > 0) got_.append(buf, static_cast<std::size_t>(n));
              // End of file once a writer has come and gone.
              if (n == 0 && !got_.empty()) return;
          }
      }) {}

PipeReader::~PipeReader() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

std::string PipeReader::take() {
    // got_ has no lock: it is read here only after the thread has ended. A second call skips the
    // join and returns the same text.
    if (thread_.joinable()) thread_.join();
    return got_;
}

PipeWatchdog::PipeWatchdog(std::filesystem::path pipe, std::chrono::seconds limit)
    : thread_([this, pipe = std::move(pipe), limit](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          // The predicate is always false, so wait_for() returns false on timeout and on stop
          // alike; stop_requested() tells them apart.
          if (wake_.wait_for(lock, stop, limit, [] { return false; }) || stop.stop_requested()) return;
          // On Linux, O_RDWR opens a pipe without waiting for a partner. The descriptor stays open
          // until destruction, so the released side keeps its partner.
          fd_ = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      }) {}

PipeWatchdog::~PipeWatchdog() {
    // The thread may still set fd_, so it is joined before fd_ is looked at.
    thread_.request_stop();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

PipeReleaser::PipeReleaser(std::filesystem::path pipe, std::chrono::seconds after)
    : thread_([this, pipe = std::move(pipe), after](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          auto wait = [&](auto d) { (void)wake_.wait_for(lock, stop, d, [] { return false; }); };
          wait(after);
          while (!stop.stop_requested()) {
              // Without a reader this open fails with ENXIO at once, and the next round tries
              // again.
              const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
              if (fd >= 0) ::close(fd);
              wait(std::chrono::milliseconds(100));
          }
      }) {}

std::vector<std::string> temp_files_in(const std::filesystem::path& dir) {
    static const std::regex kTemp(R"(\.vyn-[0-9a-f]{12})");
    std::vector<std::string> names;
    std::error_code ec;
    // With ec, a folder that cannot be opened gives an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, kTemp)) names.push_back(name);
    }
    return names;
}

}  // namespace vyn::test
