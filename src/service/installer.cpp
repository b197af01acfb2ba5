/*
 * Installs, removes and queries the agent's systemd unit, either in the system manager or in the
 * user's own. Installation turns the options into a checked program path and description, escapes
 * them into a template, writes the unit file and then has systemctl reload and enable it. The user
 * flag must be the same in each step, because it picks the folder, the template and the --user
 * argument together. Folders, the root check and the systemctl program come from ServiceHost, and
 * failures travel back as ServiceError values.
 */
#include "service/installer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ostream>

#include "common/fd.hpp"
#include "common/file_replace.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "core/process.hpp"

namespace vyn::service {
namespace {

namespace fs = std::filesystem;

// Finds the path that goes into ExecStart=. A path from the options is resolved and must be an
// executable regular file; without one, the running program names itself through /proc/self/exe.
Result<std::string, ServiceError> program_path(const ServiceInstallOptions& options) {
    struct stat st {};
    if (options.binary_path) {
        const fs::path& given = *options.binary_path;
        if (::stat(given.c_str(), &st) != 0) {
            return Err(ServiceError::invalid_path(fmt::format("Binary not found: {}", given.string())));
        }
        // Resolving gives an absolute path without symbolic links, so the unit does not depend on
        // the folder the installer was started from. Links are followed once, now: pointing a link
        // elsewhere later does not change the unit.
        std::error_code ec;
        auto canonical = fs::canonical(given, ec);
        if (ec) return Err(ServiceError::invalid_path(os_error_text(ec.value())));
        // A folder or a plain file would give a unit that fails at every start.
        if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            ::faccessat(AT_FDCWD, canonical.c_str(), X_OK, AT_EACCESS) != 0) {
            return Err(
                ServiceError::invalid_path(fmt::format("Binary path is not an executable file: {}", given.string())));
        }
        return Ok(canonical.string());
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no terminating zero and cuts a long target silently, so a completely filled
    // buffer is treated as cut. With a 4096-byte buffer, 4095 bytes are accepted and 4096 are
    // reported as ENAMETOOLONG, since errno is not set in that case.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
        const int err = n < 0 ? errno : ENAMETOOLONG;
        return Err(ServiceError::invalid_path(fmt::format("Cannot detect current executable: {}", os_error_text(err))));
    }
    std::string exe(buf, static_cast<size_t>(n));
    // Linux appends " (deleted)" to the link text once the running file has been unlinked, so this
    // check fails instead of putting that text into a unit.
    if (::stat(exe.c_str(), &st) != 0) {
        return Err(ServiceError::invalid_path(fmt::format("Current executable not found: {}", exe)));
    }
    return Ok(exe);
}

// A new version beside the old one, renamed over it once whole: a failed write leaves the old unit. A new
// unit is 0644 less the umask; a replaced one keeps its mode.
Result<void, ServiceError> write_unit(const fs::path& path, const std::string& text) {
    // The folder may not exist yet, as with a first user unit, so its parents are created as well.
    // Returning before commit leaves the file at path as it was.
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Err(ServiceError::io(ec.value()));
    ReplaceOptions options;
    options.new_file_mode = 0644;
    auto file = FileReplacement::open(path, options);
    if (!file) return Err(ServiceError::io(file.error().code));
    if (auto written = write_all(file->fd(), text); !written) return Err(ServiceError::io(written.error()));
    if (auto committed = file->commit(); !committed) return Err(ServiceError::io(committed.error().code));
    return ok();
}

// systemctl ends its message with a line break; the failure line adds its own.
std::string_view without_trailing_break(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Builds the argument text for error messages only; nothing is quoted, so the result must not be
// used as a command.
std::string join(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

}  // namespace

std::string ServiceError::display() const {
    switch (kind) {
        case Kind::Io: return fmt::format("IO error: {} (os error {})", os_error_text(io_errno), io_errno);
        case Kind::CommandFailed: return "Command failed: " + escape_controls(text);
        case Kind::InvalidPath: return "Invalid path: " + escape_controls(text);
        case Kind::PermissionDenied: return "Permission denied: " + escape_controls(text);
    }
    return text;
}

// Fields not set here keep their defaults from the header. The effective user id is what counts,
// so a run under sudo passes as root.
ServiceHost ServiceHost::real() {
    ServiceHost host;
    host.config_dir = [] { return user_config_dir(); };
    host.is_root = [] { return ::geteuid() == 0; };
    return host;
}

// The system unit goes to /etc/systemd/system/vyn-agent.service by default, while a user unit goes
// under systemd/user in the configuration folder. An unset config_dir function is handled like one
// that finds no folder.
Result<fs::path, ServiceError> unit_file_path(const ServiceHost& host, bool user) {
    const std::string file = fmt::format("{}.service", kUnitName);
    if (!user) return Ok(host.system_unit_dir / file);
    auto dir = host.config_dir ? host.config_dir() : std::nullopt;
    if (!dir) return Err(ServiceError::invalid_path("Cannot determine config directory"));
    return Ok(*dir / "systemd" / "user" / file);
}

// The text is a fmt format string: {0} and {1} are the only braces it may hold, and a literal
// brace added to it must be doubled. The user manager runs the service as its own user, hence no
// User= line, and default.target is what it starts at login.
std::string user_unit_template(const std::string& description, const std::string& exec_start) {
    static constexpr const char kTemplate[] = R"([Unit]
Description={0}

[Service]
Type=simple
ExecStart={1}
Restart=on-failure
RestartSec=10s
StandardOutput=journal
StandardError=journal
SyslogIdentifier=vyn-agent

# Graceful shutdown timeout (allow in-progress transfers to complete)
TimeoutStopSec=300
KillMode=mixed
KillSignal=SIGTERM

# Security hardening
NoNewPrivileges=true
PrivateTmp=true

[Install]
WantedBy=default.target
)";
    return fmt::format(kTemplate, description, exec_start);
}

// Unlike the user unit, this one names an account and tightens the file system:
// ProtectSystem=strict makes nearly the whole tree read-only, and ReadWritePaths= opens the
// working directory again. A new place the service must write to has to be added there.
// KillMode=mixed sends SIGTERM to the main process alone; whatever remains after 300 seconds is
// killed.
std::string system_unit_template(const std::string& description, const std::string& exec_start) {
    static constexpr const char kTemplate[] = R"([Unit]
Description={0}
After=network.target

[Service]
Type=simple
ExecStart={1}
Restart=on-failure
RestartSec=10s
StandardOutput=journal
StandardError=journal
SyslogIdentifier=vyn-agent

# Run as non-root user (create vyn-agent user if needed)
User=vyn-agent
Group=vyn-agent

# Working directory
WorkingDirectory=/var/lib/vyn-agent

# Graceful shutdown timeout (allow in-progress transfers to complete)
TimeoutStopSec=300
KillMode=mixed
KillSignal=SIGTERM

# Security hardening
NoNewPrivileges=true
PrivateTmp=true
ProtectSystem=strict
ProtectHome=read-only
ReadWritePaths=/var/lib/vyn-agent

[Install]
WantedBy=multi-user.target
)";
    return fmt::format(kTemplate, description, exec_start);
}

