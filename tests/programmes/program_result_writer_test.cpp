// The programme result writer on a real zarnel.db: rows are stored in the
// order sent, the kernel's pending write is marked stored and the front end
// told; a database that refuses writes is retried on the doubling schedule
// until the row is stored, never giving it up; replayed sessions are skipped.

#include "programmes/program_result_writer.hpp"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "program_fixtures.hpp"
#include "storage/open.hpp"
#include "storage_test_support.hpp"
#include "support/log_capture.hpp"

namespace zv::programmes {
namespace {

using namespace std::chrono_literals;
using storage::testing::sample_closed_run;
using storage::testing::sample_context;
using storage::testing::sample_plan;

// A fake clock that also records every wait the writer starts, so the test
// can advance time exactly to each retry.
class RetryClock final : public core::Clock {
public:
    core::MonotonicTime monotonic_now() const override { return fake.monotonic_now(); }
    core::WallTime wall_now() const override { return fake.wall_now(); }
    core::WaitOutcome wait_until(core::MonotonicTime deadline, std::stop_token stop) override {
        {
            const std::scoped_lock lock(mutex_);
            deadlines_.push_back(deadline);
        }
        changed_.notify_all();
        return fake.wait_until(deadline, std::move(stop));
    }
    // The deadline of the n-th wait (1-based), once it began; none on a hang.
    std::optional<core::MonotonicTime> await_wait(std::size_t n) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 10s, [&] { return deadlines_.size() >= n; })) return std::nullopt;
        return deadlines_[n - 1];
    }
    std::size_t waits() const {
        const std::scoped_lock lock(mutex_);
        return deadlines_.size();
    }

    core::FakeClock fake;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<core::MonotonicTime> deadlines_;
};

storage::ProgramResultRecord row(std::uint32_t run, std::string_view live_session = "live-1") {
    storage::ClosedProgramRun closed = sample_closed_run();
    closed.run = run;
    core::FakeClock clock;
    return storage::build_program_result_record(closed, sample_plan(), sample_context(live_session), clock);
}

struct WriterFixture {
    test::TempDir dir;
    storage::LocalDatabase database{open()};
    std::shared_ptr<kernel::ProgrammeResultChannel> channel = std::make_shared<kernel::ProgrammeResultChannel>();
    std::shared_ptr<kernel::AnalysisKernel> kernel = std::make_shared<kernel::AnalysisKernel>(*kernel::KernelState::build());
    std::shared_ptr<RetryClock> clock = std::make_shared<RetryClock>();
    std::atomic<int> notices{0};
    std::thread thread;

    storage::Connection open() {
        auto connection = storage::open_database(dir / "zarnel.db", storage::OpenAttempt::first());
        if (!connection) throw std::runtime_error(connection.error().text());
        // A refused write comes back at once instead of after SQLite's own wait.
        (void)connection->set_busy_timeout(0ms);
        return std::move(*connection);
    }
    void start(std::function<bool(std::string_view)> replay = [](std::string_view) { return false; }) {
        ProgrammeWriterContext context{.results = channel,
                                       .database = database,
                                       .kernel = kernel,
                                       .first_retry_delay = 100ms,
                                       .replay_test = std::move(replay),
                                       .after_store = [this] { ++notices; },
                                       .clock = clock};
        thread = std::thread([context = std::move(context)]() mutable { run_programme_result_writer(context); });
    }
    // Drops the kernel's end and waits for the writer to finish.
    void finish() {
        channel->close_sending();
        thread.join();
    }
    std::int64_t rows() {
        auto lock = database.lock();
        return *lock->query_value<std::int64_t>("SELECT COUNT(*) FROM program_results");
    }
};

TEST(ProgrammeResultWriter, StoresInOrderMarksThePendingWriteAndTellsTheFrontEnd) {
    test::LogCapture log;
    WriterFixture f;
    const storage::ProgramResultRecord first = row(1);
    const storage::ProgramResultRecord second = row(2);
    {
        const std::scoped_lock lock(f.kernel->mutex());
        auto& settlement = f.kernel->state().programme_settlement;
        settlement.pending_writes.push_back(
            {.result_id = second.id, .records = {kernel::EngineRunRecord{4, core::Json{{"k", 4}}}}, .stint_index = 1});
    }
    ASSERT_TRUE(f.channel->send(first));
    ASSERT_TRUE(f.channel->send(second));
    f.start();
    f.finish();

    EXPECT_EQ(f.rows(), 2);
    {
        auto lock = f.database.lock();
        EXPECT_EQ(*lock->query_value<std::string>("SELECT id FROM program_results WHERE run = 2"), second.id);
    }
    EXPECT_EQ(f.notices.load(), 2);
    const auto first_line = log.text().find("programme result stored id=" + first.id);
    ASSERT_NE(first_line, std::string::npos);
    EXPECT_LT(first_line, log.text().find("programme result stored id=" + second.id));
    EXPECT_TRUE(log.contains("stint=1 attempt=1 run=2 outcome=perfect"));

    const std::scoped_lock lock(f.kernel->mutex());
    const auto& settlement = f.kernel->state().programme_settlement;
    ASSERT_EQ(settlement.pending_writes.size(), 1U);
    EXPECT_TRUE(settlement.pending_writes[0].stored);
    ASSERT_EQ(settlement.stored_runs.size(), 1U);
    EXPECT_EQ(kernel::closed_run_kind(*settlement.stored_runs.at(0)), 4);
    // Once ended, the channel hands a late row back instead of losing it.
    EXPECT_FALSE(f.channel->send(row(3)));
}

