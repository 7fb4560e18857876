// Programme run closing: stint results become rows for the writer, are
// dropped without a live session, or are retained when the writer is gone;
// staged plans carry their records with each result; replacing the run
// settles the old one; the worker's shutdown answers whether results remain.

#include "kernel/live_analysis_worker.hpp"
#include "kernel/programme/program_run.hpp"

#include <gtest/gtest.h>

#include "program_fixtures.hpp"
#include "support/log_capture.hpp"

namespace zv::kernel {
namespace {

using storage::testing::sample_closed_run;
using storage::testing::sample_plan;

// Follows closed run records from a programme's queue to where they end up.
// append_closed_run_record only queues them; drain_closed_programme_runs then turns a stint result
// into a row on the writer's channel, or into a retained row when no writer takes it. Other
// records are filed in stored_runs or, under a staged plan, held back until the next stint result
// and moved with it into pending_writes. Replacing the programme and shutting down settle the
// queue as well, so the tests compare the channel, the settlement lists and the returned answer
// after each of these ways out.
ClosedRunRecord stint_result(std::uint32_t run_number, std::uint8_t stint = 1) {
    storage::ClosedProgramRun run = sample_closed_run();
    run.run = run_number;
    run.stint_index = stint;
    return StintResult{std::move(run)};
}

ClosedRunRecord engine_record(std::uint8_t kind) {
    return EngineRunRecord{kind, core::Json{{"kind", kind}}};
}

// The stint kinds decide how records are settled: in these tests a plan with only kind 2 files
// them at once, while plans containing 3 or 6 are staged and leave pending writes. Kind 3 also
// makes replace_programme_run turn lap judging on.
ProgrammeRunState programme(std::vector<std::uint8_t> stint_kinds = {2}) {
    return ProgrammeRunState{.activation_id = "activation-1",
                             .plan = sample_plan(),
                             .stint_objective_kinds = std::move(stint_kinds),
                             .closed_runs = {}};
}

// A kernel that has seen an iRacing session, with a running programme and a
// writer channel of its own.
struct ClosingKernel {
    KernelState kernel = *KernelState::build();
    // The fixture shares the channel with the kernel's writer, so a test can read the rows or
    // close the receiving end while the kernel still holds its side.
    std::shared_ptr<ProgrammeResultChannel> channel = std::make_shared<ProgrammeResultChannel>();

    explicit ClosingKernel(std::vector<std::uint8_t> stint_kinds = {2}) {
        kernel.simulator = 0;
        kernel.car_text = "Car A";
        kernel.track_text = "Track B";
        kernel.programme = programme(std::move(stint_kinds));
        kernel.programme_settlement.writer.emplace(channel);
        kernel.programme_settlement.clock = std::make_shared<core::FakeClock>();
    }
    void close(ClosedRunRecord record) { append_closed_run_record(*kernel.programme, std::move(record)); }
    // Reading empties the channel, so a test calls this once and keeps the rows; a second call
    // would return only what was sent since.
    std::vector<storage::ProgramResultRecord> sent() {
        std::vector<storage::ProgramResultRecord> rows;
        while (channel->size() > 0) rows.push_back(*channel->receive());
        return rows;
    }
    std::vector<std::uint8_t> stored_kinds() const {
        std::vector<std::uint8_t> kinds;
        kernel.programme_settlement.stored_runs.for_each(
            [&](const ClosedRunRecord& record) { kinds.push_back(closed_run_kind(record)); });
        return kinds;
    }
};

TEST(ProgrammeRunClosing, StintResultIsSentAsTheRowOfItsLiveSession) {
    ClosingKernel k;
    k.close(engine_record(kRunBrokenRecord));
    k.close(stint_result(7));
    drain_closed_programme_runs(k.kernel);

    EXPECT_TRUE(k.kernel.programme->closed_runs.empty());
    const auto rows = k.sent();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].live_session_id, "activation-1");
    EXPECT_EQ(rows[0].sim, "iracing");
    EXPECT_EQ(rows[0].car_name, "Car A");
    EXPECT_EQ(rows[0].track_name, "Track B");
    EXPECT_EQ(rows[0].run, 7U);
    EXPECT_TRUE(k.kernel.programme_settlement.retained.empty());
    // Not a staged plan: every record is filed as settled, nothing is pending.
    EXPECT_EQ(k.stored_kinds(), (std::vector<std::uint8_t>{kRunBrokenRecord, kStintResultRecord}));
    EXPECT_TRUE(k.kernel.programme_settlement.pending_writes.empty());
}

