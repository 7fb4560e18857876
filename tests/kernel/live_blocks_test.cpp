// Live analysis blocks over retained windows of replayed laps: the four
// blocks of a request, the population rules, and what unbound, foreign or
// malformed windows turn into.

#include "kernel/live_blocks.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_replay_fixture.hpp"

namespace zv::kernel {
namespace {

using testing::edited_window;
using testing::replay_frames;
using testing::replay_kernel;
using testing::replay_retained;

// Evaluates analysis blocks along two routes: compute_live_blocks takes retained windows with an
// epoch and a revision and returns four blocks, while evaluate_block answers a single request
// built by hand. The windows come from a replay run through a kernel state, and edited_window
// derives variants that differ in a chosen fact. Before a window can enter a hand-built request,
// snapshot_retained_window must turn it into a view, and it refuses malformed ones. This epoch is
// the one the replayed windows carry; asking for another leaves them out.
constexpr ObservationEpoch kReplayEpoch{1, 1, 0};

// Four retained laps of the replay: the first started mid-lap, the other three whole.
std::vector<SharedRetainedWindow> four_replayed_laps() {
    KernelState state = replay_kernel();
    test::FrameReplay replay;
    // Four laps of 20 frames make 80; frame 81 opens the next lap and thereby closes the fourth.
    replay_frames(state, replay, 81);
    return replay_retained(state);
}

// Replayed laps carry no official validity, so without this edit they would not count towards a
// population. Callers pass a different digest_fill for each lap that must count as a separate one.
SharedRetainedWindow officially_valid(const SharedRetainedWindow& window, char digest_fill, double seconds) {
    return edited_window(
        window,
        [&](RetainedWindow& w) {
            w.official_validity = live::Validity::valid;
            w.lap_duration = MeasuredValue::measured(seconds, Unit::seconds);
        },
        digest_fill);
}

BlockRequest population_request(std::uint8_t kind, const std::vector<SharedRetainedWindow>& windows) {
    BlockRequest request;
    request.kind = kind;
    for (const auto& window : windows) {
        auto view = snapshot_retained_window(window);
        // EXPECT does not end the function, so the check below is still needed before the view is
        // dereferenced. A refused window fails the test and is left out of the request.
        EXPECT_TRUE(view);
        if (view) request.views.push_back(*view);
    }
    return request;
}

TEST(LiveBlocks, ReplayedLapsGiveTheFourBlocks) {
    const auto laps = four_replayed_laps();
    // The indexing below relies on these sizes, hence ASSERT rather than EXPECT.
    ASSERT_EQ(laps.size(), 4u);
    const auto blocks = compute_live_blocks(laps, kReplayEpoch, 9);
    ASSERT_EQ(blocks.size(), 4u);

    const Block& compare = blocks[0];
    EXPECT_EQ(compare.state, BlockState::partial);
    EXPECT_EQ(compare.reason, BlockReason::observational_context);
    // Laps are kept oldest first, so the target is laps[3] and the reference is laps[2], the one
    // before it. The digests are listed in that order, target first.
    EXPECT_EQ(compare.input_digests,
              (std::vector<std::string>{laps[3]->provenance_digest, laps[2]->provenance_digest}));
    EXPECT_EQ(compare.comparability, Comparability::same_source_context);
    // The replay's identity has no variant text.
    EXPECT_EQ(compare.compatibility_limitations, std::vector{CompatibilityLimitation::identity_unknown});
    const auto& comparison = std::get<ComparisonData>(compare.data);
    // The replayed laps take equally long, so the difference is a real 0.0. It is marked derived
    // because it is computed from two laps.
    EXPECT_EQ(comparison.delta_seconds, MeasuredValue::derived(0.0, Unit::seconds));
    // No sample of a lap sits at fraction 1.0.
    ASSERT_TRUE(comparison.segment_delta_seconds);
    // The field is present but holds an unavailable value: without samples on both sides of the
    // segment's end there is nothing to interpolate, and the reason is passed on in place of a
    // number.
    EXPECT_EQ(*comparison.segment_delta_seconds,
              MeasuredValue::unavailable(EvalReason::distance_not_bracketed, Unit::seconds));

    const Block& trace = blocks[1];
    EXPECT_EQ(trace.state, BlockState::partial);
    EXPECT_EQ(trace.reason, BlockReason::observational_context);
    const auto& samples = std::get<TraceData>(trace.data);
    EXPECT_EQ(samples.target.size(), 20u);
    ASSERT_TRUE(samples.reference);
    EXPECT_EQ(samples.target[5].speed_kmh.unit, Unit::kilometres_per_hour);

    EXPECT_EQ(blocks[2].state, BlockState::unsupported);
    EXPECT_EQ(blocks[2].reason, BlockReason::semantic_map_unsupported);
    // The replay's tracker keeps no validity of the simulator's.
    EXPECT_EQ(blocks[3].state, BlockState::empty);
    EXPECT_EQ(blocks[3].reason, BlockReason::official_validity_unknown);
    // All four laps are counted as unknown, so a reader can tell missing validity from missing
    // laps.
    EXPECT_EQ(std::get<PopulationData>(blocks[3].data).official_unknown, 4u);

    const core::Json written = block_json(compare);
    // Keys are collected in iteration order, so the comparison pins their order as well as their
    // presence.
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "blockType", "state", "reason", "readModelRevision",
                                              "refs", "inputDigests", "evidence", "algorithm", "policy", "compatibilityPolicy",
                                              "comparability", "compatibilityLimitations", "data"}));
    EXPECT_EQ(written["evidence"][0]["reference"]["kind"], "live");
    EXPECT_EQ(written["evidence"][0]["reference"]["lapOrdinal"], 4);
    EXPECT_EQ(written["refs"][0], written["evidence"][0]["reference"]);
    EXPECT_EQ(written["evidence"][0]["nativeContinuity"], "known");
    EXPECT_EQ(written["evidence"][0]["coherence"], "guardVerified");
    // The revision is the 9 given to compute_live_blocks, carried through unchanged.
    EXPECT_EQ(written["readModelRevision"], 9);
    // A second evaluation of the same input must write the same text, so nothing in the block may
    // depend on the time or on the run.
    EXPECT_EQ(core::write_json(written), core::write_json(block_json(compute_live_blocks(laps, kReplayEpoch, 9)[0])));
}

