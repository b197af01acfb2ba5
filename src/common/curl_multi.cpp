// The loop behind curl::perform: libcurl's sockets and timers decide each wait, a stop request wakes it.
#include "common/curl_multi.hpp"

#include <sys/select.h>

#include <algorithm>

namespace vyn::curl {
namespace {

using std::chrono::milliseconds;

bool has_sockets(CURLM* m) {
    fd_set read_fds;
    fd_set write_fds;
    fd_set exc_fds;
    FD_ZERO(&read_fds);
    FD_ZERO(&write_fds);
    FD_ZERO(&exc_fds);
    int max_fd = -1;
    return curl_multi_fdset(m, &read_fds, &write_fds, &exc_fds, &max_fd) != CURLM_OK || max_fd >= 0;
}

}  // namespace

std::optional<std::chrono::steady_clock::duration> StopRule::left(std::chrono::steady_clock::time_point now) {
    if (!stop_.stop_requested()) return std::nullopt;
    if (!cut_) cut_ = now + after_stop_.value_or(milliseconds(0));
    return std::max(*cut_ - now, std::chrono::steady_clock::duration::zero());
}

Outcome perform(CURLM* multi, CURL* easy, StopRule& stop, milliseconds longest_wait) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return {CURLE_OUT_OF_MEMORY, false};
    Outcome outcome;
    {
        std::stop_callback wake(stop.token(), [multi] { curl_multi_wakeup(multi); });
        // libcurl 7.88 at times has work left with no socket to report and a far timer, between the steps of
        // an FTP transfer: waiting for the timer would idle before the next step. That state is looked at
        // again after 1 ms, then twice as late each time it lasts.
        milliseconds socketless{1};
        for (int running = 1;;) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                outcome.code = CURLE_OUT_OF_MEMORY;
                break;
            }
            if (running == 0) {
                int queued = 0;
                while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) outcome.code = msg->data.result;
                }
                break;
            }
            milliseconds wait = longest_wait;
            if (auto left = stop.left(std::chrono::steady_clock::now())) {
                if (*left == std::chrono::steady_clock::duration::zero()) {
                    outcome.stopped = true;
                    break;
                }
                wait = std::min(wait, std::chrono::ceil<milliseconds>(*left));
            }
            if (has_sockets(multi)) {
                socketless = milliseconds(1);
            } else {
                wait = std::min(wait, socketless);
                socketless = std::min(2 * socketless, longest_wait);
            }
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
    }
    curl_multi_remove_handle(multi, easy);
    return outcome;
}

}  // namespace vyn::curl
