/*
 * Reads the transfers table for listings and status lookups, and resets a row so it is queued
 * again. A listing holds a prepared statement; reading it steps through the rows and turns each
 * into a JSON object through a table of columns matched by position. Listings report an unreadable
 * value as an error, while the status lookup answers with no status.
 */
#include "db/transfer_rows.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

namespace vyn::db {
namespace {

// The selected columns must keep the order of kColumns, since row_to_json goes by index.
// created_at is text, so newest first relies on timestamps that sort as text.
constexpr const char* kRecentQuery =
    "SELECT id, source, destination, protocol, status, bytes_transferred, created_at, completed_at, "
    "error_message FROM transfers ORDER BY created_at DESC LIMIT ?1";
constexpr const char* kDeadLetterQuery =
    "SELECT id, source, destination, protocol, status, bytes_transferred, created_at, completed_at, "
    "error_message FROM transfers WHERE status = 'dead_letter' ORDER BY created_at DESC";
// Only status is returned; the other columns are selected so that transfer_status can check their
// types.
constexpr const char* kStatusQuery = "SELECT id, source, destination, protocol, status FROM transfers WHERE id = ?1";
// Matches on id alone, whatever the row's current status is.
constexpr const char* kRequeueQuery =
    "UPDATE transfers SET status = ?1, retry_count = 0, started_at = NULL, completed_at = NULL, "
    "error_message = NULL WHERE id = ?2";

// The listing's columns in query order, with their JSON keys.
constexpr struct {
    const char* column;
    const char* key;
    // Whether NULL becomes a JSON null or an error. It matters for id too: SQLite lets a TEXT
    // PRIMARY KEY hold NULL unless NOT NULL is declared.
    bool nullable;
} kColumns[] = {{"id", "id", false},
                {"source", "source", false},
                {"destination", "destination", false},
                {"protocol", "protocol", false},
                {"status", "status", false},
                {"bytes_transferred", "bytesTransferred", true},
                {"created_at", "createdAt", false},
                {"completed_at", "completedAt", true},
                {"error_message", "errorMessage", true}};
// The position of bytes_transferred in kColumns, counted from 0; it has to move with that entry.
constexpr int kBytesColumn = 5;

const char* storage_class_name(ColumnType type) {
    switch (type) {
        case ColumnType::Integer: return "Integer";
        case ColumnType::Float: return "Real";
        case ColumnType::Text: return "Text";
        case ColumnType::Blob: return "Blob";
        case ColumnType::Null: break;
    }
    return "Null";
}

// A NULL status gives "Invalid column type Null at index: 4, name: status".
std::string column_type_error(const Statement& row, int col) {
    return fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(row.column_type(col)), col,
                       kColumns[col].column);
}

// Columns in query order, so the error names the first one that cannot be read.
Result<nlohmann::json, std::string> row_to_json(const Statement& row) {
    nlohmann::json out = nlohmann::json::object();
    for (int col = 0; col < static_cast<int>(std::size(kColumns)); ++col) {
        const auto& c = kColumns[col];
        // Checked explicitly because SQLite columns do not enforce their declared type: a
        // bytes_transferred of 'abc' stays text, and reading it as an integer would quietly give
        // 0.
        const auto type = row.column_type(col);
        if (type == ColumnType::Null && c.nullable) {
            out[c.key] = nullptr;
        } else if (col == kBytesColumn && type == ColumnType::Integer) {
            out[c.key] = row.column_int64(col);
        } else if (col != kBytesColumn && type == ColumnType::Text) {
            out[c.key] = row.column_text(col);
        } else {
            return Err(column_type_error(row, col));
        }
    }
    return Ok(std::move(out));
}

}  // namespace

Result<TransferListing, std::string> TransferListing::recent(const Connection& conn, uint64_t limit) {
    auto stmt = Statement::prepare(conn, kRecentQuery);
    if (!stmt) return Err(stmt.error());
    // A limit above the signed range turns negative, which SQLite takes as no limit: the largest
    // uint64_t becomes -1. A limit of 0 lists nothing.
    if (auto bound = stmt->bind(1, static_cast<int64_t>(limit)); !bound) return Err(bound.error());
    return Ok(TransferListing(std::move(stmt).value()));
}

Result<TransferListing, std::string> TransferListing::dead_letters(const Connection& conn) {
    auto stmt = Statement::prepare(conn, kDeadLetterQuery);
    if (!stmt) return Err(stmt.error());
    return Ok(TransferListing(std::move(stmt).value()));
}

// All or nothing: one unreadable row discards those already collected. A listing without rows
// gives an empty vector.
Result<std::vector<nlohmann::json>, std::string> TransferListing::read_all() {
    std::vector<nlohmann::json> rows;
    while (true) {
        auto more = stmt_.step();
        if (!more) return Err(more.error());
        if (!*more) return Ok(std::move(rows));
        auto row = row_to_json(stmt_);
        if (!row) return Err(row.error());
        rows.push_back(std::move(row).value());
    }
}

// Once the query is prepared, a failed bind or step also comes back as none, so a caller cannot
// tell a database error at that point from a missing row.
Result<std::optional<std::string>, std::string> transfer_status(const Connection& conn, const std::string& id) {
    auto stmt = Statement::prepare(conn, kStatusQuery);
    if (!stmt) return Err(stmt.error());
    std::optional<std::string> none;
    if (!stmt->bind(1, id)) return Ok(none);
    auto found = stmt->step();
    if (!found || !*found) return Ok(none);
    for (int col = 0; col < 5; ++col) {
        if (stmt->column_type(col) != ColumnType::Text) return Ok(none);
    }
    // Index 4 is status in kStatusQuery.
    return Ok(std::optional<std::string>(stmt->column_text(4)));
}

// An id that matches no row still succeeds, because an UPDATE that changes nothing is no error in
// SQLite.
Result<void, std::string> requeue_transfer(const Connection& conn, const std::string& id) {
    auto stmt = Statement::prepare(conn, kRequeueQuery);
    if (!stmt) return Err(stmt.error());
    // The literal is wrapped because a bare char array would fit several bind overloads equally
    // well. The order follows the query: status is ?1, id is ?2.
    if (auto bound = stmt->bind_all(std::string_view("queued"), id); !bound) return Err(bound.error());
    if (auto done = stmt->step(); !done) return Err(done.error());
    return ok();
}

}  // namespace vyn::db
