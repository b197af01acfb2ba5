// A 127.0.0.1 socket that listens and never accepts: connections complete, no answer ever comes.
#pragma once

namespace vyn::test {

struct SilentListener {
    int fd = -1;
    int port = 0;
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
};

}  // namespace vyn::test
