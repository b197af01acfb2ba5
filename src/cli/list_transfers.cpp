/*
 * Builds the transfer listing by merging rows from the local database with rows fetched from the
 * dashboard, then sorting, cutting and printing them. The local rows are essential and a failure
 * to read them ends the command, whereas a dashboard problem only shortens the listing. Both
 * sources deliver loosely typed JSON, so fields are read through helpers that treat a missing or
 * wrongly typed value as absent. The table is assembled as one string and written to the output
 * stream at the end.
 */
#include "cli/list_transfers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <optional>
#include <unordered_map>

#include "app/prologue.hpp"
#include "cli/dashboard_config.hpp"
#include "common/text.hpp"
#include "db/transfer_rows.hpp"

namespace vyn::cli {
namespace {

constexpr size_t kStatusWidth = 12;
constexpr size_t kProtocolWidth = 20;
constexpr size_t kPathWidth = 30;

std::string table_line(std::string_view status, std::string_view protocol, std::string_view source,
                       std::string_view destination) {
    return pad_right(status, kStatusWidth) + " " + pad_right(protocol, kProtocolWidth) + " " +
           pad_right(source, kPathWidth) + " " + pad_right(destination, kPathWidth) + "\n";
}

// Returns a pointer into the row itself, valid only while the row lives and is not changed or
// moved from. Null covers a row that is not an object, a missing key and a value of another type,
// JSON null included.
const std::string* text_of(const nlohmann::json& row, const char* key) {
    if (!row.is_object()) return nullptr;
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

std::optional<int64_t> signed_integer_of(const nlohmann::json& row, const char* key) {
    if (!row.is_object()) return std::nullopt;
    auto it = row.find(key);
    if (it == row.end()) return std::nullopt;
    // The unsigned test must come first because is_number_integer() is also true for unsigned
    // values. A number above the int64_t maximum then counts as absent instead of turning negative
    // in the cast.
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

// A row without a text createdAt gets an empty key, which sorts after every real timestamp in the
// descending order used by list_transfers.
std::string created_at_key(const nlohmann::json& row) {
    const std::string* created = text_of(row, "createdAt");
    return created ? *created : std::string();
}

// Rows without a text id share the empty key, so the merge keeps just the last one of them.
std::string row_key(const nlohmann::json& row) {
    const std::string* id = text_of(row, "id");
    return id ? *id : std::string();
}

Result<std::vector<nlohmann::json>, app::CommandError> local_rows(Database& db, uint64_t limit) {
    auto listing = db::TransferListing::recent(db.connection(), limit);
    if (!listing) return Err(app::CommandError::message(listing.error()));
    auto rows = listing->read_all();
    if (!rows) return Err(app::CommandError::message("Failed to get local transfers: " + rows.error()));
    return Ok(std::move(rows).value());
}

// Returns an empty list instead of an error on each failure path, so the local rows are still
// shown. An unregistered agent and a failed fetch leave a line on err; having no client leaves
// none here.
std::vector<nlohmann::json> dashboard_rows(const AgentConfig& config, uint64_t limit, std::ostream& err,
                                           dashboard::ClientOptions options) {
    auto client = dashboard_client_from_config(config, std::move(options));
    if (!client) return {};
    if (!config.agent_id) {
        err << "Note: Agent not registered with dashboard. Only showing local transfers.\n";
        return {};
    }
    auto listed = client->list_agent_transfers(*config.agent_id, limit);
    if (!listed) {
        err << "Warning: Failed to fetch server transfers: " << escape_controls(listed.error()) << "\n";
        return {};
    }
    return std::move(listed).value();
}

}  // namespace

// The match is exact and case-sensitive; any other status, including the "unknown" that stands in
// for a missing one, gets "?".
std::string_view status_icon(std::string_view status) {
    if (status == "completed") return "✓";
    if (status == "running") return "→";
    if (status == "failed") return "✗";
    if (status == "queued") return "⏳";
    return "?";
}

std::string text_or_unknown(const nlohmann::json& row, const char* key) {
    const std::string* text = text_of(row, key);
    return text ? *text : std::string("unknown");
}

std::string transfer_detail_lines(const nlohmann::json& row) {
    std::string out;
    if (auto bytes = signed_integer_of(row, "bytesTransferred")) {
        out += fmt::format("            Transferred: {} bytes\n", *bytes);
    }
    if (const std::string* created = text_of(row, "createdAt")) {
        out += "            Created: " + escape_controls(*created) + "\n";
    }
    if (const std::string* error = text_of(row, "errorMessage")) {
        out += "            Error: " + escape_controls(*error) + "\n";
    }
    return out;
}

Result<void, app::CommandError> list_transfers(const AgentConfig& config, Database& db, uint64_t limit,
                                               std::ostream& out, std::ostream& err, dashboard::ClientOptions options) {
    auto local = local_rows(db, limit);
    if (!local) return Err(std::move(local).error());
    auto remote = dashboard_rows(config, limit, err, std::move(options));

    // Later rows replace earlier ones with the same id: the dashboard's win over the local ones.
    std::unordered_map<std::string, nlohmann::json> merged;
    // std::move is only a cast here, so row_key still reads an intact row whichever argument is
    // evaluated first; the contents move inside insert_or_assign.
    for (auto& row : *local) merged.insert_or_assign(row_key(row), std::move(row));
    for (auto& row : remote) merged.insert_or_assign(row_key(row), std::move(row));

    std::vector<std::pair<std::string, nlohmann::json>> rows;
    rows.reserve(merged.size());
    for (auto& [key, row] : merged) rows.emplace_back(created_at_key(row), std::move(row));
    // Compares the timestamps as text, greatest first, so "2024-05-02" comes before "2024-05-01".
    // Newest first therefore relies on the rows using one format whose text order follows time.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Each source is asked for limit rows, so the merge can hold more: with a limit of 10, ten
    // local and ten remote rows sharing four ids leave 16, cut to 10. Cutting before the sort
    // would drop arbitrary rows.
    if (rows.size() > limit) rows.resize(static_cast<size_t>(limit));

    std::string table = fmt::format("Recent transfers (showing last {}):\n", rows.size());
    table += table_line("Status", "Protocol", "Source", "Destination");
    table += std::string(kStatusWidth + kProtocolWidth + 2 * kPathWidth, '-') + "\n";
    for (const auto& [created, row] : rows) {
        std::string status = text_or_unknown(row, "status");
        std::string status_cell = std::string(status_icon(status)) + " " + status;
        table += table_line(status_cell, text_or_unknown(row, "protocol"),
                            cut_cell(text_or_unknown(row, "source"), kPathWidth),
                            cut_cell(text_or_unknown(row, "destination"), kPathWidth));
        table += transfer_detail_lines(row);
    }
    out << table;
    out.flush();
    return ok();
}

// The configuration is loaded before the database is opened, so a configuration error returns
// without touching the database.
Result<void, app::CommandError> run_list_transfers(const OptionalPath& config, uint64_t limit) {
    auto loaded = app::load_command_config(config, std::cerr);
    if (!loaded) return Err(std::move(loaded).error());
    auto db = app::open_agent_database();
    if (!db) return Err(std::move(db).error());
    return list_transfers(*loaded, *db, limit, std::cout, std::cerr);
}

}  // namespace vyn::cli
