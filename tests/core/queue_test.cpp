// The transfer queue: records and their state changes, errors, dead letters, counts under concurrent
// use, the bound on finished records, shutdown and the wait for running transfers.
#include "core/queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include "common/duration.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace vyn {
namespace {

using namespace std::chrono;
using S = TransferStatus;

// The default id is made afresh on each call, so records built without an argument can share a
// queue without meeting its duplicate check.
TransferRecord record(std::string id = Uuid::random().to_string()) {
    TransferRecord r;
    r.id = std::move(id);
    r.source = "/data/in.csv";
    r.destination = "/backup/in.csv";
    r.protocol = "local";
    r.created_at = "2026-12-17T03:00:00+00:00";
    return r;
}

// Writes the status directly, past the mark_ methods and their checks, so a test can begin from
// Paused or DeadLetter without the steps that lead there.
QueuedTransfer queued(S status = S::Queued) {
    auto t = QueuedTransfer::from_record(record());
    t.status = status;
    return t;
}

// Uses EXPECT because ASSERT returns without a value and does not compile in a function that
// returns one. The id is read from the local copy, which has the same id as the queue's record.
Uuid add_started(TransferQueue& q) {
    auto t = queued();
    EXPECT_TRUE(q.add_transfer(t).ok());
    EXPECT_TRUE(q.update_transfer(t.id, [](QueuedTransfer& r) { return r.mark_started(); }).ok());
    return t.id;
}

// Hands back the result unchecked, so tests can use it both for completions that must succeed and
// for refusals, such as a Queued record or an unknown id.
Result<QueuedTransfer, QueueError> complete(TransferQueue& q, const Uuid& id) {
    return q.update_transfer(id, [](QueuedTransfer& r) { return r.mark_completed(); });
}
// The lambda holds text by reference, which is enough because it runs before update_transfer
// returns its result.
Result<QueuedTransfer, QueueError> fail(TransferQueue& q, const Uuid& id, const std::string& text) {
    return q.update_transfer(id, [&](QueuedTransfer& r) { return r.mark_failed(text); });
}

TEST(QueuedTransfer, FromRecordCarriesFieldsAndFillsDefaults) {
    // Upper-case digits on purpose: the id is parsed and printed again in lower case, so its value
    // is kept but not its spelling.
    TransferRecord r = record("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    r.bytes_total = 42;
    r.error_message = "old";
    r.retry_count = 2;
    r.encryption_enabled = true;
    r.checkpoint_offset = 7;
    r.max_bandwidth_mbps = 5;
    auto t = QueuedTransfer::from_record(r);
    EXPECT_EQ(t.id.to_string(), "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    EXPECT_EQ(t.source, r.source);
    EXPECT_EQ(t.destination, r.destination);
    EXPECT_EQ(t.protocol, "local");
    EXPECT_EQ(t.status, S::Queued);
    EXPECT_EQ(t.bytes_total, 42u);
    EXPECT_EQ(t.bytes_transferred, 0u);
    EXPECT_EQ(t.created_at, r.created_at);
    EXPECT_EQ(t.error_message, "old");
    EXPECT_EQ(t.retry_count, 2u);
    EXPECT_TRUE(t.encryption_enabled);
    EXPECT_EQ(t.checkpoint_offset, 7u);
    // The record's limit is multiplied by 1,000,000, so 5 becomes 5,000,000.
    EXPECT_EQ(t.bandwidth_limit, 5'000'000u);

    // Zero is not multiplied like other values: it becomes the largest 64-bit number, not a limit
    // of zero.
    r.max_bandwidth_mbps = 0;
    EXPECT_EQ(QueuedTransfer::from_record(r).bandwidth_limit, 18'446'744'073'709'551'615u);
    // The product has to be formed in 64 bits: 4,294,967,295 times 1,000,000 is far beyond what 32
    // bits hold.
    r.max_bandwidth_mbps = UINT32_MAX;
    EXPECT_EQ(QueuedTransfer::from_record(r).bandwidth_limit, uint64_t{UINT32_MAX} * 1'000'000);
}

// Both records carry the same text yet get different ids, so a queue would not treat them as
// duplicates.
TEST(QueuedTransfer, IdThatIsNoUuidGetsANewRandomOne) {
    auto a = QueuedTransfer::from_record(record("job-1"));
    auto b = QueuedTransfer::from_record(record("job-1"));
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a.id, Uuid());
    // The text is grouped 8-4-4-4-12, so index 14 (8 + 1 + 4 + 1) is the first digit of the third
    // group, which holds the version.
    EXPECT_EQ(a.id.to_string()[14], '4');  // version 4
}

TEST(QueuedTransfer, StateChangesFollowTheTable) {
    // In rows where allowed is false, to repeats from, so the same status check after the
    // operation serves both kinds of row.
    struct Case {
        const char* op;
        S from;
        bool allowed;
        S to;
    };
    const std::vector<Case> cases = {
        {"start", S::Queued, true, S::Running},        {"start", S::Running, false, S::Running},
        {"start", S::Completed, false, S::Completed},  {"complete", S::Running, true, S::Completed},
        {"complete", S::Queued, false, S::Queued},     {"complete", S::Failed, false, S::Failed},
        {"fail", S::Queued, true, S::Failed},          {"fail", S::Running, true, S::Failed},
        {"fail", S::Completed, false, S::Completed},   {"fail", S::Paused, false, S::Paused},
        {"fail", S::DeadLetter, false, S::DeadLetter},
    };
    for (const auto& c : cases) {
        // Names the row in failure messages, since the checks below are shared by the whole table.
        SCOPED_TRACE(std::string(c.op) + " from " + std::string(as_str(c.from)));
        auto t = queued(c.from);
        // Kept to compare the whole record after a refusal, which also catches an error text or
        // time stamp written before the state was checked.
        auto before = t;
        std::string op = c.op;
        Result<void, QueueError> r = op == "start"      ? t.mark_started()
                                     : op == "complete" ? t.mark_completed()
                                                        : t.mark_failed("boom");
        EXPECT_EQ(t.status, c.to);
        if (!c.allowed) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(),
                      "Invalid state for operation: current state is " + std::string(as_str(c.from)));
            EXPECT_EQ(t, before);
            continue;
        }
        ASSERT_TRUE(r.ok());
        // Of the three operations only a failure leaves a message; starting and completing must
        // not set one.
        EXPECT_EQ(t.error_message.has_value(), op == "fail");
    }
    // Unlike the operations in the table, mark_dead_letter goes through from each of these
    // statuses, even Completed and DeadLetter, and sets the given text.
    for (S from : {S::Queued, S::Running, S::Paused, S::Completed, S::Failed, S::DeadLetter}) {
        auto t = queued(from);
        t.mark_dead_letter("gone");
        EXPECT_EQ(t.status, S::DeadLetter);
        EXPECT_EQ(t.error_message, "gone");
    }
}

