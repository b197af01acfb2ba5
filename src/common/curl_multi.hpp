// The one loop that runs a libcurl transfer: one easy handle on a multi handle, until libcurl ends it or a
// stop request does. It sleeps on libcurl's sockets for as long as libcurl's own timers allow, so a silent
// server costs no CPU, and a stop request wakes it at once.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <utility>

namespace vyn::curl {

// When a stop request ends a transfer: at once, or `after_stop` after the stop was first seen (the start of the
// transfer, when the stop came before it). One rule may serve several transfers in a row, such as the hops
// of one HTTP send: they share the one bound.
class StopRule {
public:
    explicit StopRule(std::stop_token stop, std::optional<std::chrono::milliseconds> after_stop = std::nullopt)
        : stop_(std::move(stop)), after_stop_(after_stop) {}

    const std::stop_token& token() const { return stop_; }
    // How long until the stop ends the transfer: nullopt while no stop is requested, zero once it is over.
    std::optional<std::chrono::steady_clock::duration> left(std::chrono::steady_clock::time_point now);

private:
    std::stop_token stop_;
    std::optional<std::chrono::milliseconds> after_stop_;
    std::optional<std::chrono::steady_clock::time_point> cut_;  // set when the stop is first seen
};

struct Outcome {
    CURLcode code = CURLE_OK;  // libcurl's result, when libcurl ended the transfer
    bool stopped = false;      // the stop request ended it first
};

// The longest one wait lasts, should libcurl have set no timer; its sockets, its timers and a stop end it sooner.
inline constexpr std::chrono::milliseconds kLongestWait{1000};

// Runs `easy` on `multi` as curl_easy_perform would, then takes it off the multi handle, which keeps the
// connection for the next transfer. libcurl checks some time limits only when it runs, with no timer of its
// own (FTP's server response time, the low-speed limit): a transfer that sets them passes a shorter
// `longest_wait` so they end on time.
Outcome perform(CURLM* multi, CURL* easy, StopRule& stop, std::chrono::milliseconds longest_wait = kLongestWait);

}  // namespace vyn::curl
