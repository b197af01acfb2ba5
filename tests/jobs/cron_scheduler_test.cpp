// The due rule and the scheduler loop, driven through fake seams on a fake clock whose waits pass at once.
#include "jobs/cron_scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace vyn {
namespace {

using namespace std::chrono_literals;

// Checks when a job counts as due, which schedules are passed over or warned about, and how the
// polling loop runs jobs, stores their times and ends. FakeAgent supplies the seams: a poll enters
// through load_jobs, a due job goes through run_job, and a successful run ends in store_run_times,
// which changes the rows the next poll loads. Loop tests either call run, which stops the
// scheduler on the test's own thread at a chosen poll, or start a second thread and steer it with
// atomics or a stop request. Log texts are compared through LogCapture under this target.
const std::string kTarget(kCronSchedulerTarget);

// A text that does not parse fails the test but still yields the epoch, because the fatal ASSERT
// macros cannot be used in a function that returns a value.
SysTime at(const char* text) {
    auto t = parse_rfc3339(text);
    EXPECT_TRUE(t.ok()) << text;
    return t.ok() ? *t : SysTime{};
}

// The two times stay as text and are not checked here, so a test can pass an unreadable one such
// as "tomorrow". An absent next_run_at means that no time is stored, not that the job is idle.
ScheduledJob job(const std::string& id, const std::string& name, bool enabled, const std::string& schedule,
                 std::optional<std::string> last_run_at, std::optional<std::string> next_run_at) {
    ScheduledJob j;
    j.id = id;
    j.name = name;
    j.enabled = enabled;
    j.schedule = schedule;
    j.last_run_at = std::move(last_run_at);
    j.next_run_at = std::move(next_run_at);
    return j;
}

// Stand-in for the job table and the executor: jobs in memory, a run count per job, failures on request.
class FakeAgent {
public:
    // The start time fixes the times expected later: from 10:00:12.345 the hourly schedule next
    // falls at 11:00:00, and the every-minute one at 10:01:00.
    explicit FakeAgent(std::vector<ScheduledJob> jobs) : jobs_(std::move(jobs)) {
        clock_.set_wall(at("2026-12-14T10:00:12.345+00:00"));
    }

    // On the agent's fake clock unless told otherwise.
    CronSchedulerSeams seams(std::chrono::milliseconds interval, const Clock* clock = nullptr) {
        // The seams point at this object's clock and their lambdas capture this, so the agent has
        // to outlive any scheduler that uses them.
        CronSchedulerSeams s;
        s.clock = clock ? clock : &clock_;
        // Captures the clock chosen above, so poll times are read from the same clock the
        // scheduler was given.
        s.load_jobs = [this, clock = s.clock]() -> Result<std::vector<ScheduledJob>, std::string> {
            std::unique_lock lock(mu_);
            poll_started_.push_back(clock->now());
            // Polls count from 1, because the time is appended first; a stop_at_poll_ of 0
            // therefore matches no poll. The stop is requested before the jobs are returned, so
            // this poll still gets its answer and has to notice the stop itself.
            if (poll_started_.size() == stop_at_poll_) stop_.request_stop();
            cv_.notify_all();
            // Queued failures are used up one per poll from the front, and the job list is
            // returned once they are gone. The text "throw" raises an exception in place of an
            // error result, to reach the loop's other failure path.
            if (load_failures_.empty()) return Ok(jobs_);
            std::string failure = load_failures_.front();
            load_failures_.erase(load_failures_.begin());
            if (failure == "throw") throw std::runtime_error("worker died");
            return Err(failure);
        };
        s.run_job = [this](const ScheduledJob& job, std::stop_token) -> Result<std::string, std::string> {
            // The hook is copied out under the lock and called without it, so a hook that blocks
            // does not lock the test's thread out of the accessors.
            std::function<void()> hook;
            {
                std::lock_guard lock(mu_);
                // Counted before the hook and before the failure check, so runs that throw or fail
                // count too.
                ++runs_[job.id];
                if (on_run_.count(job.id)) hook = on_run_[job.id];
            }
            if (hook) hook();
            // Failure is chosen by the job's name, not its id. The success text carries the id,
            // which is how the log checks tell whose run completed.
            if (job.name.starts_with("Failing")) return Err(std::string("Connection refused"));
            return Ok("transfer-" + job.id);
        };
        // Writes into the same rows that load_jobs hands out, so a job that succeeded at 10:00 is
        // next seen with 11:00 and is not run again by the following poll.
        s.store_run_times = [this](const std::string& id, const std::string& last,
                                   const std::optional<std::string>& next) {
            std::lock_guard lock(mu_);
            for (auto& j : jobs_) {
                if (j.id == id) {
                    j.last_run_at = last;
                    j.next_run_at = next;
                }
            }
        };
        s.poll_interval = interval;
        return s;
    }