TEST(TransferQueue, DuplicateIdIsRefusedUntilDeadLettered) {
    TransferQueue q;
    Uuid id = add_started(q);
    ASSERT_TRUE(complete(q, id).ok());
    auto again = q.get_transfer(id).value();
    // With the status back at Queued the copy looks like new work, so the refusal must rest on the
    // id alone.
    again.status = S::Queued;
    auto dup = q.add_transfer(again);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().display(), "Protocol error: Transfer with ID " + id.to_string() + " already exists");
    // The refused add must not overwrite the stored record, which would show here as Queued.
    EXPECT_EQ(q.get_transfer(id)->status, S::Completed);

    // Dead-lettering takes the record out of the lookup, and that frees its id for the same copy
    // that was refused above.
    ASSERT_TRUE(q.move_to_dead_letter(id).ok());
    EXPECT_FALSE(q.get_transfer(id).has_value());
    EXPECT_TRUE(q.add_transfer(again).ok());
}

TEST(TransferQueue, UpdateReturnsCopiesAndKeepsRecordOnRefusal) {
    TransferQueue q;
    auto t = queued();
    ASSERT_TRUE(q.add_transfer(t).ok());

    auto refused = complete(q, t.id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), QueueError::invalid_state(S::Queued));
    // Comparing the optional with a plain record also fails when the optional is empty, so this
    // checks that the record is still there and unchanged.
    EXPECT_EQ(q.get_transfer(t.id), t);

    // A change that fails after touching the record leaves no trace.
    auto partial = q.update_transfer(t.id, [](QueuedTransfer& r) -> Result<void, QueueError> {
        r.source = "changed";
        return Err(QueueError::protocol("no"));
    });
    ASSERT_FALSE(partial.ok());
    EXPECT_EQ(q.get_transfer(t.id), t);

    auto started = q.update_transfer(t.id, [](QueuedTransfer& r) { return r.mark_started(); });
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(started->status, S::Running);
    // The returned record is the state after the change, equal to what a fresh lookup gives.
    EXPECT_EQ(q.get_transfer(t.id), *started);

    // For an unknown id the two calls differ: update_transfer reports an error naming the id,
    // while get_transfer gives an empty optional.
    Uuid missing = Uuid::random();
    auto nf = complete(q, missing);
    ASSERT_FALSE(nf.ok());
    EXPECT_EQ(nf.error().display(), "Transfer not found: " + missing.to_string());
    EXPECT_FALSE(q.get_transfer(missing).has_value());
}

