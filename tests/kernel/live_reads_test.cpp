// The live analysis reads (blocks and observed population) over a kernel fed
// by replayed laps and a scripted sequence of live statuses.

#include "kernel/live_reads.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "kernel_replay_fixture.hpp"

namespace zv::kernel {
namespace {

using namespace std::chrono_literals;
using testing::replay_frames;
using testing::replay_kernel;

// The replay's status, with a session the reads compare.
live::LiveStatusDto replay_status() {
    live::LiveStatusDto status = testing::replay_live_status(500);
    // The base value for the session comparison; a test that wants a changed session raises it to
    // 4.
    status.session->metadata_revision = 3;
    return status;
}

// The statuses a read sees, in order; the last one repeats.
struct ScriptedStatuses {
    // Must hold at least one entry when a read happens, since front() is taken unchecked. An empty
    // optional plays a failed read.
    std::deque<std::optional<live::LiveStatusDto>> reads;
    int count = 0;

    // The returned source captures this object and points at the kernel, so both must outlive it.
    LiveReadSource source(AnalysisKernel& kernel) {
        return LiveReadSource{[this]() -> std::optional<live::LiveStatusDto> {
                                  ++count;
                                  // Copied out before the pop, which destroys the front element.
                                  std::optional<live::LiveStatusDto> next = reads.front();
                                  // The last entry stays, so a script of one status answers both
                                  // reads of a computation with the same content.
                                  if (reads.size() > 1) reads.pop_front();
                                  return next;
                              },
                              &kernel, {}};
    }
};

// Holds a kernel filled by replay and the scripted statuses that the reads compare with it. Time
// comes from a fake clock, so whether a deadline has passed depends on the span given and not on
// the speed of the machine.
struct LiveReadsFixture : ::testing::Test {
    core::FakeClock clock;
    std::unique_ptr<AnalysisKernel> kernel = std::make_unique<AnalysisKernel>(replay_kernel());
    ScriptedStatuses statuses;
    // Equals the revision that population() passes as expected; a test changes it to make the two
    // differ.
    std::atomic<std::uint64_t> host_revision{4};

    void SetUp() override {
        test::FrameReplay replay;
        // 20 frames make a lap, and the one extra frame takes the replay over the line so that the
        // fourth lap closes too.
        replay_frames(kernel->state(), replay, 20 * 4 + 1);  // four closed laps
        statuses.reads = {replay_status()};
    }
    // The deadline is measured on the fixture's clock, to which the budget keeps a pointer. A span
    // of 0 ms gives a deadline that is already reached.
    telemetry::ReadBudget budget(std::chrono::milliseconds span = 2000ms) {
        telemetry::ReadBudget out;
        out.clock = &clock;
        out.deadline = clock.monotonic_now() + span;
        return out;
    }
    // Each call makes a new source and budget but uses up the shared script: after a script of two
    // statuses only the second is left. Tests therefore set the script again before a call that
    // needs both.
    auto blocks() { return compute_live_analysis_blocks(statuses.source(*kernel), budget()); }
    auto population() {
        return compute_live_observed_population(statuses.source(*kernel), budget(), host_revision, 4);
    }
};

TEST_F(LiveReadsFixture, BlocksOfAnActiveSessionCarryTheRetainedLaps) {
    const auto reply = blocks();
    // The message is evaluated only if the assertion fails, so error() is not called on a reply
    // that holds a value.
    ASSERT_TRUE(reply) << static_cast<int>(reply.error());
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply->items()) keys.push_back(key);
    // Compares the order of the keys as well as their names, so moving a field in the reply breaks
    // this test.
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "sim", "generation", "contextRevision",
                                              "snapshotRevision", "active", "blocks"}));
    EXPECT_EQ((*reply)["active"], true);
    EXPECT_EQ((*reply)["snapshotRevision"], 500);
    EXPECT_EQ((*reply)["sim"], "iracing");
    const core::Json& compare = (*reply)["blocks"][0];
    EXPECT_EQ(compare["blockType"], "lap_compare");
    EXPECT_EQ(compare["refs"].size(), 2u);
    EXPECT_EQ(compare["data"]["kind"], "comparison");
    // A computation reads the status exactly twice and compares the two. The scripts of two
    // entries in the other tests depend on this number.
    EXPECT_EQ(statuses.count, 2);
}

// Neither case is an error: the reply succeeds but is inactive and its blocks refer to no laps. A
// moved context differs here from a changed session, which makes the read fail.
TEST_F(LiveReadsFixture, BlocksWithoutALiveSessionOrAfterAContextMoveAreBuiltWithoutLaps) {
    live::LiveStatusDto off = replay_status();
    off.state = live::LiveState{live::LiveStateKind::disabled, {}};
    off.session.reset();
    off.freshness.reset();
    live::LiveStatusDto moved = replay_status();
    // Only the second read carries the new context, so the move happens in the middle of the
    // computation.
    moved.context_revision = 2;
    for (const auto& [name, first, second] :
         std::vector<std::tuple<std::string, live::LiveStatusDto, live::LiveStatusDto>>{
             {"no session", off, off}, {"context moved", replay_status(), moved}}) {
        SCOPED_TRACE(name);
        statuses.reads = {first, second};
        const auto reply = blocks();
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["active"], false);
        // The reply is stamped with the second status: revision 2 in the moved case, not that of
        // the first read.
        EXPECT_EQ((*reply)["contextRevision"], second.context_revision);
        for (const core::Json& block : (*reply)["blocks"]) EXPECT_EQ(block["refs"], core::Json::array());
    }
}