    // Runs the scheduler on this thread until the stop requested as the given poll begins: that poll
    // runs no job.
    void run(std::chrono::milliseconds interval, size_t stop_at_poll) {
        // A stop_source cannot be reset once a stop is requested, so one agent serves for one call
        // of run.
        stop_at_poll_ = stop_at_poll;
        run_cron_scheduler(seams(interval), stop_.get_token());
    }
    test::FakeClock& clock() { return clock_; }

    // Waits in real time and returns false after ten seconds. The predicate also covers a poll
    // that began before the wait did.
    bool wait_for_polls(size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return poll_started_.size() >= n; });
    }
    size_t polls() {
        std::lock_guard lock(mu_);
        return poll_started_.size();
    }
    std::vector<Clock::time_point> poll_times() {
        std::lock_guard lock(mu_);
        return poll_started_;
    }
    // The lookup adds a zero entry for an id that has not run, so asking about such a job gives 0.
    int runs(const std::string& id) {
        std::lock_guard lock(mu_);
        return runs_[id];
    }
    // Returns a copy taken under the lock. The id must be one the agent was built with, as the
    // search result is dereferenced directly.
    ScheduledJob job(const std::string& id) {
        std::lock_guard lock(mu_);
        return *std::find_if(jobs_.begin(), jobs_.end(), [&](const ScheduledJob& j) { return j.id == id; });
    }
    // This setter and on_run write without the lock, so they belong before the scheduler starts.
    void fail_loads(std::vector<std::string> failures) { load_failures_ = std::move(failures); }
    void on_run(const std::string& id, std::function<void()> hook) { on_run_[id] = std::move(hook); }

private:
    test::FakeClock clock_;
    // Used by run alone; the tests with their own thread stop through the jthread's token instead.
    std::stop_source stop_;
    size_t stop_at_poll_ = 0;
    // Guards the job rows, the poll times and the run counts, which the scheduler's thread writes
    // while the test's thread reads.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<ScheduledJob> jobs_;
    // One entry per call of load_jobs, including the calls that go on to fail.
    std::vector<Clock::time_point> poll_started_;
    std::map<std::string, int> runs_;
    std::map<std::string, std::function<void()>> on_run_;
    std::vector<std::string> load_failures_;
};

// The bound is inclusive: a job is due at the very instant stored and not one nanosecond before.
// Offsets are applied before comparing, so 10:00:00+02:00 is due from 08:00:00Z.
TEST(IsJobDue, ComparesNextRunAtWithNow) {
    auto hourly = *normalize_cron_expression("0 * * * *");
    struct Case {
        std::optional<std::string> next_run_at;
        const char* now;
        bool due;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, "2026-12-14T10:00:00Z", true},
             {"2026-12-14T10:00:00+00:00", "2026-12-14T10:00:00Z", true},
             {"2026-12-14T10:00:00+00:00", "2026-12-14T09:59:59.999999999Z", false},
             {"2026-12-14T10:00:00.5+00:00", "2026-12-14T10:00:00.499999999Z", false},
             {"2026-12-14T10:00:00+02:00", "2026-12-14T08:00:00Z", true},
             {"2026-12-14T10:00:00+02:00", "2026-12-14T07:59:59.999Z", false},
             {"1999-01-01T00:00:00Z", "2026-12-14T10:00:00Z", true},
             {"9999-12-31T23:59:59Z", "2026-12-14T10:00:00Z", false},
         }) {
        ScheduledJob j = job("j1", "Job", true, "0 * * * *", std::nullopt, c.next_run_at);
        EXPECT_EQ(is_job_due(j, hourly, at(c.now)), c.due) << c.next_run_at.value_or("none") << " " << c.now;
    }
}

