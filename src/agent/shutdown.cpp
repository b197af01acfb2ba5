#include "agent/shutdown.hpp"

#include <algorithm>

#include "agent/heartbeat.hpp"
#include "agent/log_target.hpp"
#include "agent/pid_file.hpp"
#include "common/log.hpp"

namespace vyn::agent {
namespace {

constexpr const char* kTarget = kAgentTarget;

std::chrono::milliseconds seconds_as_millis(uint64_t secs) {
    constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::chrono::milliseconds::max().count() / 1000);
    return std::chrono::milliseconds(static_cast<int64_t>(std::min(secs, kMaxSecs)) * 1000);
}

void stop_background_tasks(const ShutdownContext& context, AgentTasks& tasks) {
    log::info(kTarget, "Step 2: Stopping background tasks");
    if (!context.registered) return;
    if (tasks.heartbeat.started()) {
        log::info(kTarget, "Stopping heartbeat task");
        tasks.heartbeat.request_stop();
    }
    if (tasks.sync.started()) {
        log::info(kTarget, "Stopping server sync task");
        tasks.sync.request_stop();
    }
}

// After the wait: the scheduled job still running is cancelled, and what was cut short gets a moment
// to remove its temporary files and send its last report before the process ends. The server sync is
// waited for to its end instead: it may still owe the store the removal of the one-shot jobs the stop kept
// from starting, which would otherwise stay stored and never run. Its sends after a stop and its database
// writes are bounded, so the wait is too.
void stop_remaining_work(const ShutdownContext& context, AgentTasks& tasks) {
    tasks.cron.request_stop();
    const Clock& clock = *context.clock;
    const auto deadline = clock.now() + context.cleanup_grace;
    for (BackgroundTask* task : {&tasks.cron, &tasks.heartbeat}) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
        (void)task->wait_for(std::max(left, std::chrono::milliseconds(0)));
    }
    tasks.sync.wait();
}

}  // namespace

void shutdown_agent(const ShutdownContext& context, AgentTasks& tasks, std::ostream& out) {
    TransferQueue& queue = *context.queue;
    log::info(kTarget, "Step 1: Initiating graceful shutdown");
    queue.shutdown();

    stop_background_tasks(context, tasks);

    auto before = queue.status_counts();
    log::info(kTarget, "Step 3: Transfer status before shutdown wait:");
    log::info(kTarget, "  - Completed: {}", before.completed);
    log::info(kTarget, "  - Running: {} (will wait for completion)", before.running);
    log::info(kTarget, "  - Pending (queued/paused): {} (will not start)", before.pending);
    log::info(kTarget, "  - Failed: {}", before.failed);

    log::info(kTarget, "Step 4: Waiting for running transfers to complete (timeout: {}s)", context.timeout_secs);
    uint64_t still_running = queue.wait_for_running_transfers(seconds_as_millis(context.timeout_secs), {},
                                                              context.check_every, *context.clock);

    auto after = queue.status_counts();
    log::info(kTarget, "Step 5: Final transfer status after shutdown wait:");
    log::info(kTarget, "  - Completed: {}", after.completed);
    log::info(kTarget, "  - Still running: {} (timed out)", after.running);
    log::info(kTarget, "  - Pending (not started): {}", after.pending);
    log::info(kTarget, "  - Failed: {}", after.failed);
    if (still_running != 0) {
        log::warn(kTarget, "Shutdown timeout reached with {} transfers still running", still_running);
        log::warn(kTarget, "These transfers will be interrupted by process exit");
    } else {
        log::info(kTarget, "All running transfers completed before shutdown timeout");
    }

    stop_remaining_work(context, tasks);

    if (context.registered && context.agent_id) {
        auto sent = send_heartbeat(*context.http, context.dashboard_url, context.agent_key, *context.agent_id,
                                   context.version, "offline");
        if (!sent) log::warn(kTarget, "Failed to send offline heartbeat: {}", sent.error());
    }
    remove_pid_file(context.pid_file);
    out << "Agent stopped.\n";
    out.flush();
}

}  // namespace vyn::agent