TEST_F(LiveReadsFixture, ASessionChangeAFailedReadOrAnEndedBudgetFailTheBlocks) {
    live::LiveStatusDto other = replay_status();
    // The context revision stays the same and only the session's metadata goes from 3 to 4, which
    // is enough to fail the read.
    other.session->metadata_revision = 4;
    statuses.reads = {replay_status(), other};
    EXPECT_EQ(blocks().error(), LiveReadFailure::source_error);
    // A single empty entry fails the first read; the script after it has a good first read and
    // fails the second.
    statuses.reads = {std::nullopt};
    EXPECT_EQ(blocks().error(), LiveReadFailure::source_error);
    statuses.reads = {replay_status(), std::nullopt};
    EXPECT_EQ(blocks().error(), LiveReadFailure::source_error);

    // A status older than the kernel's epoch: the kernel moved past it.
    live::LiveStatusDto behind = replay_status();
    behind.context_revision = 0;
    statuses.reads = {behind};
    EXPECT_EQ(blocks().error(), LiveReadFailure::source_error);
    EXPECT_EQ(population().error(), LiveReadFailure::source_error);

    // Restores a good status, so that the two failures below can come from the budget alone.
    statuses.reads = {replay_status()};
    telemetry::ReadBudget cancelled = budget();
    // Plenty of time is left here, yet a cancelled budget reports the same failure as one that has
    // run out.
    cancelled.cancel.cancel();
    EXPECT_EQ(compute_live_analysis_blocks(statuses.source(*kernel), cancelled).error(),
              LiveReadFailure::deadline_exceeded);
    EXPECT_EQ(compute_live_analysis_blocks(statuses.source(*kernel), budget(0ms)).error(),
              LiveReadFailure::deadline_exceeded);
}

TEST_F(LiveReadsFixture, BlocksOfAnotherEpochThanTheKernelsSeeNoLaps) {
    // A status of a newer generation than the kernel has seen: the kernel
    // holds nothing of it yet.
    live::LiveStatusDto ahead = replay_status();
    // The retained laps belong to generation 1. The status itself is valid, so the reply is
    // active, but no lap matches it. A status behind the kernel fails instead.
    ahead.generation = 2;
    statuses.reads = {ahead};
    const auto reply = blocks();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["active"], true);
    EXPECT_EQ((*reply)["blocks"][0]["refs"], core::Json::array());
}

TEST_F(LiveReadsFixture, PopulationOfTheRetainedLapsIsStampedWithTheStatusRevision) {
    const auto reply = population();
    ASSERT_TRUE(reply) << static_cast<int>(reply.error());
    EXPECT_EQ((*reply)["kind"], "nativeObservedCrossingPopulation");
    // Revision and generation are those of the status, while the four observations are the laps
    // closed in SetUp.
    EXPECT_EQ((*reply)["snapshotRevision"], 500);
    EXPECT_EQ((*reply)["generation"], 1);
    EXPECT_EQ((*reply)["retainedObservations"], 4);
    EXPECT_FALSE((*reply)["observations"].empty());
    EXPECT_EQ((*reply)["state"], "partial");
}

TEST_F(LiveReadsFixture, PopulationWithoutAUsableStatusIsEmpty) {
    live::LiveStatusDto stale = replay_status();
    // Age alone makes the status unusable; its session and everything else stay intact.
    stale.freshness->telemetry.age_ms = 501;
    statuses.reads = {stale};
    const auto reply = population();
    // An unusable status in both reads is a successful, empty answer. Only a change between the
    // reads is refused.
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["state"], "empty");
    EXPECT_EQ((*reply)["reason"], "insufficientObservations");
    EXPECT_EQ((*reply)["observations"], core::Json::array());
    // A figure that can't be computed is an object giving its origin, reason and unit, not null or
    // a zero that could pass for a measurement.
    EXPECT_EQ((*reply)["observedStandardDeviationSeconds"],
              core::Json({{"origin", "unavailable"}, {"reason", "insufficientObservations"}, {"unit", "seconds"}}));
}

TEST_F(LiveReadsFixture, PopulationRefusesWhatMovedBetweenTheReads) {
    // Each case changes one field of the second status, so a failure names the comparison that
    // broke. The lambdas capture nothing and so convert to plain function pointers.
    struct Case {
        const char* name;
        void (*change)(live::LiveStatusDto&);
    };
    const Case cases[] = {
        {"selected source", [](live::LiveStatusDto& s) { s.selected_source = core::SimulatorKind::lmu; }},
        {"generation", [](live::LiveStatusDto& s) { ++s.generation; }},
        {"session", [](live::LiveStatusDto& s) { s.session->track_config = "short"; }},
        {"freshness", [](live::LiveStatusDto& s) { s.freshness->telemetry.expired = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        live::LiveStatusDto second = replay_status();
        c.change(second);
        statuses.reads = {replay_status(), second};
        EXPECT_EQ(population().error(), LiveReadFailure::source_error);
    }
    statuses.reads = {replay_status()};
    // The statuses agree again, so only the host revision, 5 against the expected 4, can cause the
    // refusal. Setting it back to 4 makes the same call succeed.
    host_revision = 5;
    EXPECT_EQ(population().error(), LiveReadFailure::source_error);
    host_revision = 4;
    EXPECT_TRUE(population());
    EXPECT_EQ(compute_live_observed_population(statuses.source(*kernel), budget(0ms), host_revision, 4).error(),
              LiveReadFailure::deadline_exceeded);
}

}  // namespace
}  // namespace zv::kernel