// An unreadable time is not treated like an absent one: an absent one would make this hourly job
// due, while this one is held back and the warning names the job's id.
TEST(IsJobDue, UnreadableNextRunAtIsWarnedAboutAndNeverDue) {
    test::LogCapture logs;
    ScheduledJob j = job("job-7", "Job", true, "0 * * * *", std::nullopt, "tomorrow");
    EXPECT_FALSE(is_job_due(j, *normalize_cron_expression(j.schedule), at("2030-01-01T00:00:00Z")));
    EXPECT_EQ(logs.messages(kTarget),
              std::vector<std::string>{"Invalid next_run_at for job job-7: input contains invalid characters"});
}

TEST(IsJobDue, ScheduleWithNoOccurrenceLeftIsNotDue) {
    // Six fields read the sixth as the year, so this schedule ended in 2025, before the time used
    // as now.
    auto past = *normalize_cron_expression("30 2 * * * 2025");
    auto hourly = *normalize_cron_expression("0 * * * *");
    SysTime now = at("2026-12-14T10:00:00Z");
    // Never run, and nothing left to run: an empty next_run_at is not enough.
    EXPECT_FALSE(is_job_due(job("a", "A", true, "", std::nullopt, std::nullopt), past, now));
    // 31 February passes the field ranges but no year has it, so the schedule is accepted and
    // still has no occurrence.
    EXPECT_FALSE(
        is_job_due(job("a", "A", true, "", std::nullopt, std::nullopt), *normalize_cron_expression("0 0 31 2 *"), now));
    // Its last occurrence is only just over.
    EXPECT_FALSE(is_job_due(job("a", "A", true, "", std::nullopt, std::nullopt),
                            *normalize_cron_expression("0 10 14 12 * 2026"), now));
    // A stored occurrence that has come is due, even when it was the schedule's last.
    EXPECT_TRUE(is_job_due(job("a", "A", true, "", std::nullopt, "2025-12-31T02:30:00+00:00"), past, now));
    // Never run, and the schedule goes on: due at once.
    EXPECT_TRUE(is_job_due(job("a", "A", true, "", std::nullopt, std::nullopt), hourly, now));
    // Ran, and its years are over: would otherwise run at every poll.
    EXPECT_FALSE(is_job_due(job("a", "A", true, "", "2026-12-14T09:00:00+00:00", std::nullopt), past, now));
    // Ran, and the schedule goes on: an empty next_run_at is still due.
    EXPECT_TRUE(is_job_due(job("a", "A", true, "", "2026-12-14T09:00:00+00:00", std::nullopt), hourly, now));
    // Run times at the ends of what the clock holds do not upset the search.
    EXPECT_TRUE(is_job_due(job("a", "A", true, "", "0001-01-01T00:00:00Z", std::nullopt), hourly, now));
    // A last run in 9999 lies beyond 2100, the last year a schedule can match, so nothing follows
    // it and the job is not due.
    EXPECT_FALSE(is_job_due(job("a", "A", true, "", "9999-01-01T00:00:00Z", std::nullopt), hourly, now));
}