// Another connection holds the write lock for the first 10 s: attempts 1 to 7
// fail at 0, 0.1, 0.3, 0.7, 1.5, 3.1 and 6.3 s, the error line is logged on
// attempts 1, 2 and 4, and attempt 8 at 11.3 s stores the row.
TEST(ProgrammeResultWriter, RetriesARefusingDatabaseUntilTheRowIsStored) {
    test::LogCapture log;
    WriterFixture f;
    storage::Connection holder = storage::testing::plain_connection(f.dir / "zarnel.db");
    ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE"));

    const auto start = f.clock->monotonic_now();
    ASSERT_TRUE(f.channel->send(row(5)));
    f.start();
    const std::vector<std::chrono::milliseconds> retry_at = {100ms, 300ms, 700ms, 1500ms, 3100ms, 6300ms, 11300ms};
    bool released = false;
    for (std::size_t n = 1; n <= retry_at.size(); ++n) {
        const auto deadline = f.clock->await_wait(n);
        ASSERT_TRUE(deadline) << "wait " << n;
        EXPECT_EQ(*deadline - start, retry_at[n - 1]) << "wait " << n;
        EXPECT_EQ(f.rows(), 0) << "nothing is half-written";
        if (*deadline - start >= 10s && !released) {
            ASSERT_TRUE(holder.execute_batch("ROLLBACK"));
            released = true;
        }
        f.clock->fake.advance(*deadline - f.clock->monotonic_now());
    }
    ASSERT_TRUE(log.await("programme result stored"));
    f.finish();

    EXPECT_EQ(f.rows(), 1);
    EXPECT_EQ(f.clock->waits(), 7U);
    const std::string text = log.text();
    EXPECT_EQ(log.count("programme result remains unsaved; retained for retry, quit must wait"), 3U);
    for (const char* attempts : {"attempts=1 ", "attempts=2 ", "attempts=4 "}) {
        EXPECT_NE(text.find(attempts), std::string::npos) << attempts;
    }
    EXPECT_EQ(text.find("attempts=3 "), std::string::npos);
    EXPECT_TRUE(log.contains("stint=1 attempt=1 run=5 attempts=1 sqlite_code=5 store_panicked=false"));
    EXPECT_EQ(f.notices.load(), 1);
}

TEST(ProgrammeResultWriter, ReplayedSessionsAreNotStored) {
    test::LogCapture log;
    WriterFixture f;
    ASSERT_TRUE(f.channel->send(row(1, "replayed")));
    ASSERT_TRUE(f.channel->send(row(2, "replayed")));
    ASSERT_TRUE(f.channel->send(row(3, "live-1")));
    f.start([](std::string_view live_session) { return live_session == "replayed"; });
    f.finish();

    EXPECT_EQ(f.rows(), 1);
    EXPECT_EQ(log.count("replay: programme results not stored"), 1U);
    EXPECT_EQ(f.notices.load(), 1);
}

TEST(ProgrammeResultWriter, MarkingAPendingWriteTwiceFilesItsRecordsOnce) {
    kernel::ProgrammeSettlement settlement;
    settlement.pending_writes.push_back({.result_id = "r-1",
                                         .records = {kernel::EngineRunRecord{1, nullptr}, kernel::EngineRunRecord{5, nullptr}},
                                         .stint_index = 1});
    mark_pending_write_stored(settlement, "r-1");
    mark_pending_write_stored(settlement, "r-1");
    mark_pending_write_stored(settlement, "unknown");
    EXPECT_TRUE(settlement.pending_writes[0].stored);
    EXPECT_EQ(settlement.stored_runs.size(), 2U);
}

}  // namespace
}  // namespace zv::programmes
