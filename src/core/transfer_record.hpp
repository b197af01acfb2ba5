// The record of one transfer: one field per column of the transfers table. Its fields that the queue
// keeps as they are form TransferFields, which the queue's own record shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/transfer_status.hpp"

namespace vyn {

struct TransferFields {
    std::string source;
    std::string destination;
    std::string protocol;
    TransferStatus status = TransferStatus::Queued;
    std::string created_at;
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> error_message;
    std::optional<std::string> checksum;
    uint32_t retry_count = 0;
    bool encryption_enabled = false;
    std::optional<uint64_t> checkpoint_offset;

    bool operator==(const TransferFields&) const = default;
};

struct TransferRecord : TransferFields {
    std::string id;
    std::optional<uint64_t> bytes_total;
    std::optional<uint64_t> bytes_transferred;
    uint32_t max_bandwidth_mbps = 0;

    bool operator==(const TransferRecord&) const = default;
};

}  // namespace vyn
