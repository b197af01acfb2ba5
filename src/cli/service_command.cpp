/*
 * Turns a parsed service command into a call on the systemd installer and prints the result. A
 * visitor picks install, uninstall or status by the variant's alternative; the success text goes
 * to `out`, while a failure is shown on `err` in its display form and returned in its debug form.
 * The short overload binds the real host and the standard streams, so the long one can run against
 * any host and streams.
 */
#include "cli/service_command.hpp"

#include <fmt/format.h>

#include <iostream>
#include <type_traits>
#include <variant>

#include "common/text.hpp"

namespace vyn::cli {
using service::ServiceError;

std::string service_error_debug(const ServiceError& e) {
    switch (e.kind) {
        case ServiceError::Kind::Io: return "Io(" + app::os_error_debug(e.io_errno) + ")";
        case ServiceError::Kind::CommandFailed: return "CommandFailed(" + debug_quote(e.text) + ")";
        case ServiceError::Kind::InvalidPath: return "InvalidPath(" + debug_quote(e.text) + ")";
        case ServiceError::Kind::PermissionDenied: return "PermissionDenied(" + debug_quote(e.text) + ")";
    }
    // Reached when `kind` matches none of the cases, so a string is returned on every path.
    return debug_quote(e.text);
}

Result<void, app::CommandError> run_service_command(const ServiceCommand& command, const service::ServiceHost& host,
                                                    std::ostream& out, std::ostream& err) {
    auto label = [](bool user) { return user ? " (user-level)" : " (system-level)"; };
    Result<std::string, ServiceError> result = std::visit(
        [&](const auto& c) -> Result<std::string, ServiceError> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, ServiceCommand::Install>) {
                // Flushed before the work starts, so the user sees the progress line while the
                // installer is still running.
                out << fmt::format("Installing systemd service{}...\n", label(c.user)) << std::flush;
                service::ServiceInstallOptions options;
                // Assigned only when given, so that otherwise the default description of
                // ServiceInstallOptions stands.
                if (c.description) options.description = *c.description;
                options.binary_path = c.binary_path;
                options.config_path = c.config_path;
                options.user = c.user;
                return service::install_service(host, options);
            } else if constexpr (std::is_same_v<T, ServiceCommand::Uninstall>) {
                out << fmt::format("Uninstalling systemd service{}...\n", label(c.user)) << std::flush;
                return service::uninstall_service(host, c.user, out);
            } else {
                // Takes every alternative that is neither Install nor Uninstall: a new one with a
                // `user` member would compile and run as a status query until it gets its own
                // branch.
                return service::service_status(host, c.user);
            }
        },
        command.value);
    if (!result) {
        // A stopped or failed unit makes `systemctl status` exit with 3: its status text is still the answer.
        const bool status = std::holds_alternative<ServiceCommand::Status>(command.value);
        if (status && !result.error().child_output.empty()) out << result.error().child_output << "\n" << std::flush;
        err << "Error: " << result.error().display() << "\n" << std::flush;
        return Err(app::CommandError{service_error_debug(result.error())});
    }
    out << result.value() << "\n" << std::flush;
    return ok();
}

Result<void, app::CommandError> run_service_command(const CliCommand::Service& service) {
    return run_service_command(service.command, service::ServiceHost::real(), std::cout, std::cerr);
}

}  // namespace vyn::cli
