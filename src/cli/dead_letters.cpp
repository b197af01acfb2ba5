/*
 * Lists transfers in the dead-letter state and puts a chosen one back in the queue. The run_
 * functions load the configuration, open the database and pass it with the standard streams to the
 * functions that do the work, which can therefore run on any database and stream. Retrying only
 * resets the row: no transfer is started from here. Ids and statuses echoed in the messages go
 * through escape_controls first.
 */
#include "cli/dead_letters.hpp"

#include <fmt/format.h>

#include <iostream>

#include "app/prologue.hpp"
#include "cli/list_transfers.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "db/transfer_rows.hpp"

namespace vyn::cli {
namespace {

// A UUID in its usual hyphenated text form has 36 characters, so it fits this column.
constexpr size_t kIdWidth = 40;
constexpr size_t kProtocolWidth = 20;
constexpr size_t kPathWidth = 30;

constexpr const char* kRetryHint = "Use 'vyn-agent-cli retry --transfer-id <id>' to retry a transfer.\n";

std::string table_line(std::string_view id, std::string_view protocol, std::string_view source,
                       std::string_view destination) {
    return pad_right(id, kIdWidth) + " " + pad_right(protocol, kProtocolWidth) + " " + pad_right(source, kPathWidth) +
           " " + pad_right(destination, kPathWidth) + "\n";
}

}  // namespace

Result<void, app::CommandError> list_dead_letters(Database& db, std::ostream& out) {
    auto listing = db::TransferListing::dead_letters(db.connection());
    if (!listing) return Err(app::CommandError::message(listing.error()));
    // All rows are read before anything is printed, so a failed read leaves no partial table and
    // the heading can state the count.
    auto read = listing->read_all();
    if (!read) return Err(app::CommandError::message("Failed to get dead letter transfers: " + read.error()));
    const std::vector<nlohmann::json>& rows = *read;

    if (rows.empty()) {
        out << "No dead letter transfers found.\n"
            << "\nNote: Dead letter transfers are transfers that failed after max retries.\n"
            << kRetryHint;
        out.flush();
        return ok();
    }
    std::string table = fmt::format("Dead Letter Transfers ({}):\n", rows.size());
    table += table_line("ID", "Protocol", "Source", "Destination");
    // 40 + 20 + 2 * 30 gives a rule of 120 dashes.
    table += std::string(kIdWidth + kProtocolWidth + 2 * kPathWidth, '-') + "\n";
    for (const auto& row : rows) {
        // Only the two paths are cut to their column. The id is passed whole, because the user has
        // to copy it into `retry`.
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

// Only the form is checked and the parsed value is dropped; the lookup later uses the text as
// typed.
Result<void, app::CommandError> check_transfer_id(const std::string& transfer_id) {
    auto parsed = Uuid::parse_explained(transfer_id);
    if (!parsed) return Err(app::CommandError::message("Invalid transfer ID: " + parsed.error()));
    return ok();
}

Result<void, app::CommandError> retry_transfer(Database& db, const std::string& transfer_id, std::ostream& out,
                                               std::ostream& err) {
    auto status = db::transfer_status(db.connection(), transfer_id);
    if (!status) return Err(app::CommandError::message(status.error()));
    // Two layers: the Result above fails when the query fails, while an empty optional inside it
    // means that no row has this id.
    if (!*status) {
        err << "Error: Transfer not found: " << escape_controls(transfer_id) << "\n";
        err.flush();
        // The detailed line has already gone to `err`; the returned error carries only a short
        // text.
        return Err(app::CommandError::message("Transfer not found"));
    }
    // Any other status ends here, before the update, so such a row stays unchanged.
    if (**status != "dead_letter") {
        err << "Error: Transfer is not in dead letter state (current status: " << escape_controls(**status) << ")\n"
            << "Only dead letter transfers can be retried.\n";
        err.flush();
        return Err(app::CommandError::message("Invalid transfer state"));
    }
    if (auto reset = db::requeue_transfer(db.connection(), transfer_id); !reset) {
        return Err(app::CommandError::message("Failed to update transfer: " + reset.error()));
    }
    out << "Transfer " << escape_controls(transfer_id) << " queued for retry.\n"
        << "Note: The agent does not run transfers from this table by itself; run the job again to send it.\n"
        << "To run immediately, use: vyn-agent-cli jobs run-now --id <job-id>\n";
    out.flush();
    return ok();
}

// The configuration is loaded but its values are not used; a file that fails to load still stops
// the command before the database is opened.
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
    // Checked before the progress line and before the database is opened, so a malformed id causes
    // neither.
    if (auto r = check_transfer_id(transfer_id); !r) return r;
    std::cout << "Retrying transfer " << escape_controls(transfer_id) << "...\n";
    // Flushed so the line appears before the database work and before anything written to the
    // error stream.
    std::cout.flush();
    auto db = app::open_agent_database();
    if (!db) return Err(std::move(db).error());
    return retry_transfer(*db, transfer_id, std::cout, std::cerr);
}

}  // namespace vyn::cli
