// The local transfers table as the commands read it: the listings, one transfer's status, and the reset
// that queues a dead letter again. The one place that table's SQL lives outside the schema.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "db/sqlite.hpp"

namespace vyn::db {

// A prepared listing of transfer rows. Preparing or binding fails with the database's own text.
class TransferListing {
public:
    // The `limit` newest rows; above the signed range the limit counts as none.
    [[nodiscard]] static Result<TransferListing, std::string> recent(const Connection& conn, uint64_t limit);
    // The dead letters, newest first.
    [[nodiscard]] static Result<TransferListing, std::string> dead_letters(const Connection& conn);

    // Every row in the listing's order, as a JSON object with the keys "id", "source", "destination",
    // "protocol", "status", "bytesTransferred", "createdAt", "completedAt" and "errorMessage" (the
    // dashboard's own, so that its rows merge with these). Fails with the database's text, or with
    // "Invalid column type {} at index: {}, name: {}" for the first column that cannot be read.
    Result<std::vector<nlohmann::json>, std::string> read_all();

private:
    explicit TransferListing(Statement stmt) : stmt_(std::move(stmt)) {}
    Statement stmt_;
};

// The status of the transfer with this id: none when there is no such row or it cannot be read (a column
// of id, source, destination, protocol and status that is not a text). Fails when the query cannot be
// prepared, with the database's text.
Result<std::optional<std::string>, std::string> transfer_status(const Connection& conn, const std::string& id);

// Queues the transfer again: status "queued", no retry counted, no start, completion or error; its other
// columns stay. Fails with the database's text.
Result<void, std::string> requeue_transfer(const Connection& conn, const std::string& id);

}  // namespace vyn::db
