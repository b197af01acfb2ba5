// The record of one transfer: one field per column of the transfers table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/transfer_status.hpp"

namespace vyn {

// The optional fields match the columns the schema allows to be NULL; the plain ones match NOT
// NULL columns, or the primary key.
struct TransferRecord {
    std::string id;
    std::string source;
    std::string destination;
    std::string protocol;
    TransferStatus status = TransferStatus::Queued;
    std::optional<uint64_t> bytes_total;
    std::optional<uint64_t> bytes_transferred;
    std::string created_at;
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> error_message;
    std::optional<std::string> checksum;
    uint32_t retry_count = 0;
    bool encryption_enabled = false;
    uint32_t max_bandwidth_mbps = 0;
    std::optional<uint64_t> checkpoint_offset;

    // Compares every field, so a new one joins in by itself. An absent byte count is not equal to
    // a count of 0.
    bool operator==(const TransferRecord&) const = default;
};

}  // namespace vyn
