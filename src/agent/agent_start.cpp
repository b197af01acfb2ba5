/*
 * Runs the agent in the foreground, from reading its configuration to a graceful shutdown.
 * run_start takes the folder lock, opens the database and starts the cron task, then settles the
 * agent key with the dashboard and writes the PID file. A non-empty key also starts the heartbeat
 * and server sync tasks; without one the agent runs local schedules only. The main thread then
 * blocks until a stop is requested and hands the tasks, the shared transfer queue and the PID file
 * path to shutdown_agent.
 */
#include "agent/agent_start.hpp"

#include <iostream>
#include <memory>

#include "agent/agent_lock.hpp"
#include "agent/heartbeat.hpp"
#include "agent/log_target.hpp"
#include "agent/pid_file.hpp"
#include "agent/registration.hpp"
#include "agent/shutdown.hpp"
#include "agent/shutdown_timeout.hpp"
#include "app/prologue.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "jobs/cron_scheduler_db.hpp"

namespace vyn::agent {
namespace {

constexpr const char* kTarget = kAgentTarget;

// True for an unset key, an empty one and one that trims to nothing, such as "  ".
bool blank(const std::optional<std::string>& key) {
    return !key || trim_unicode(*key).empty();
}

// Settles the agent key: the stored one, or a new identity saved into the configuration file. Empty
// when registration failed; the agent then runs unregistered.
Result<std::string, app::CommandError> settle_identity(AgentConfig& config, const std::filesystem::path& config_path,
                                                       const dashboard::AgentHttpClient& http,
                                                       const std::string& dashboard_url) {
    // Both halves are needed: with just an id or just a key stored, the agent registers again and
    // replaces both.
    if (config.agent_id && config.agent_key) {
        log::info(kTarget, "Using existing agent_id: {} (key stored)", *config.agent_id);
        return Ok(*config.agent_key);
    }
    // Dereferencing api_key relies on run_start having refused a blank one earlier.
    auto registered = register_agent(http, dashboard_url, *config.api_key, config.app_version);
    if (!registered) {
        log::warn(kTarget, "Registration failed (running without heartbeat): {}", registered.error());
        // An empty key is a success value, so an unreachable dashboard does not stop the start;
        // only a failed save below does.
        return Ok(std::string());
    }
    log::info(kTarget, "Agent registered: agent_id={}", registered->agent_id);
    // run_start reads agent_id back from this same config object, so it must be set here as well
    // as saved.
    config.agent_id = registered->agent_id;
    config.agent_key = registered->agent_key;
    if (auto saved = config.save(config_path); !saved) return Err(app::CommandError::config_save(saved.error()));
    return Ok(registered->agent_key);
}

Result<signals::StopSignal, std::string> wait_for_shutdown(const StartSeams& seams) {
    if (seams.wait_for_shutdown) return seams.wait_for_shutdown();
    return signals::wait_for_signal();
}

// Returns on a failed wait too, so run_start goes on to the shutdown either way.
void log_shutdown_request(const StartSeams& seams) {
    auto waited = wait_for_shutdown(seams);
    if (!waited) {
        log::error(kTarget, "Error waiting for shutdown signal: {}", waited.error());
        return;
    }
    // A wait that ends without a signal (a test's seam) reads as Ctrl+C, as before.
    const auto signal = *waited == signals::StopSignal::None ? signals::StopSignal::Interrupt : *waited;
    log::info(kTarget, "Received {}, initiating graceful shutdown", signals::signal_name(signal));
}

}  // namespace

// Only an unset URL gets the default; a set but empty string is returned as it is.
std::string or_default_dashboard_url(const std::optional<std::string>& url) {
    return url ? *url : std::string(kDefaultDashboardUrl);
}

Result<void, app::CommandError> run_start(const StartOptions& args, const StartSeams& seams) {
    std::ostream& out = seams.out ? *seams.out : std::cout;
    std::ostream& err = seams.err ? *seams.err : std::cerr;

    auto loaded = app::load_command_config(args.config, err);
    if (!loaded) return Err(std::move(loaded).error());
    AgentConfig config = std::move(loaded).value();
    if (blank(config.api_key)) {
        // Flushed first so that earlier output appears ahead of the error when both streams share
        // a terminal.
        out.flush();
        err << "Error: No API key configured. Run: ./vyn-agent-cli configure --api-key YOUR_KEY\n";
        err.flush();
        return Err(app::CommandError::reported());
    }
    // Applied before settle_identity, so the config object it may save already carries the
    // override.
    if (args.dashboard_url) config.dashboard_url = args.dashboard_url;
    const std::string dashboard_url = or_default_dashboard_url(config.dashboard_url);
    const std::string version = config.app_version;

    // One agent per folder: a second one would run every scheduled job a second time.
    const auto pid_file = pid_file_path();
    // Declared before the tasks, so on every return path the lock is destroyed after them.
    auto lock = AgentLock::acquire(pid_file);
    if (!lock) return Err(std::move(lock).error());

    // Opened before any task starts, because the sync's import relies on the folder and schema
    // being in place.
    auto db = app::open_agent_database();
    if (!db) return Err(std::move(db).error());
    const auto db_path = agent_db_path();
    // Shared by the cron task, the server sync and the shutdown, which counts running transfers.
    auto queue = std::make_shared<TransferQueue>();

    AgentTasks tasks;
    // The captured `seams` is the cron set built by agent_cron_seams; its initializer still reads
    // the StartSeams parameter. The task starts before registration, so due jobs do not wait for
    // the dashboard.
    tasks.cron =
        BackgroundTask([seams = agent_cron_seams(db_path, queue, seams.cron_period, execute_stored_job, *seams.clock)](
                           std::stop_token stop) { run_cron_scheduler(seams, stop); });

    auto http = std::make_shared<const dashboard::AgentHttpClient>(seams.http);
    const auto config_path =
        resolve_config_path(args.config ? std::optional<std::string>(args.config->string()) : std::nullopt);
    auto key = settle_identity(config, config_path, *http, dashboard_url);
    if (!key) return Err(std::move(key).error());
    const std::string agent_key = std::move(key).value();
    // From here on the empty key alone decides between registered and unregistered.
    const bool registered = !agent_key.empty();

    if (auto written = write_pid_file(pid_file); !written) return Err(app::CommandError::os(written.error()));

    if (args.daemon) {
        out << "Starting Vyn Agent in background...\n";
        out << "Daemon mode not yet implemented. Running in foreground.\n";
        out.flush();
    }
    const std::string agent_id = config.agent_id.value_or("");
    if (registered) {
        out << "Vyn Agent started (agent_id=" << escape_controls(agent_id) << "). Press Ctrl+C to stop.\n";
        out.flush();
        tasks.heartbeat = BackgroundTask(
            [context = HeartbeatContext{dashboard_url, agent_key, agent_id, version, http, seams.heartbeat_period,
                                        seams.clock}](std::stop_token stop) { run_heartbeat_loop(context, stop); });
        ServerSyncContext sync{
            dashboard_url,     agent_key, agent_id, db_path, queue, seams.sync_period, seams.sync_client_options,
            seams.run_one_shot};
        sync.clock = seams.clock;
        tasks.sync =
            BackgroundTask([context = std::move(sync)](std::stop_token stop) { run_server_sync_loop(context, stop); });
    } else {
        out << "Vyn Agent started (unregistered). Press Ctrl+C to stop.\n";
        out.flush();
    }

    const uint64_t timeout_secs = shutdown_timeout_secs();
    // Blocks here for the agent's whole working life; the tasks run in the background meanwhile.
    log_shutdown_request(seams);

    ShutdownContext shutdown{queue,         timeout_secs, registered, config.agent_id, agent_key,
                             dashboard_url, version,      http,       pid_file};
    shutdown.check_every = seams.shutdown_check;
    shutdown.clock = seams.clock;
    shutdown_agent(shutdown, tasks, out);
    return ok();
}

}  // namespace vyn::agent