// The queue's clock stamps each change of status; other changes and refused ones leave the stamps.
TEST(TransferQueue, StateChangesAreStampedWithTheQueuesWallTime) {
    test::FakeClock clock;  // reads 2027-01-15T08:00:00Z
    TransferQueue q(clock);
    const Uuid done = add_started(q);
    EXPECT_EQ(q.get_transfer(done)->started_at, "2027-01-15T08:00:00+00:00");
    EXPECT_EQ(q.get_transfer(done)->completed_at, std::nullopt);

    clock.advance(milliseconds(1500));
    const Uuid failed = add_started(q);
    const Uuid dead = add_started(q);
    // Changes only the byte count while the status stays Running. The clock is now 1.5 s past the
    // start, so a second stamp would show up in started_at.
    ASSERT_TRUE(q.update_transfer(done, [](QueuedTransfer& t) -> Result<void, QueueError> {
                     t.bytes_transferred = 10;
                     return ok();
                 }).ok());
    EXPECT_EQ(q.get_transfer(done)->started_at, "2027-01-15T08:00:00+00:00");

    clock.advance(microseconds(250));
    // The fraction is printed only as finely as needed: none on a whole second, .500 after 1,500
    // ms, and .500250 once 250 microseconds are added.
    EXPECT_EQ(complete(q, done)->completed_at, "2027-01-15T08:00:01.500250+00:00");
    EXPECT_EQ(fail(q, failed, "x")->completed_at, "2027-01-15T08:00:01.500250+00:00");
    EXPECT_FALSE(complete(q, failed).ok());
    EXPECT_EQ(q.get_transfer(failed)->started_at, "2027-01-15T08:00:01.500+00:00");

    clock.advance(seconds(60));
    EXPECT_EQ(q.get_transfer(failed)->completed_at, "2027-01-15T08:00:01.500250+00:00");
    // This transfer goes straight from Running to dead letter, and the move itself sets
    // completed_at: 1.500250 s plus the 60 s just added gives 08:01:01.500250. The start stamp
    // stays.
    auto moved = q.move_to_dead_letter(dead);
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved->started_at, "2027-01-15T08:00:01.500+00:00");
    EXPECT_EQ(moved->completed_at, "2027-01-15T08:01:01.500250+00:00");
}

