// `service`: installs, removes and queries the agent's systemd unit.
#pragma once

#include <ostream>
#include <string>

#include "app/command_error.hpp"
#include "cli/cli.hpp"
#include "common/result.hpp"
#include "service/installer.hpp"

namespace vyn::cli {

// The dispatcher's entry: the real host on the process's standard streams.
Result<void, app::CommandError> run_service_command(const CliCommand::Service& service);

Result<void, app::CommandError> run_service_command(const ServiceCommand& command, const service::ServiceHost& host,
                                                    std::ostream& out, std::ostream& err);

// `PermissionDenied("...")`, `Io(Os { ... })` and the like.
std::string service_error_debug(const service::ServiceError& e);

}  // namespace vyn::cli