TEST(DueSchedule, PassesOverJobsWithoutAUsableSchedule) {
    test::LogCapture logs;
    SysTime now = at("2026-12-14T10:00:00Z");
    // The schedule text is not valid cron, so the empty log below also shows that a disabled job
    // is passed over before its schedule is parsed.
    EXPECT_FALSE(due_schedule(job("d", "Disabled", false, "not a cron text", std::nullopt, std::nullopt), now));
    EXPECT_FALSE(due_schedule(job("o", "Oneshot", true, "oneshot", std::nullopt, std::nullopt), now));
    EXPECT_FALSE(due_schedule(job("e", "Empty", true, "", std::nullopt, std::nullopt), now));
    EXPECT_FALSE(due_schedule(job("l", "Later", true, "0 * * * *", std::nullopt, "2026-12-14T11:00:00+00:00"), now));
    EXPECT_TRUE(logs.messages(kTarget).empty());

    // The "oneshot" marker is case-sensitive: "Oneshot" is taken for a cron text with a single
    // field and warned about.
    EXPECT_FALSE(due_schedule(job("c", "Caps", true, "Oneshot", std::nullopt, std::nullopt), now));
    // Five fields pass the count check, so this one fails on the minute range and gives the other
    // error text.
    EXPECT_FALSE(due_schedule(job("r", "Range", true, "61 * * * *", std::nullopt, std::nullopt), now));
    EXPECT_EQ(logs.messages(kTarget),
              (std::vector<std::string>{
                  "Invalid cron schedule for job c: Expected 5-7 cron fields, got 1",
                  "Invalid cron schedule for job r: Invalid cron expression '61 * * * *': Invalid expression: "
                  "Invalid cron expression.",
              }));
    // Due although it is Monday 10:00 and the next 09:00 is a day away, because a job without a
    // stored time does not wait for its first occurrence.
    EXPECT_TRUE(due_schedule(job("n", "Never run", true, "0 9 * * 2-6", std::nullopt, std::nullopt), now));
}

TEST(CronScheduler, FirstPollComesAtOnceAndStopIsPrompt) {
    test::LogCapture logs("info");
    FakeAgent agent({});
    // The real clock with a 60 s interval makes the limits below meaningful: a first poll within 5
    // s did not wait out the interval, and a join within 2 s means the stop cut the wait short.
    auto seams = agent.seams(60s, &real_clock());
    auto started = std::chrono::steady_clock::now();
    std::jthread scheduler = start_cron_scheduler(seams);
    ASSERT_TRUE(agent.wait_for_polls(1));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    auto stopping = std::chrono::steady_clock::now();
    scheduler.request_stop();
    scheduler.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
    EXPECT_EQ(agent.polls(), 1u);
    // A poll without due jobs says nothing at INFO.
    EXPECT_EQ(logs.messages(kTarget), std::vector<std::string>{"Starting cron scheduler (poll interval: 60s)"});
    EXPECT_EQ(CronSchedulerSeams{}.poll_interval, 60s);
}

