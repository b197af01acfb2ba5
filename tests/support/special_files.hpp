// Destinations and sources that are not plain files (devices, pipes) and the temporary files a new
// version of a file is written into.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyn::test {

// Makes a private character device at `path` (major 1: minor 3 behaves as /dev/null, 5 as /dev/zero).
// Empty on success, else why it cannot be made here, for the test to skip with.
std::string make_char_device(const std::filesystem::path& path, unsigned minor);

// What a pipe holds now; `fd` is its read end, opened with O_NONBLOCK.
std::string drain_pipe(int fd);

// Reads a pipe on a thread of its own from `delay` on (so a writer first fills the pipe and waits) until
// the writers close it after writing, at most `limit` long.
class PipeReader {
public:
    PipeReader(const std::filesystem::path& pipe, std::chrono::milliseconds delay, std::chrono::seconds limit);
    ~PipeReader();
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    // Waits for the reading to end and returns what was read.
    std::string take();

private:
    int fd_ = -1;
    std::string got_;
    std::jthread thread_;  // last: it uses the members above
};

// Bounds a test that might block opening a pipe: after `limit` it opens the pipe at both ends, which
// releases an open waiting for a reader or a writer.
class PipeWatchdog {
public:
    PipeWatchdog(std::filesystem::path pipe, std::chrono::seconds limit);
    ~PipeWatchdog();
    PipeWatchdog(const PipeWatchdog&) = delete;
    PipeWatchdog& operator=(const PipeWatchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    int fd_ = -1;
    std::jthread thread_;  // last: it uses the members above
};

// Bounds a test whose reader might wait on a pipe for ever (in open or in read): from `after` on, it
// opens the write end and closes it again every 100 ms, which gives a waiting reader its end of file.
class PipeReleaser {
public:
    PipeReleaser(std::filesystem::path pipe, std::chrono::seconds after);
    PipeReleaser(const PipeReleaser&) = delete;
    PipeReleaser& operator=(const PipeReleaser&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: it uses the members above
};

// Names of our temporary files (".vyn-" and twelve hex digits) in `dir`.
std::vector<std::string> temp_files_in(const std::filesystem::path& dir);

}  // namespace vyn::test