TEST(LiveBlocks, PopulationCountsEligibleLapsOnce) {
    const auto laps = four_replayed_laps();
    const auto a = officially_valid(laps[1], 'a', 90.0);
    const auto b = officially_valid(laps[2], 'b', 92.0);
    const auto c = officially_valid(laps[3], 'c', 94.0);

    // Two eligible laps (one of them offered twice).
    const std::vector<SharedRetainedWindow> two{a, b, a};
    const Block consistency = evaluate_block(population_request(kBlockConsistency, two));
    // Two different laps are too few for a consistency block, while the stint summary below still
    // reports on the same two.
    EXPECT_EQ(consistency.state, BlockState::empty);
    EXPECT_EQ(consistency.reason, BlockReason::insufficient_observations);
    // Lap a was offered twice but leaves a single digest.
    EXPECT_EQ(consistency.input_digests.size(), 2u);
    const Block summary = evaluate_block(population_request(kBlockStintSummary, two));
    EXPECT_EQ(summary.state, BlockState::partial);
    EXPECT_EQ(summary.reason, BlockReason::stint_boundary_unknown);
    const auto& stint = std::get<PopulationData>(summary.data);
    EXPECT_EQ(stint.population_count, 2u);
    EXPECT_EQ(stint.best_seconds, MeasuredValue::derived(90.0, Unit::seconds));
    // (90 + 92) / 2 = 91. Had the repeated lap counted twice, the mean would be about 90.67.
    EXPECT_EQ(stint.mean_seconds, MeasuredValue::derived(91.0, Unit::seconds));
    EXPECT_EQ(stint.standard_deviation_seconds,
              MeasuredValue::unavailable(EvalReason::insufficient_observations, Unit::seconds));

    const Block three = evaluate_block(population_request(kBlockConsistency, {a, b, c}));
    EXPECT_EQ(three.state, BlockState::partial);
    EXPECT_EQ(three.reason, BlockReason::observational_context);
    // The mean is 92 and the squared deviations are 4, 0 and 4. Divided by n - 1 = 2 they give 4,
    // whose root is 2.0; dividing by n = 3 would give about 1.63.
    EXPECT_EQ(std::get<PopulationData>(three.data).standard_deviation_seconds,
              MeasuredValue::derived(2.0, Unit::seconds));
}

