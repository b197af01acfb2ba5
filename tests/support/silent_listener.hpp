// A 127.0.0.1 socket that listens and never accepts: connections complete, no answer ever comes. Once
// `backlog` + 1 connections wait, the kernel ignores new ones: their TCP connection is never made.
#pragma once

namespace vyn::test {

struct SilentListener {
    int fd = -1;
    int port = 0;
    int queued = -1;  // the connection fill_queue() made
    explicit SilentListener(int backlog = 8);
    ~SilentListener();
    // Makes one connection wait in the queue: with a backlog of 0 the kernel then drops every new
    // connection attempt, so that no TCP connection is ever made. False when that connection failed.
    bool fill_queue();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
};

}  // namespace vyn::test