TEST(ProgrammeRunClosing, NoLiveSessionDropsTheResultWithItsErrorLine) {
    test::LogCapture log;
    ClosingKernel k;
    // Only the simulator is taken away. The activation id, the car and track texts and the writer
    // are still in place, so the missing simulator alone makes the result be dropped rather than
    // retained.
    k.kernel.simulator = kNoSimulator;
    k.close(stint_result(3));
    drain_closed_programme_runs(k.kernel);

    EXPECT_TRUE(k.sent().empty());
    EXPECT_TRUE(k.kernel.programme_settlement.retained.empty());
    EXPECT_TRUE(log.contains("a programme run closed without a live session; it is not stored stint=1 run=3"));
    EXPECT_TRUE(close_programme_for_shutdown(k.kernel)) << "a dropped result does not hold back quitting";
}

TEST(ProgrammeRunClosing, WithoutAWriterEveryResultIsRetainedAndShutdownSaysSo) {
    struct Case {
        const char* name;
        bool writer_ended;  // else no writer connection at all
    };
    for (const Case c : {Case{"writer ended", true}, Case{"no writer", false}}) {
        test::LogCapture log;
        ClosingKernel k;
        if (c.writer_ended) {
            // The kernel keeps its writer here and finds out only on sending that nobody receives;
            // in the other case it has no writer to try. Both must end with the same retained
            // rows, in closing order.
            k.channel->close_receiving();
        } else {
            k.kernel.programme_settlement.writer.reset();
        }
        k.close(stint_result(1));
        k.close(stint_result(2));
        drain_closed_programme_runs(k.kernel);

        const auto& retained = k.kernel.programme_settlement.retained;
        ASSERT_EQ(retained.size(), 2U) << c.name;
        EXPECT_EQ(retained[0].run, 1U) << c.name;
        EXPECT_EQ(retained[1].run, 2U) << c.name;
        EXPECT_EQ(retained[1].live_session_id, "activation-1") << c.name;
        EXPECT_EQ(log.count("programme results writer unavailable; closed run retained, quit blocked"), 2U) << c.name;
        EXPECT_EQ(k.channel->size(), 0U) << c.name;

        // Ending the programme forgets pending writes but never a retained result.
        replace_programme_run(k.kernel, std::nullopt);
        EXPECT_EQ(k.kernel.programme_settlement.retained.size(), 2U) << c.name;
        // The programme is already gone at this point, so the refusal comes from the two retained
        // rows and not from anything still queued.
        EXPECT_FALSE(close_programme_for_shutdown(k.kernel)) << c.name;
    }
}

TEST(ProgrammeRunClosing, StagedPlanCarriesAccompanyingRecordsWithTheResult) {
    ClosingKernel k({2, 3});
    for (std::uint8_t kind : {0, 1, 2, 3, 4, 5}) k.close(engine_record(kind));
    k.close(stint_result(9, 2));
    drain_closed_programme_runs(k.kernel);

    const auto rows = k.sent();
    ASSERT_EQ(rows.size(), 1U);
    const auto& pending = k.kernel.programme_settlement.pending_writes;
    ASSERT_EQ(pending.size(), 1U);
    // The pending write carries the id of the row that was sent, which ties the accompanying
    // records to that one result until it is marked as stored.
    EXPECT_EQ(pending[0].result_id, rows[0].id);
    EXPECT_EQ(pending[0].stint_index, 2U);
    EXPECT_FALSE(pending[0].stored);
    std::vector<std::uint8_t> travelling;
    for (const auto& record : pending[0].records) travelling.push_back(closed_run_kind(record));
    // Of the six engine records, kinds 1, 4 and 5 wait for the result and keep their closing
    // order, with the stint result itself placed last.
    EXPECT_EQ(travelling, (std::vector<std::uint8_t>{1, 4, 5, kStintResultRecord}));
    EXPECT_TRUE(k.kernel.programme_settlement.staged.empty());
    // The others are settled at once; the stint result itself only travels.
    EXPECT_EQ(k.stored_kinds(), (std::vector<std::uint8_t>{0, 2, 3}));
}

