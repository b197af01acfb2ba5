// A task of the running agent on a thread of its own: ended by a stop request, waited for with a time
// limit, and left to end with the process when it does not finish in time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vyn {

// How long a shutdown gives its stopped tasks to finish what the stop leaves them (removing temporary
// files, the last report of a cut run) before the process ends; a task whose leftovers must not be cut is
// waited for to its end instead.
inline constexpr std::chrono::milliseconds kStoppedTaskGrace{2000};

class BackgroundTask {
public:
    BackgroundTask() = default;
    // Starts `body` at once; an exception escaping it is logged and ends only the task.
    explicit BackgroundTask(std::function<void(std::stop_token)> body);
    // Joins a finished task; one still running gets a stop request and is detached, since its owner
    // is going away and the process ends soon after.
    ~BackgroundTask();
    BackgroundTask(BackgroundTask&&) noexcept = default;
    BackgroundTask& operator=(BackgroundTask&&) noexcept;
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    bool started() const { return thread_.joinable(); }
    void request_stop();
    // True once the body has returned (at once when the task never started).
    bool wait_for(std::chrono::milliseconds limit);
    // Blocks until the body has returned (at once when the task never started).
    void wait();

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    void release();

    std::shared_ptr<State> state_;
    std::jthread thread_;
};

}  // namespace vyn
