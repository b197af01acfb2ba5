/*
 * Puts a custom stdio stream in place of stdout and points std::cout at it, so C and C++ output
 * share one buffer and keep their order. Flushed bytes end in write_out, which records the first
 * errno or discards the data, depending on the failure mode. finish pushes out what is still
 * buffered and reads that record.
 */
#include "common/std_output.hpp"

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <streambuf>

namespace vyn::std_output {
namespace {

std::atomic<OnFailure> on_failure{OnFailure::Report};
std::atomic<int> first_error{0};

ssize_t write_out(void*, const char* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(STDOUT_FILENO, data + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // A signal interrupted the call before any byte went out, so the same range is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        const int err = n < 0 ? errno : EIO;
        if (on_failure.load() == OnFailure::Drop) return static_cast<ssize_t>(len);
        int none = 0;
        // Swaps only from 0, so later failures leave the first one in place.
        first_error.compare_exchange_strong(none, err);
        errno = err;
        return 0;  // stdio's cookie contract: 0, never negative, on failure
    }
    return static_cast<ssize_t>(len);
}

// std::cout over a stdio stream, unbuffered itself, as libstdc++'s own synced buffer is.
class StdioBuf : public std::streambuf {
public:
    explicit StdioBuf(FILE* file) : file_(file) {}

protected:
    int_type overflow(int_type c) override {
        // An eof argument carries no character to write, and anything but eof reports success.
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        return std::fputc(traits_type::to_char_type(c), file_) == EOF ? traits_type::eof() : c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<size_t>(n), file_));
    }
    int sync() override { return std::fflush(file_) == 0 ? 0 : -1; }

private:
    FILE* file_;
};

}  // namespace

void install() {
    FILE* out = ::fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, write_out, nullptr, nullptr});
    if (!out) return;  // standard output stays as it was
    // Sends out what the old stream still holds before the new one takes over.
    std::fflush(stdout);
    ::setvbuf(out, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = out;
    // Static, because std::cout keeps using the buffer after install returns.
    static StdioBuf buf(out);
    std::cout.rdbuf(&buf);
}

void set_on_failure(OnFailure mode) {
    on_failure = mode;
}

int finish() {
    std::cout.flush();
    std::fflush(stdout);
    // Read after the flushes, since they may cause the first failure.
    return first_error.load();
}

}  // namespace vyn::std_output