TEST(ProgrammeRunClosing, PendingWritesArePrunedOnlyOnceStored) {
    ClosingKernel k({6});
    auto& pending = k.kernel.programme_settlement.pending_writes;
    for (std::uint32_t run = 1; run <= 65; ++run) {
        k.close(stint_result(run));
        drain_closed_programme_runs(k.kernel);
    }
    EXPECT_EQ(pending.size(), 65U) << "writes not yet stored are never pruned";

    // Three writes are marked so that the limit, not a lack of stored entries, ends the pruning.
    // Run 66 makes 66 entries, and dropping runs 1 and 2 brings them to 64, which leaves the
    // stored run 3 at the front.
    for (std::size_t i = 0; i < 3; ++i) pending[i].stored = true;
    k.close(stint_result(66));
    drain_closed_programme_runs(k.kernel);
    EXPECT_EQ(pending.size(), 64U);
    EXPECT_EQ(pending.front().records.size(), 1U);
    EXPECT_TRUE(pending.front().stored) << "one stored write is kept while 64 remain";
    EXPECT_EQ(k.sent().size(), 66U);
}

TEST(ProgrammeRunClosing, ReplacingTheRunSettlesTheOldOneFirst) {
    ClosingKernel k({3});
    // The flag is still false although the plan has kind 3, because the fixture assigns the
    // programme directly; replace_programme_run is what sets it.
    EXPECT_FALSE(k.kernel.programme_judges_laps);
    k.close(engine_record(kObjectiveStatusRecord));
    k.close(stint_result(4));
    k.close(engine_record(kObjectiveStatusRecord));  // staged, waiting for the next result

    ProgrammeRunState next = programme({3});
    next.activation_id = "activation-2";
    // No drain is called beforehand, so the row found below shows that the replacement settles the
    // queue itself. It has to do so before the swap, since the row takes its session id from the
    // running programme and must still say activation-1.
    const auto remaining = replace_programme_run(k.kernel, std::move(next));
    EXPECT_TRUE(remaining.empty());
    ASSERT_TRUE(k.kernel.programme);
    EXPECT_EQ(k.kernel.programme->activation_id, "activation-2");
    EXPECT_TRUE(k.kernel.programme_judges_laps);
    const auto rows = k.sent();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].live_session_id, "activation-1");
    EXPECT_TRUE(k.kernel.programme_settlement.pending_writes.empty());
    EXPECT_TRUE(k.kernel.programme_settlement.staged.empty());

    replace_programme_run(k.kernel, programme({2}));
    EXPECT_FALSE(k.kernel.programme_judges_laps);
    replace_programme_run(k.kernel, std::nullopt);
    EXPECT_FALSE(k.kernel.programme);
}

TEST(ProgrammeRunClosing, ClosedRunRecordsKeepTheNewest256) {
    ProgrammeRunState run = programme();
    for (std::uint32_t i = 1; i <= 300; ++i) append_closed_run_record(run, stint_result(i));
    ASSERT_EQ(run.closed_runs.size(), kClosedRunRecordLimit);
    // Of 300 appended results the oldest 44 are pushed out, since 300 less 256 is 44, so run 45 is
    // now the first. The limit applies on appending, without a drain.
    EXPECT_EQ(std::get<StintResult>(run.closed_runs.front()).run.run, 45U);
    EXPECT_EQ(std::get<StintResult>(run.closed_runs.back()).run.run, 300U);
}

// The worker settles on its idle tick and, at shutdown, hands the writer the
// last results and lets it go; its answer is whether any was retained.
TEST(ProgrammeRunClosingWorker, ShutdownAnswersWhetherResultsAreRetained) {
    for (const bool writer_alive : {true, false}) {
        auto worker = LiveAnalysisWorker::start(live::default_thread_starter(std::string(kAnalysisThreadName)));
        ASSERT_TRUE(worker);
        auto channel = std::make_shared<ProgrammeResultChannel>();
        if (!writer_alive) channel->close_receiving();
        {
            // The worker may settle on its own thread, so the programme, the writer and the result
            // are set up under one lock; a tick in between could find a result with no writer and
            // retain it. The block ends the lock before stop() settles the same state.
            AnalysisKernel& kernel = *(*worker)->kernel();
            const std::scoped_lock lock(kernel.mutex());
            KernelState& state = kernel.state();
            state.simulator = 1;
            state.programme = programme();
            state.programme_settlement.writer.emplace(channel);
            append_closed_run_record(*state.programme, stint_result(1));
        }
        EXPECT_EQ((*worker)->stop(), writer_alive);
        EXPECT_TRUE(channel->sending_closed());
        // Nobody reads the channel, so the living writer's row is still waiting in it after
        // sending has closed. With the receiver gone nothing is queued, and stop() answers false.
        EXPECT_EQ(channel->size(), writer_alive ? 1U : 0U);
        const std::scoped_lock lock((*worker)->kernel()->mutex());
        EXPECT_FALSE((*worker)->kernel()->state().programme);
    }
}

}  // namespace
}  // namespace zv::kernel
