// The systemd unit installer: writes vyn-agent.service from a built-in template and drives
// systemctl as a child process.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace vyn::service {

struct ServiceError {
    enum class Kind { Io, CommandFailed, InvalidPath, PermissionDenied };
    Kind kind;
    std::string text;  // the payload of every kind but Io
    int io_errno = 0;  // the payload of Io
    // A failed systemctl's standard output: `service status` still shows it (a stopped unit exits with 3).
    std::string child_output = {};

    static ServiceError io(int err) { return {Kind::Io, {}, err}; }
    static ServiceError command_failed(std::string t) { return {Kind::CommandFailed, std::move(t)}; }
    static ServiceError invalid_path(std::string t) { return {Kind::InvalidPath, std::move(t)}; }
    static ServiceError permission_denied(std::string t) { return {Kind::PermissionDenied, std::move(t)}; }

    // "IO error: ...", "Command failed: ...", "Invalid path: ...", "Permission denied: ...", the payload's
    // control characters escaped (it may carry systemctl's own text).
    std::string display() const;
};

struct ServiceInstallOptions {
    std::string description = "Vyn Agent - Jovrel Service";
    std::optional<std::filesystem::path> binary_path;
    std::optional<std::filesystem::path> config_path;  // carried, used by nothing
    bool user = false;
};

// What the installer reaches outside itself, so tests never touch /etc/systemd or the real
// service manager.
struct ServiceHost {
    std::filesystem::path system_unit_dir = "/etc/systemd/system";
    std::function<std::optional<std::filesystem::path>()> config_dir;  // per-user configuration folder
    std::function<bool()> is_root;
    std::string systemctl = "systemctl";
    std::map<std::string, std::string> child_env;  // added to systemctl's environment

    static ServiceHost real();
};

inline constexpr const char* kUnitName = "vyn-agent";

Result<std::filesystem::path, ServiceError> unit_file_path(const ServiceHost& host, bool user);

// The unit text for values already checked and escaped.
std::string user_unit_template(const std::string& description, const std::string& exec_start);
std::string system_unit_template(const std::string& description, const std::string& exec_start);

// "%" doubled, since systemd expands specifiers in both values.
std::string escape_specifiers(const std::string& text);
// The ExecStart= value for a program path without quotes or backslashes: quoted only when the path needs it.
std::string start_command(const std::string& program);

Result<std::string, ServiceError> run_systemctl(const ServiceHost& host, bool user,
                                                const std::vector<std::string>& args);

Result<std::string, ServiceError> install_service(const ServiceHost& host, const ServiceInstallOptions& options);
Result<std::string, ServiceError> uninstall_service(const ServiceHost& host, bool user, std::ostream& out);
Result<std::string, ServiceError> service_status(const ServiceHost& host, bool user);

}  // namespace vyn::service