TEST(TransferQueue, ProgressEventsFollowChangesOfTheByteCount) {
    TransferQueue q;
    auto known = queued();
    known.bytes_total = 500;
    ASSERT_TRUE(q.add_transfer(known).ok());
    const Uuid unknown = add_started(q);  // no size: the event carries none
    std::vector<std::tuple<Uuid, uint64_t, std::optional<uint64_t>>> events;
    // The events are compared right after the updates with no waiting, so the listener has to run
    // before update_transfer returns. All updates come from this thread, so the vector needs no
    // lock.
    q.set_progress_listener(
        [&](const TransferProgress& p) { events.emplace_back(p.transfer_id, p.bytes_transferred, p.bytes_total); });
    auto set_bytes = [&](const Uuid& id, uint64_t bytes) {
        return q.update_transfer(id, [bytes](QueuedTransfer& t) -> Result<void, QueueError> {
            t.bytes_transferred = bytes;
            return ok();
        });
    };
    ASSERT_TRUE(set_bytes(known.id, 100).ok());
    ASSERT_TRUE(set_bytes(known.id, 100).ok());  // unchanged: no event
    // Starting changes the status but not the byte count, so it adds no event. It also sets up the
    // refusal below, where a second mark_started finds the record already Running.
    ASSERT_TRUE(q.update_transfer(known.id, [](QueuedTransfer& t) { return t.mark_started(); }).ok());
    ASSERT_TRUE(set_bytes(unknown, 7).ok());
    // A refused change publishes nothing, even when it touched the count before failing.
    EXPECT_FALSE(q.update_transfer(known.id, [](QueuedTransfer& t) {
                      t.bytes_transferred = 999;
                      return t.mark_started();
                  }).ok());
    // The count falls from 100 to 0 and is still reported: any difference counts, not just growth.
    ASSERT_TRUE(set_bytes(known.id, 0).ok());
    EXPECT_EQ(events, (std::vector<std::tuple<Uuid, uint64_t, std::optional<uint64_t>>>{
                          {known.id, 100, 500}, {unknown, 7, std::nullopt}, {known.id, 0, 500}}));

    // An empty function removes the listener. The next update changes the count from 0 to 1 and
    // would otherwise be a fourth event.
    q.set_progress_listener({});
    ASSERT_TRUE(set_bytes(known.id, 1).ok());
    EXPECT_EQ(events.size(), 3u);
}

TEST(TransferQueue, DeadLetterMoveTakesReasonAndLeavesCounts) {
    TransferQueue q;
    Uuid plain = add_started(q);
    Uuid with_text = add_started(q);
    Uuid stays = add_started(q);
    ASSERT_TRUE(fail(q, with_text, "Attempt 1 failed: boom").ok());

    // This record has no error text, so the move supplies a standard one. The next record failed
    // with its own text, which the move keeps.
    auto moved = q.move_to_dead_letter(plain);
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved->status, S::DeadLetter);
    EXPECT_EQ(moved->error_message, "Max retries exceeded");
    EXPECT_TRUE(moved->completed_at.has_value());

    moved = q.move_to_dead_letter(with_text);
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved->error_message, "Attempt 1 failed: boom");

    EXPECT_FALSE(q.get_transfer(plain).has_value());
    EXPECT_FALSE(q.get_transfer(with_text).has_value());
    // The numbers stand for completed, running, queued or paused, and failed. Dead letters are in
    // none of them, so with_text no longer counts as failed and only the record left running
    // remains.
    EXPECT_EQ(q.status_counts(), (QueueStatusCounts{0, 1, 0, 0}));

    auto nf = q.move_to_dead_letter(plain);
    ASSERT_FALSE(nf.ok());
    EXPECT_EQ(nf.error(), QueueError::not_found(plain));
    EXPECT_EQ(q.get_transfer(stays)->status, S::Running);
    // A move that finds no record must not lower any count a second time.
    EXPECT_EQ(q.status_counts(), (QueueStatusCounts{0, 1, 0, 0}));
}

TEST(TransferQueue, CountsEveryStatusOnce) {
    TransferQueue q;
    for (S s : {S::Queued, S::Paused, S::Running, S::Completed, S::Failed}) ASSERT_TRUE(q.add_transfer(queued(s)).ok());
    // Paused is counted together with Queued in the third number, so the five records give 1, 1, 2
    // and 1.
    EXPECT_EQ(q.status_counts(), (QueueStatusCounts{1, 1, 2, 1}));
}

