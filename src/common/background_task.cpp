/*
 * Runs a body on its own thread and lets the owner stop it, wait for it or leave it behind. The
 * thread and its owner share a State whose `done` flag, guarded by its mutex, is set once the body
 * has ended, normally or by an exception.
 */
#include "common/background_task.hpp"

#include <exception>

#include "common/log.hpp"

namespace vyn {

BackgroundTask::BackgroundTask(std::function<void(std::stop_token)> body) : state_(std::make_shared<State>()) {
    // The lambda holds its own reference to the state and never uses `this`: the thread may be
    // detached and outlive the object, or the object may be moved.
    thread_ = std::jthread([state = state_, body = std::move(body)](std::stop_token stop) {
        try {
            body(stop);
        } catch (const std::exception& e) {
            log::error("vyn_agent::task", "Background task ended by an error: {}", std::string(e.what()));
        } catch (...) {
            log::error("vyn_agent::task", "Background task ended by an unknown error");
        }
        std::lock_guard lock(state->mu);
        state->done = true;
        state->cv.notify_all();
    });
}

BackgroundTask::~BackgroundTask() {
    release();
}

BackgroundTask& BackgroundTask::operator=(BackgroundTask&& other) noexcept {
    if (this != &other) {
        // The old task must be released first; assigning over a joinable jthread would block until
        // it ended.
        release();
        state_ = std::move(other.state_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void BackgroundTask::release() {
    if (!thread_.joinable()) return;
    // A zero limit just reads `done`. Once it is set the thread is about to exit, so the join is
    // short.
    if (wait_for(std::chrono::milliseconds(0))) {
        thread_.join();
        return;
    }
    thread_.request_stop();
    // Without the detach, the jthread's destructor would join and block until the body returned.
    thread_.detach();
}

void BackgroundTask::request_stop() {
    if (thread_.joinable()) thread_.request_stop();
}

bool BackgroundTask::wait_for(std::chrono::milliseconds limit) {
    if (!state_) return true;
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, limit, [&] { return state_->done; });
}

void BackgroundTask::wait() {
    if (!state_) return;
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->done; });
}

}  // namespace vyn