// With polls 5 ms apart the clock stays far short of 10:01, so "later" does not fall due. "due"
// runs in the first poll and is moved to 11:00, while "fail" keeps its old time and runs in polls
// one to three.
TEST(CronScheduler, RunsDueJobsStoresTimesAndRetriesFailures) {
    test::LogCapture logs("debug");
    FakeAgent agent({
        job("due", "Hourly", true, "0 * * * *", std::nullopt, std::nullopt),
        job("fail", "Failing", true, "* * * * *", "2026-12-14T09:00:00+00:00", "2026-12-14T10:00:00+00:00"),
        job("off", "Disabled", false, "* * * * *", std::nullopt, std::nullopt),
        job("one", "Oneshot", true, "oneshot", std::nullopt, std::nullopt),
        job("empty", "Empty", true, "", std::nullopt, std::nullopt),
        job("later", "Later", true, "* * * * *", std::nullopt, "2026-12-14T10:01:00+00:00"),
    });
    agent.run(5ms, 4);
    size_t polls = agent.polls();
    ASSERT_EQ(polls, 4u);
    EXPECT_EQ(agent.runs("due"), 1);
    EXPECT_EQ(agent.runs("fail"), 3);  // every poll but the stopped fourth
    for (const char* id : {"off", "one", "empty", "later"}) EXPECT_EQ(agent.runs(id), 0) << id;

    EXPECT_EQ(agent.job("due").last_run_at, "2026-12-14T10:00:12.345+00:00");
    EXPECT_EQ(agent.job("due").next_run_at, "2026-12-14T11:00:00+00:00");
    // A failed run leaves both times as they were, and the unchanged next_run_at is what makes the
    // job due again at the next poll.
    EXPECT_EQ(agent.job("fail").last_run_at, "2026-12-14T09:00:00+00:00");
    EXPECT_EQ(agent.job("fail").next_run_at, "2026-12-14T10:00:00+00:00");

    auto messages = logs.messages(kTarget);
    auto count = [&](const std::string& m) { return std::count(messages.begin(), messages.end(), m); };
    // The interval is logged in whole seconds, so 5 ms reads as 0s.
    EXPECT_EQ(messages.front(), "Starting cron scheduler (poll interval: 0s)");
    // The stopped fourth poll logs its polling line as well, though it runs nothing.
    EXPECT_EQ(count("Cron scheduler: polling for due jobs..."), static_cast<long>(polls));
    EXPECT_EQ(count("Cron scheduler: job 'Hourly' is due, executing..."), 1);
    EXPECT_EQ(count("Cron scheduler: job 'Hourly' completed: transfer-due"), 1);
    EXPECT_EQ(count("Cron scheduler: job 'Failing' failed: Connection refused"), agent.runs("fail"));
    for (const auto& m : messages) {
        for (const char* quiet : {"Disabled", "Oneshot", "Empty", "Later"}) {
            EXPECT_EQ(m.find(quiet), std::string::npos) << m;
        }
    }
}

// The three failures take polls one to three, the job runs in the fourth and the fifth stops the
// loop. Returned and thrown errors are logged under different prefixes.
TEST(CronScheduler, FailedPollsAreLoggedAndPollingGoesOn) {
    test::LogCapture logs("info");
    FakeAgent agent({job("due", "Hourly", true, "0 * * * *", std::nullopt, std::nullopt)});
    agent.fail_loads(
        {"DB open: unable to open database file", "throw", "Failed to prepare query: no such table: jobs"});
    agent.run(5ms, 5);
    ASSERT_EQ(agent.polls(), 5u);
    EXPECT_EQ(agent.runs("due"), 1);
    auto messages = logs.messages(kTarget);
    // Fatal on purpose: the range below reads up to the sixth message. The first is the start line
    // and is left out.
    ASSERT_GE(messages.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(messages.begin() + 1, messages.begin() + 6),
              (std::vector<std::string>{
                  "Cron scheduler: DB error: DB open: unable to open database file",
                  "Cron scheduler: blocking task error: worker died",
                  "Cron scheduler: DB error: Failed to prepare query: no such table: jobs",
                  "Cron scheduler: job 'Hourly' is due, executing...",
                  "Cron scheduler: job 'Hourly' completed: transfer-due",
              }));
}

// The exception leaves run_job after the count went up, so polls one and two give two runs. No
// times are stored, which keeps the job due.
TEST(CronScheduler, ThrowingRunIsAFailedRun) {
    test::LogCapture logs("info");
    FakeAgent agent({job("boom", "Boom", true, "0 * * * *", std::nullopt, std::nullopt)});
    agent.on_run("boom", [] { throw std::runtime_error("handler crashed"); });
    agent.run(5ms, 3);
    ASSERT_EQ(agent.polls(), 3u);
    EXPECT_EQ(agent.runs("boom"), 2);
    EXPECT_FALSE(agent.job("boom").last_run_at.has_value());
    EXPECT_TRUE(logs.contains("Cron scheduler: job 'Boom' failed: handler crashed"));
}