// Eight threads run the executor's calling order at once while a reader counts and waits.
TEST(TransferQueue, ConcurrentUseKeepsExactCounts) {
    auto q = std::make_shared<TransferQueue>();
    constexpr int kThreads = 8, kPerThread = 400;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            auto c = q->status_counts();
            EXPECT_LE(c.completed + c.failed, uint64_t{kThreads} * kPerThread);
            (void)q->wait_for_running_transfers(milliseconds(0));
            // Readers go first on this lock: one that takes it again at once keeps the writers waiting.
            std::this_thread::sleep_for(microseconds(100));
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kThreads; ++w) {
        workers.emplace_back([q] {
            for (int i = 0; i < kPerThread; ++i) {
                Uuid id = add_started(*q);
                // Only this worker knows the id, and unfinished records are not dropped, so the
                // lookup must find it and still see Running.
                EXPECT_EQ(q->get_transfer(id)->status, S::Running);
                switch (i % 4) {
                    case 0: EXPECT_TRUE(complete(*q, id).ok()); break;
                    case 1: EXPECT_TRUE(fail(*q, id, "Attempt 1 failed: x").ok()); break;
                    case 2: EXPECT_TRUE(q->move_to_dead_letter(id).ok()); break;
                    case 3: break;  // left running
                }
            }
        });
    }
    // The workers are joined before done is set, so the reader keeps counting until the last
    // change has been made.
    for (auto& t : workers) t.join();
    done = true;
    reader.join();
    // Each worker goes through the four cases 100 times, which makes 800 records per case. Dead
    // letters are in no count, so three quarters show up.
    constexpr uint64_t quarter = kThreads * kPerThread / 4;
    // 1,600 records finish here, more than the 1,000 the queue holds on to, so the totals cannot
    // be had by counting the held records.
    EXPECT_EQ(q->status_counts(), (QueueStatusCounts{quarter, quarter, 0, quarter}));
    EXPECT_EQ(q->wait_for_running_transfers(milliseconds(0)), quarter);
}

TEST(TransferQueue, FinishedRecordsAreBoundedButStillCounted) {
    TransferQueue q;
    auto old_pending = queued();
    ASSERT_TRUE(q.add_transfer(old_pending).ok());
    // Both unfinished records are older than all the finished ones, so a bound that went purely by
    // age would drop them first.
    Uuid old_running = add_started(q);

    std::vector<Uuid> finished;
    constexpr int kFinished = 1500;
    for (int i = 0; i < kFinished; ++i) {
        Uuid id = add_started(q);
        // Every third record fails, from index 0 on: 500 failures and 1,000 completions. The last
        // index, 1499, is a completed one.
        ASSERT_TRUE((i % 3 == 0 ? fail(q, id, "x") : complete(q, id)).ok());
        finished.push_back(id);
    }
    // A finished record moved to the dead letters leaves the counts and frees its place.
    ASSERT_TRUE(q.move_to_dead_letter(finished.back()).ok());

    // 1,000 completed and 500 failed, less the completed one that was dead-lettered.
    EXPECT_EQ(q.status_counts(), (QueueStatusCounts{999, 1, 1, 500}));
    size_t held = 0;
    for (const auto& id : finished) held += q.get_transfer(id).has_value();
    EXPECT_EQ(held, 1000u - 1);  // the newest 1,000 were held, one was then dead-lettered
    EXPECT_FALSE(q.get_transfer(finished.front()).has_value());
    EXPECT_TRUE(q.get_transfer(finished[kFinished - 2]).has_value());
    // Indices 500 to 1499 are the newest 1,000, so 500 is the oldest still held and 499 the last
    // one dropped. The place freed by the dead-letter move brings nothing back.
    EXPECT_TRUE(q.get_transfer(finished[kFinished - 1000]).has_value());
    EXPECT_FALSE(q.get_transfer(finished[kFinished - 1001]).has_value());
    // Unfinished records are never dropped, however old.
    EXPECT_EQ(q.get_transfer(old_pending.id)->status, S::Queued);
    EXPECT_EQ(q.get_transfer(old_running)->status, S::Running);
}

TEST(TransferQueue, ShutdownLogsEachCallAndSetsTheFlag) {
    test::LogCapture logs;
    TransferQueue q;
    EXPECT_FALSE(q.is_shutdown());
    q.shutdown();
    EXPECT_TRUE(q.is_shutdown());
    // A repeated call is allowed: it logs the message again and leaves the flag set.
    q.shutdown();
    EXPECT_TRUE(q.is_shutdown());
    EXPECT_EQ(logs.messages(kQueueLogTarget),
              (std::vector<std::string>{"Initiating graceful shutdown", "Initiating graceful shutdown"}));
    EXPECT_TRUE(logs.contains(" INFO vyn_agent::core::queue: Initiating graceful shutdown"));
    EXPECT_TRUE(q.add_transfer(queued()).ok());  // the flag stops nothing by itself
}

