/*
 * Points descriptor 1 at a temporary file on construction; finish(), which the destructor also
 * runs, restores the saved descriptor and reads the file back.
 */
#include "support/stdout_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace vyn::test {

StdoutCapture::StdoutCapture() {
    // An unnamed file, not a pipe: a writer can never block on a full buffer.
    file_ = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file_ < 0) return;
    // Text buffered before the capture must reach the old output, or it would land in the file.
    std::fflush(stdout);
    saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || ::dup2(file_, 1) < 0) {
        if (saved_ >= 0) ::close(saved_);
        saved_ = -1;
    }
}

StdoutCapture::~StdoutCapture() {
    finish();
}

std::string StdoutCapture::finish() {
    std::string out;
    if (saved_ >= 0) {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
        char buf[4096];
        ssize_t n = 0;
        off_t at = 0;
        // Writing left the file offset at the end, so pread takes its own, from 0.
        while ((n = ::pread(file_, buf, sizeof buf, at)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
    }
    if (file_ >= 0) ::close(file_);
    file_ = -1;
    return out;
}

}  // namespace vyn::test