TEST(CronScheduler, MissedTicksFollowAtOnceOnTheGrid) {
    FakeAgent agent({
        job("slow", "Slow", true, "0 * * * *", std::nullopt, std::nullopt),
        job("fail", "Failing", true, "* * * * *", std::nullopt, std::nullopt),
    });
    // Moves the clock from inside the first poll, as a job lasting one second would.
    agent.on_run("slow", [&] { agent.clock().advance(1000ms); });
    agent.run(200ms, 5);
    // Ticks at 200, 400, 600 and 800 ms were missed while the first poll ran; they come one after another
    // as soon as it ends, not 200 ms apart.
    auto times = agent.poll_times();
    ASSERT_EQ(times.size(), 5u);
    // Distances are taken from the first poll. A loop that counted a fresh 200 ms from the end of
    // the slow job would put later polls at 1200 ms and beyond.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[0], 1000ms) << i;
    EXPECT_EQ(agent.runs("slow"), 1);
    EXPECT_EQ(agent.runs("fail"), 4);  // every poll but the stopped fifth
}

// Once the shutdown has begun, the job under way runs to its end, the next due job of the same poll does
// not start, and no poll follows, so a job that falls due meanwhile does not start either.
TEST(CronScheduler, NoJobStartsOnceTheShutdownHasBegun) {
    FakeAgent agent({
        job("first", "First", true, "0 * * * *", std::nullopt, std::nullopt),
        job("second", "Second", true, "0 * * * *", std::nullopt, std::nullopt),
        job("later", "Later", true, "* * * * *", std::nullopt, "2026-12-14T10:01:00+00:00"),
    });
    std::atomic<bool> shutting_down{false};
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
    agent.on_run("first", [&] {
        running = true;
        while (!release) std::this_thread::sleep_for(1ms);
        // "later" is due by the next poll.
        agent.clock().advance(2min);
    });
    auto seams = agent.seams(5ms);
    // This seam is separate from the stop token, which stays unset until the checks on the loop's
    // own ending are done.
    seams.shutting_down = [&] { return shutting_down.load(); };
    std::atomic<bool> ended{false};
    // Declared after the agent and the flags it refers to, so it is destroyed, and thereby joined,
    // before them.
    std::jthread scheduler([&](std::stop_token stop) {
        run_cron_scheduler(seams, stop);
        ended = true;
    });
    for (int i = 0; i < 10000 && !running; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(running);
    // Raised before the job is released; in the other order the first job could end and the second
    // start before the flag is seen.
    shutting_down = true;
    release = true;
    // The scheduler ends by itself, without a stop request.
    for (int i = 0; i < 10000 && !ended; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(ended);
    // Comes after the check of ended, so it cannot be what ended the loop there; it lets the join
    // return if the loop is still running.
    scheduler.request_stop();
    scheduler.join();
    EXPECT_EQ(agent.polls(), 1u);
    EXPECT_EQ(agent.runs("first"), 1);
    EXPECT_EQ(agent.runs("second"), 0);
    EXPECT_EQ(agent.runs("later"), 0);
    // The job that was waited for completed and has its times stored.
    EXPECT_EQ(agent.job("first").next_run_at, "2026-12-14T11:00:00+00:00");
}

// Same hold on the first job as above, but ended through the stop token alone. The fake run_job
// ignores its token, so the first job finishes only when released.
TEST(CronScheduler, StopRequestEndsThePollBetweenJobs) {
    FakeAgent agent({
        job("first", "First", true, "0 * * * *", std::nullopt, std::nullopt),
        job("second", "Second", true, "0 * * * *", std::nullopt, std::nullopt),
    });
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
    agent.on_run("first", [&] {
        running = true;
        while (!release) std::this_thread::sleep_for(1ms);
    });
    std::jthread scheduler = start_cron_scheduler(agent.seams(5ms));
    for (int i = 0; i < 10000 && !running; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(running);
    // Requested while the first job is still held, so the stop is already visible when the loop
    // turns to the second.
    scheduler.request_stop();
    release = true;
    scheduler.join();
    EXPECT_EQ(agent.runs("first"), 1);
    EXPECT_EQ(agent.runs("second"), 0);
    // The run that was under way when the stop came still has its times stored.
    EXPECT_EQ(agent.job("first").next_run_at, "2026-12-14T11:00:00+00:00");
}

}  // namespace
}  // namespace vyn