TEST(LiveBlocks, PitVisitsUnknownPitFactsAndBadDurationsAreNotEligible) {
    const auto laps = four_replayed_laps();
    // This lap would be eligible as it stands, so each case below shows that its one edit is
    // enough to exclude it.
    const auto base = officially_valid(laps[1], 'a', 90.0);
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas in the table capture nothing.
        void (*edit)(RetainedWindow&);
    };
    const Case cases[] = {
        {"pit visit", [](RetainedWindow& w) { w.pit.visited = true; }},
        {"pit unknown", [](RetainedWindow& w) { w.pit = live::PitObservation{}; }},
        {"invalid", [](RetainedWindow& w) { w.official_validity = live::Validity::invalid; }},
        {"nan duration",
         [](RetainedWindow& w) { w.lap_duration.value = std::numeric_limits<double>::quiet_NaN(); }},
        {"infinite duration",
         [](RetainedWindow& w) { w.lap_duration.value = std::numeric_limits<double>::infinity(); }},
        {"limited", [](RetainedWindow& w) { w.completeness.limitations.push_back(Limitation::clock_regressed); }},
    };
    for (const Case& c : cases) {
        const auto window = edited_window(base, c.edit, 'b');
        const Block block = evaluate_block(population_request(kBlockStintSummary, {window}));
        EXPECT_EQ(block.state, BlockState::empty) << c.name;
        // An empty state could also mean too few laps; the zero count shows that the lap itself
        // was turned away.
        EXPECT_EQ(std::get<PopulationData>(block.data).eligible_observations, 0u) << c.name;
    }
}

TEST(LiveBlocks, UnboundForeignAndTooManyWindows) {
    const auto laps = four_replayed_laps();
    // The latest lap retained without its official record.
    auto unbound = laps;
    unbound.back() = edited_window(laps.back(), [](RetainedWindow& w) { w.official.reset(); });
    // Only the latest lap has lost its official record, yet all four blocks go empty and carry no
    // data: they do not fall back to the older laps.
    for (const Block& block : compute_live_blocks(unbound, kReplayEpoch, 3)) {
        EXPECT_EQ(block.state, BlockState::empty);
        EXPECT_EQ(block.reason, BlockReason::native_evidence_unbound);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(block.data));
    }
    // Nine windows, or none of the asked epoch.
    std::vector<SharedRetainedWindow> nine(9, laps.back());
    for (const auto& windows : {nine, laps}) {
        // The nine windows are asked for under their own epoch, so their number is what fails. The
        // four laps are asked for under an epoch whose second number is 2, to which none of them
        // belongs.
        const ObservationEpoch epoch = windows.size() == 9 ? kReplayEpoch : ObservationEpoch{1, 2, 0};
        for (const Block& block : compute_live_blocks(windows, epoch, 3)) {
            EXPECT_EQ(block.state, BlockState::empty);
            EXPECT_EQ(block.reason, BlockReason::insufficient_observations);
        }
    }
    // A bad digest, a published serial of 0 and a foreign generation unbind a view.
    EXPECT_FALSE(snapshot_retained_window(edited_window(laps[2], [](RetainedWindow& w) {
        w.provenance_digest = std::string(64, 'A');
    })));
    EXPECT_FALSE(snapshot_retained_window(edited_window(laps[2], [](RetainedWindow& w) {
        w.official->publication_serial = 0;
    })));
    EXPECT_FALSE(snapshot_retained_window(edited_window(laps[2], [](RetainedWindow& w) {
        // The replay runs in generation 1, so a record from generation 5 cannot vouch for this
        // window.
        w.official->record.generation = 5;
    })));
}

TEST(LiveBlocks, UnsupportedKindsAndContextMismatch) {
    const auto laps = four_replayed_laps();
    for (std::uint8_t kind = kBlockSetupDiff; kind <= kBlockCoachingCorners; ++kind) {
        BlockRequest request;
        // The request carries a kind and no views, so the answer rests on the kind alone. The loop
        // relies on these kinds having consecutive values.
        request.kind = kind;
        const Block block = evaluate_block(request);
        EXPECT_EQ(block.state, BlockState::unsupported);
        EXPECT_EQ(block.reason, BlockReason::source_resolver_unsupported);
    }
    BlockRequest request;
    request.kind = kBlockLapCompare;
    request.latest = snapshot_retained_window(laps[3]);
    request.previous = snapshot_retained_window(edited_window(laps[2], [](RetainedWindow& w) {
        // Both laps are usable alone but come from different source instances, which makes the
        // pair incompatible rather than empty.
        w.header.source_instance = 99;
    }));
    Block block = evaluate_block(request);
    EXPECT_EQ(block.state, BlockState::incompatible);
    EXPECT_EQ(block.reason, BlockReason::source_context_mismatch);

    // The latest lap stays in the request, so the missing reference is the only thing left to
    // report.
    request.previous.reset();
    block = evaluate_block(request);
    EXPECT_EQ(block.state, BlockState::empty);
    EXPECT_EQ(block.reason, BlockReason::reference_missing);
    EXPECT_EQ(map_evaluation_reason(EvalReason::clock_regressed),
              (BlockVerdict{BlockState::empty, BlockReason::insufficient_observations}));
}

}  // namespace
}  // namespace zv::kernel