TEST(TransferQueue, WaitReturnsAtOnceWhenNothingRuns) {
    TransferQueue q;
    ASSERT_TRUE(q.add_transfer(queued()).ok());
    test::FakeClock clock;
    // A Queued record does not count as running, so the wait must return before its first sleep
    // even with the longest possible timeout.
    EXPECT_EQ(q.wait_for_running_transfers(millis_clamped(UINT64_MAX), {}, milliseconds(100), clock), 0u);
    EXPECT_TRUE(clock.sleeps().empty());  // no 100 ms sleep
}

TEST(TransferQueue, WaitIsBoundedByItsTimeout) {
    TransferQueue q;
    add_started(q);
    test::FakeClock clock;
    EXPECT_EQ(q.wait_for_running_transfers(milliseconds(0), {}, milliseconds(100), clock), 1u);
    EXPECT_TRUE(clock.sleeps().empty());  // no 100 ms sleep

    auto start = clock.now();
    // Sleeps last the full 100 ms and the timeout is checked between them. At 200 ms the 250 are
    // not yet over, so a third sleep follows and the wait ends at 300 ms.
    EXPECT_EQ(q.wait_for_running_transfers(milliseconds(250), {}, milliseconds(100), clock), 1u);
    EXPECT_EQ(clock.now() - start, milliseconds(300));
    EXPECT_EQ(clock.waits(), (std::vector<Clock::time_point::duration>(3, milliseconds(100))));
}

TEST(TransferQueue, WaitEndsWhenTheLastTransferCompletes) {
    auto q = std::make_shared<TransferQueue>();
    Uuid id = add_started(*q);
    test::FakeClock clock;
    const auto start = clock.now();
    // Completes during the third sleep, between 200 and 300 ms into the wait.
    clock.on_sleep([&] {
        if (clock.now() - start >= milliseconds(200)) {
            // The queue is changed from inside the wait's own sleep, so the wait must not hold the
            // queue's lock while it sleeps.
            EXPECT_TRUE(complete(*q, id).ok());
        }
    });
    // The timeout is far beyond the 300 ms used, so it is the completion that ends the wait. It is
    // noticed only when the third sleep is over.
    EXPECT_EQ(q->wait_for_running_transfers(seconds(60), {}, milliseconds(100), clock), 0u);
    EXPECT_EQ(clock.now() - start, milliseconds(300));
}

TEST(TransferQueue, WaitStopsWhenAskedTo) {
    TransferQueue q;
    add_started(q);
    std::stop_source stop;
    test::FakeClock clock;
    const auto start = clock.now();
    clock.on_sleep([&] {
        if (clock.now() - start >= milliseconds(100)) stop.request_stop();
    });
    // A stopped wait returns the number still running, just as one that timed out does, so the
    // result alone does not tell the two apart.
    EXPECT_EQ(q.wait_for_running_transfers(seconds(60), stop.get_token(), milliseconds(100), clock), 1u);
    EXPECT_EQ(clock.now() - start, milliseconds(100));  // the stopped second sleep took no time
}

TEST(Duration, UnsignedCountsAreClamped) {
    EXPECT_EQ(millis_clamped(0), milliseconds(0));
    EXPECT_EQ(millis_clamped(1500), milliseconds(1500));
    EXPECT_EQ(millis_clamped(UINT64_MAX), kLongestWait);
    EXPECT_EQ(seconds_clamped(60), milliseconds(60'000));
    // Seconds are also scaled by 1,000, so the bound has to hold for the scaled value as well.
    EXPECT_EQ(seconds_clamped(UINT64_MAX), kLongestWait);
    // Adding the longest wait to a steady-clock reading must not overflow.
    auto later = steady_clock::now() + kLongestWait;
    // Signed overflow is undefined and may wrap to a time in the past, which would make a deadline
    // look already over.
    EXPECT_GT(later, steady_clock::now());
}

}  // namespace
}  // namespace vyn
