// The `dead-letters` and `retry` commands over the dead-letter rows of the local transfers table.
#pragma once

#include <ostream>
#include <string>

#include "app/command_error.hpp"
#include "cli/cli.hpp"
#include "common/result.hpp"
#include "db/database.hpp"

namespace vyn::cli {

// The listing on an open database.
Result<void, app::CommandError> list_dead_letters(Database& db, std::ostream& out);

// A transfer id that `retry` accepts, or the error "Invalid transfer ID: {reason}".
Result<void, app::CommandError> check_transfer_id(const std::string& transfer_id);

// The lookup, state check and reset on an open database; `transfer_id` is used as typed.
Result<void, app::CommandError> retry_transfer(Database& db, const std::string& transfer_id, std::ostream& out,
                                               std::ostream& err);

Result<void, app::CommandError> run_dead_letters(const OptionalPath& config);
Result<void, app::CommandError> run_retry(const std::string& transfer_id, const OptionalPath& config);

}  // namespace vyn::cli
