// A 127.0.0.1 socket that listens and never accepts: connections complete, no answer ever comes. Once
// `backlog` + 1 connections wait, the kernel ignores new ones: their TCP connection is never made.
#pragma once

namespace vyn::test {

struct SilentListener {
    int fd = -1;
    int port = 0;
    explicit SilentListener(int backlog = 8);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
};

}  // namespace vyn::test