// For example, "50% load" becomes "50%% load", which systemd reads back as the original. Apply it
// once per value, as a second pass would double the signs again.
std::string escape_specifiers(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// "/opt/my app/agent" becomes "\"/opt/my app/agent\" start --daemon", while "/opt/agent" stays
// unquoted. The quotes are added without escaping what is inside, so the caller must have refused
// quotes and backslashes before.
std::string start_command(const std::string& program) {
    std::string path = escape_specifiers(program);
    // systemd splits ExecStart= on blanks: a quoted word keeps the path whole. "$" stays single: systemd
    // expands variables in the arguments only, never in the program.
    if (path.find_first_of(" $") != std::string::npos) path = "\"" + path + "\"";
    return path + " start --daemon";
}

// Returns the standard output on success. The arguments go to the child as a list, so nothing here
// needs shell quoting.
Result<std::string, ServiceError> run_systemctl(const ServiceHost& host, bool user,
                                                const std::vector<std::string>& args) {
    ProcessSpec child;
    child.program = host.systemctl;
    if (user) child.args.push_back("--user");
    child.args.insert(child.args.end(), args.begin(), args.end());
    child.env = host.child_env;
    auto ran = run_process(child);
    if (!ran) return Err(ServiceError::command_failed(fmt::format("Failed to execute systemctl: {}", ran.error())));
    std::string out = utf8_lossy(ran.value().out);
    // is-active exits with a non-zero status for a unit that is not running, which is an answer
    // and not a failure; its caller reads the state from the output.
    if (ran.value().exit_code == 0 || (!args.empty() && args.front() == "is-active")) return Ok(out);
    auto failed = ServiceError::command_failed(
        fmt::format("systemctl {} failed: {}", join(args), without_trailing_break(utf8_lossy(ran.value().err))));
    failed.child_output = std::move(out);
    return Err(std::move(failed));
}

// The checks come before anything is written, so refused input leaves the disk and systemd
// untouched. The service is enabled but not started.
Result<std::string, ServiceError> install_service(const ServiceHost& host, const ServiceInstallOptions& options) {
    // A host without an is_root function counts as not root, so a system installation is refused.
    if (!options.user && !(host.is_root && host.is_root())) {
        return Err(ServiceError::permission_denied(
            "System-level installation requires root privileges. Use --user for user-level installation or run "
            "with sudo."));
    }
    // A line break would let the value add directives to a unit that may run as root.
    if (has_control(options.description)) {
        return Err(ServiceError::invalid_path("Description must not contain control characters"));
    }
    // A backslash at the end of a line joins the next line to the value.
    if (!options.description.empty() && options.description.back() == '\\') {
        return Err(ServiceError::invalid_path("Description must not end with a backslash"));
    }
    auto program = program_path(options);
    if (!program) return Err(program.error());
    if (has_control(program.value())) {
        return Err(ServiceError::invalid_path("Program path must not contain control characters"));
    }
    // systemd reads quotes and backslashes in ExecStart= as quoting and escapes, and refuses a command
    // that is not UTF-8.
    if (program.value().find_first_of("'\"\\") != std::string::npos || !is_valid_utf8(program.value())) {
        return Err(ServiceError::invalid_path("Program path must not contain quotes, backslashes or invalid UTF-8"));
    }
    // Escaping follows the checks, so they judge the values as given, and the templates receive
    // text that is ready to insert.
    const std::string exec_start = start_command(program.value());
    const std::string description = escape_specifiers(options.description);
    const std::string text =
        options.user ? user_unit_template(description, exec_start) : system_unit_template(description, exec_start);
    auto path = unit_file_path(host, options.user);
    if (!path) return Err(path.error());
    auto written = write_unit(path.value(), text);
    if (!written) return Err(written.error());
    // systemd has to reread its unit files before enable, or it could act on an older version of
    // this one.
    auto reloaded = run_systemctl(host, options.user, {"daemon-reload"});
    if (!reloaded) return Err(reloaded.error());
    auto enabled = run_systemctl(host, options.user, {"enable", kUnitName});
    if (!enabled) return Err(enabled.error());
    return Ok(fmt::format("Service installed successfully at: {}\nUse 'systemctl{} start {}' to start the service.",
                          path.value().string(), options.user ? " --user" : "", kUnitName));
}

// Stops the service, disables it, deletes its file and reloads systemd, in that order, so that
// systemctl still finds the unit while it is needed. The results of disable and reset-failed are
// ignored, because either may fail on a unit that is not enabled or no longer known.
Result<std::string, ServiceError> uninstall_service(const ServiceHost& host, bool user, std::ostream& out) {
    if (!user && !(host.is_root && host.is_root())) {
        return Err(ServiceError::permission_denied(
            "System-level uninstallation requires root privileges. Use --user for user-level uninstallation or "
            "run with sudo."));
    }
    auto active = run_systemctl(host, user, {"is-active", kUnitName});
    if (!active) return Err(active.error());
    // The output ends with a line break, so it is trimmed before the comparison. Comparing the
    // whole word keeps "inactive" from matching.
    if (trim_unicode(active.value()) == "active") {
        // Flushed at once because stop can block for as long as the unit's stop timeout, 300
        // seconds in both templates.
        out << "Service is running. Stopping it...\n" << std::flush;
        auto stopped = run_systemctl(host, user, {"stop", kUnitName});
        if (!stopped) return Err(stopped.error());
    }
    (void)run_systemctl(host, user, {"disable", kUnitName});
    auto path = unit_file_path(host, user);
    if (!path) return Err(path.error());
    // lstat: a link whose target is gone is removed too.
    struct stat st {};
    // A failed lstat, as for a file already gone, skips the removal, so uninstalling twice does
    // not fail here.
    if (::lstat(path.value().c_str(), &st) == 0 && ::unlink(path.value().c_str()) != 0) {
        return Err(ServiceError::io(errno));
    }
    // Makes systemd drop the definition it still holds of the deleted unit.
    auto reloaded = run_systemctl(host, user, {"daemon-reload"});
    if (!reloaded) return Err(reloaded.error());
    (void)run_systemctl(host, user, {"reset-failed", kUnitName});
    return Ok(fmt::format("Service uninstalled successfully.\nUnit file removed from: {}", path.value().string()));
}

// A non-zero exit from status arrives as a CommandFailed error, so a caller that wants the report
// must also look in child_output.
Result<std::string, ServiceError> service_status(const ServiceHost& host, bool user) {
    return run_systemctl(host, user, {"status", kUnitName});
}

}  // namespace vyn::service
