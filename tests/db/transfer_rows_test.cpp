// The transfers table as the commands read and reset it, on a temporary database: one transfer's status,
// and the reset that queues a dead letter again.
#include "db/transfer_rows.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/transfers_fixture.hpp"

namespace vyn::db {
namespace {

const std::string kId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kOtherId = "0f2504e0-4f89-41d3-9a0c-0305e82c3301";

struct Fixture : test::TransfersFixture {
    // Every column of one row, as text, joined with "|".
    std::string row(const std::string& id) {
        auto stmt = Statement::prepare(db.connection(),
                                       "SELECT id, source, destination, protocol, status, bytes_total, "
                                       "bytes_transferred, created_at, started_at, completed_at, error_message, "
                                       "checksum, retry_count, encryption_enabled, max_bandwidth_mbps, "
                                       "checkpoint_offset FROM transfers WHERE id = ?1");
        EXPECT_TRUE(stmt.ok());
        EXPECT_TRUE(stmt->bind(1, id).ok());
        auto more = stmt->step();
        if (!more.ok() || !*more) return "";
        std::string out;
        for (int col = 0; col < 16; ++col) {
            if (col > 0) out += "|";
            out += stmt->column_type(col) == ColumnType::Null ? "NULL" : stmt->column_text(col);
        }
        return out;
    }
};

// Status, retry count, times and error cleared; every other column kept, and no other row touched.
TEST(TransferRows, RequeueClearsTheRunAndKeepsTheRest) {
    Fixture f;
    f.insert(kId, "dead_letter", "2026-12-17T01:00:00Z");
    f.insert(kOtherId, "dead_letter", "2026-12-17T02:00:00Z");
    const std::string other_row = f.row(kOtherId);
    ASSERT_TRUE(requeue_transfer(f.db.connection(), kId).ok());
    EXPECT_EQ(f.row(kId), kId + "|/in/a|/out/a|sftp|queued|100|40|2026-12-17T01:00:00Z|NULL|NULL|NULL|sum|0|1|7|40");
    EXPECT_EQ(f.row(kOtherId), other_row);
}

// A row whose identifying columns cannot be read counts as no row.
TEST(TransferRows, StatusOfAnUnreadableRowIsNone) {
    Fixture f;
    f.insert(kId, "dead_letter", "2026-12-17T01:00:00Z");
    EXPECT_EQ(transfer_status(f.db.connection(), kId).value(), std::optional<std::string>("dead_letter"));
    f.exec("UPDATE transfers SET source = x'00' WHERE id = '" + kId + "'");
    EXPECT_EQ(transfer_status(f.db.connection(), kId).value(), std::nullopt);
}

}  // namespace
}  // namespace vyn::db
