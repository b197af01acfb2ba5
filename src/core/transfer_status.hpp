// The six states of a transfer; the same texts are the `status` values of the transfers table.
#pragma once

#include <optional>
#include <string_view>

namespace vyn {

enum class TransferStatus { Queued, Running, Paused, Completed, Failed, DeadLetter };

constexpr std::string_view as_str(TransferStatus s) {
    switch (s) {
        case TransferStatus::Queued: return "queued";
        case TransferStatus::Running: return "running";
        case TransferStatus::Paused: return "paused";
        case TransferStatus::Completed: return "completed";
        case TransferStatus::Failed: return "failed";
        case TransferStatus::DeadLetter: return "dead_letter";
    }
    return "";
}

constexpr std::optional<TransferStatus> transfer_status_from_str(std::string_view text) {
    for (auto s : {TransferStatus::Queued, TransferStatus::Running, TransferStatus::Paused, TransferStatus::Completed,
                   TransferStatus::Failed, TransferStatus::DeadLetter}) {
        if (as_str(s) == text) return s;
    }
    return std::nullopt;
}

}  // namespace vyn
