// The `list-transfers` command: local transfer rows merged with the dashboard's, newest first.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_error.hpp"
#include "cli/cli.hpp"
#include "common/result.hpp"
#include "config/agent_config.hpp"
#include "dashboard/client.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"

namespace vyn::cli {

// The icon in front of a status in the listing.
std::string_view status_icon(std::string_view status);

// The detail lines under a row (Transferred, Created, Error), each when its value is present.
std::string transfer_detail_lines(const nlohmann::json& row);

// A row's text value, or "unknown" when missing or of another type.
std::string text_or_unknown(const nlohmann::json& row, const char* key);

// The command on an open database; `options` is a seam for the dashboard client's resend waits.
Result<void, app::CommandError> list_transfers(const AgentConfig& config, Database& db, uint64_t limit,
                                               std::ostream& out, std::ostream& err,
                                               dashboard::ClientOptions options = {});

Result<void, app::CommandError> run_list_transfers(const OptionalPath& config, uint64_t limit);

}  // namespace vyn::cli
