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

namespace vyn::cli {
namespace {

constexpr size_t kStatusWidth = 12;
constexpr size_t kProtocolWidth = 20;
constexpr size_t kPathWidth = 30;

constexpr const char* kRecentTransfersQuery =
    "SELECT id, source, destination, protocol, status, bytes_transferred, created_at, completed_at, "
    "error_message FROM transfers ORDER BY created_at DESC LIMIT ?1";

const char* storage_class_name(db::ColumnType type) {
    switch (type) {
        case db::ColumnType::Integer: return "Integer";
        case db::ColumnType::Float: return "Real";
        case db::ColumnType::Text: return "Text";
        case db::ColumnType::Blob: return "Blob";
        case db::ColumnType::Null: break;
    }
    return "Null";
}

constexpr const char* kColumnNames[] = {"id",         "source",       "destination",
                                        "protocol",   "status",       "bytes_transferred",
                                        "created_at", "completed_at", "error_message"};

std::string column_type_error(const db::Statement& row, int col) {
    return fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(row.column_type(col)), col,
                       kColumnNames[col]);
}

// A text column; NULL included in "cannot be read" unless `nullable`.
Result<nlohmann::json, std::string> text_column(const db::Statement& row, int col, bool nullable) {
    auto type = row.column_type(col);
    if (type == db::ColumnType::Null && nullable) return Ok(nlohmann::json(nullptr));
    if (type != db::ColumnType::Text) return Err(column_type_error(row, col));
    return Ok(nlohmann::json(row.column_text(col)));
}

std::string table_line(std::string_view status, std::string_view protocol, std::string_view source,
                       std::string_view destination) {
    return pad_right(status, kStatusWidth) + " " + pad_right(protocol, kProtocolWidth) + " " +
           pad_right(source, kPathWidth) + " " + pad_right(destination, kPathWidth) + "\n";
}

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
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

std::string created_at_key(const nlohmann::json& row) {
    const std::string* created = text_of(row, "createdAt");
    return created ? *created : std::string();
}

std::string row_key(const nlohmann::json& row) {
    const std::string* id = text_of(row, "id");
    return id ? *id : std::string();
}

Result<std::vector<nlohmann::json>, app::CommandError> local_rows(Database& db, uint64_t limit) {
    auto stmt = db::Statement::prepare(db.connection(), kRecentTransfersQuery);
    if (!stmt) return Err(app::CommandError::message(stmt.error()));
    // Above the signed range the limit turns negative, which the database takes as no limit.
    if (auto bound = stmt->bind(1, static_cast<int64_t>(limit)); !bound) {
        return Err(app::CommandError::message(bound.error()));
    }
    std::vector<nlohmann::json> rows;
    while (true) {
        auto more = stmt->step();
        if (!more) return Err(app::CommandError::message("Failed to get local transfers: " + more.error()));
        if (!*more) return rows;
        auto row = transfer_row_to_json(*stmt);
        if (!row) return Err(app::CommandError::message("Failed to get local transfers: " + row.error()));
        rows.push_back(std::move(row).value());
    }
}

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

Result<nlohmann::json, std::string> transfer_row_to_json(const db::Statement& row) {
    // Columns in query order, so the error names the first one that cannot be read.
    static constexpr struct {
        const char* key;
        bool nullable;
    } columns[] = {{"id", false},        {"source", false},     {"destination", false},
                   {"protocol", false},  {"status", false},     {"bytesTransferred", true},
                   {"createdAt", false}, {"completedAt", true}, {"errorMessage", true}};
    constexpr int kBytesColumn = 5;
    nlohmann::json out = nlohmann::json::object();
    for (int col = 0; col < 9; ++col) {
        const auto& c = columns[col];
        if (col != kBytesColumn) {
            auto value = text_column(row, col, c.nullable);
            if (!value) return Err(value.error());
            out[c.key] = std::move(value).value();
            continue;
        }
        auto type = row.column_type(col);
        if (type == db::ColumnType::Null) {
            out[c.key] = nullptr;
        } else if (type == db::ColumnType::Integer) {
            out[c.key] = row.column_int64(col);
        } else {
            return Err(column_type_error(row, col));
        }
    }
    return Ok(std::move(out));
}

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
    for (auto& row : *local) merged.insert_or_assign(row_key(row), std::move(row));
    for (auto& row : remote) merged.insert_or_assign(row_key(row), std::move(row));

    std::vector<std::pair<std::string, nlohmann::json>> rows;
    rows.reserve(merged.size());
    for (auto& [key, row] : merged) rows.emplace_back(created_at_key(row), std::move(row));
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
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

Result<void, app::CommandError> run_list_transfers(const OptionalPath& config, uint64_t limit) {
    auto loaded = app::load_command_config(config, std::cerr);
    if (!loaded) return Err(std::move(loaded).error());
    auto db = app::open_agent_database();
    if (!db) return Err(std::move(db).error());
    return list_transfers(*loaded, *db, limit, std::cout, std::cerr);
}

}  // namespace vyn::cli
