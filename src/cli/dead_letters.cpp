#include "cli/dead_letters.hpp"

#include <fmt/format.h>

#include <iostream>

#include "app/prologue.hpp"
#include "cli/list_transfers.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace vyn::cli {
namespace {

constexpr size_t kIdWidth = 40;
constexpr size_t kProtocolWidth = 20;
constexpr size_t kPathWidth = 30;

constexpr const char* kDeadLetterQuery =
    "SELECT id, source, destination, protocol, status, bytes_transferred, created_at, completed_at, "
    "error_message FROM transfers WHERE status = 'dead_letter' ORDER BY created_at DESC";
constexpr const char* kRetryQuery = "SELECT id, source, destination, protocol, status FROM transfers WHERE id = ?1";
constexpr const char* kResetQuery =
    "UPDATE transfers SET status = ?1, retry_count = 0, started_at = NULL, completed_at = NULL, "
    "error_message = NULL WHERE id = ?2";

constexpr const char* kRetryHint = "Use 'vyn-agent-cli retry --transfer-id <id>' to retry a transfer.\n";

std::string table_line(std::string_view id, std::string_view protocol, std::string_view source,
                       std::string_view destination) {
    return pad_right(id, kIdWidth) + " " + pad_right(protocol, kProtocolWidth) + " " + pad_right(source, kPathWidth) +
           " " + pad_right(destination, kPathWidth) + "\n";
}

// The current status of the transfer, or nothing when it is absent or its row cannot be read.
std::optional<std::string> retry_candidate_status(const db::Statement& stmt) {
    for (int col = 0; col < 5; ++col) {
        if (stmt.column_type(col) != db::ColumnType::Text) return std::nullopt;
    }
    return stmt.column_text(4);
}

Result<void, app::CommandError> reset_transfer_for_retry(Database& db, const std::string& transfer_id) {
    auto stmt = db::Statement::prepare(db.connection(), kResetQuery);
    if (!stmt) return Err(app::CommandError::message("Failed to update transfer: " + stmt.error()));
    if (auto bound = stmt->bind_all(std::string_view("queued"), transfer_id); !bound) {
        return Err(app::CommandError::message("Failed to update transfer: " + bound.error()));
    }
    auto done = stmt->step();
    if (!done) return Err(app::CommandError::message("Failed to update transfer: " + done.error()));
    return ok();
}

}  // namespace

Result<void, app::CommandError> list_dead_letters(Database& db, std::ostream& out) {
    auto stmt = db::Statement::prepare(db.connection(), kDeadLetterQuery);
    if (!stmt) return Err(app::CommandError::message(stmt.error()));
    std::vector<nlohmann::json> rows;
    while (true) {
        auto more = stmt->step();
        if (!more) return Err(app::CommandError::message("Failed to get dead letter transfers: " + more.error()));
        if (!*more) break;
        auto row = transfer_row_to_json(*stmt);
        if (!row) return Err(app::CommandError::message("Failed to get dead letter transfers: " + row.error()));
        rows.push_back(std::move(row).value());
    }

    if (rows.empty()) {
        out << "No dead letter transfers found.\n"
            << "\nNote: Dead letter transfers are transfers that failed after max retries.\n"
            << kRetryHint;
        out.flush();
        return ok();
    }
    std::string table = fmt::format("Dead Letter Transfers ({}):\n", rows.size());
    table += table_line("ID", "Protocol", "Source", "Destination");
    table += std::string(kIdWidth + kProtocolWidth + 2 * kPathWidth, '-') + "\n";
    for (const auto& row : rows) {
        table += table_line(text_or_unknown(row, "id"), text_or_unknown(row, "protocol"),
                            cut_cell(text_or_unknown(row, "source"), kPathWidth),
                            cut_cell(text_or_unknown(row, "destination"), kPathWidth));
        table += transfer_detail_lines(row);
    }
    table += std::string("\n") + kRetryHint;
    out << table;
    out.flush();
    return ok();
}

Result<void, app::CommandError> check_transfer_id(const std::string& transfer_id) {
    auto parsed = Uuid::parse_explained(transfer_id);
    if (!parsed) return Err(app::CommandError::message("Invalid transfer ID: " + parsed.error()));
    return ok();
}

Result<void, app::CommandError> retry_transfer(Database& db, const std::string& transfer_id, std::ostream& out,
                                               std::ostream& err) {
    auto stmt = db::Statement::prepare(db.connection(), kRetryQuery);
    if (!stmt) return Err(app::CommandError::message(stmt.error()));
    if (auto bound = stmt->bind(1, transfer_id); !bound) return Err(app::CommandError::message(bound.error()));
    auto found = stmt->step();
    std::optional<std::string> status;
    if (found && *found) status = retry_candidate_status(*stmt);
    stmt->reset();
    if (!status) {
        err << "Error: Transfer not found: " << escape_controls(transfer_id) << "\n";
        err.flush();
        return Err(app::CommandError::message("Transfer not found"));
    }
    if (*status != "dead_letter") {
        err << "Error: Transfer is not in dead letter state (current status: " << escape_controls(*status) << ")\n"
            << "Only dead letter transfers can be retried.\n";
        err.flush();
        return Err(app::CommandError::message("Invalid transfer state"));
    }
    if (auto r = reset_transfer_for_retry(db, transfer_id); !r) return r;
    out << "Transfer " << escape_controls(transfer_id) << " queued for retry.\n"
        << "Note: The agent does not run transfers from this table by itself; run the job again to send it.\n"
        << "To run immediately, use: vyn-agent-cli jobs run-now --id <job-id>\n";
    out.flush();
    return ok();
}

Result<void, app::CommandError> run_dead_letters(const OptionalPath& config) {
    auto loaded = app::load_command_config(config, std::cerr);
    if (!loaded) return Err(std::move(loaded).error());
    auto db = app::open_agent_database();
    if (!db) return Err(std::move(db).error());
    return list_dead_letters(*db, std::cout);
}

Result<void, app::CommandError> run_retry(const std::string& transfer_id, const OptionalPath& config) {
    auto loaded = app::load_command_config(config, std::cerr);
    if (!loaded) return Err(std::move(loaded).error());
    if (auto r = check_transfer_id(transfer_id); !r) return r;
    std::cout << "Retrying transfer " << escape_controls(transfer_id) << "...\n";
    std::cout.flush();
    auto db = app::open_agent_database();
    if (!db) return Err(std::move(db).error());
    return retry_transfer(*db, transfer_id, std::cout, std::cerr);
}

}  // namespace vyn::cli
