// Native metrics over replayed laps: the bounds and proof digest of a lap,
// the contract identifiers a window must carry, and how breaks, repeats and
// a full queue are handled.

#include "kernel/native/native_metrics.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/scoring/window_checks.hpp"
#include "core/hash.hpp"
#include "kernel_replay_fixture.hpp"

namespace zv::kernel {
namespace {

using testing::edited_window;
using testing::replay_frames;
using testing::replay_kernel;
using testing::replay_retained;

TEST(NativeMetrics, AWholeLapGetsItsBoundsAndProof) {
    KernelState state = replay_kernel();
    test::FrameReplay replay;
    replay_frames(state, replay, 61);
    const auto laps = replay_retained(state);
    ASSERT_EQ(laps.size(), 3u);
    EXPECT_FALSE(find_lap_metrics(state.native_metrics.queue, *laps[0]));  // joined mid-lap
    const auto metrics = find_lap_metrics(state.native_metrics.queue, *laps[1]);
    ASSERT_TRUE(metrics);
    EXPECT_NEAR(metrics->lower, 19.0 / 60.0, 1e-9);
    EXPECT_NEAR(metrics->observed, 20.0 / 60.0, 1e-9);
    EXPECT_NEAR(metrics->upper, 21.0 / 60.0, 1e-9);
    EXPECT_TRUE(core::is_lower_hex_sha256(metrics->proof_digest));
    EXPECT_EQ(metrics->proof_digest,
              clock_bracket_proof_digest(kNativeMetricsContract, kSpatialObservationContract, laps[1]->provenance_digest,
                                         metrics->record.start_lower, metrics->record.start.session_time,
                                         metrics->record.end.session_time, metrics->record.end_upper));
    const auto spatial = spatial_observation_of(*metrics, *laps[1]);
    ASSERT_TRUE(spatial);
    EXPECT_EQ(spatial->proof_digest, metrics->proof_digest);
    // The metrics of one lap are no spatial observation of another.
    EXPECT_FALSE(spatial_observation_of(*metrics, *laps[2]));

    // Another contract version never matches.
    const auto other = edited_window(laps[1], [](RetainedWindow& w) { w.metrics_contract = "divuved-native-metrics-v2"; });
    EXPECT_FALSE(find_lap_metrics(state.native_metrics.queue, *other));
}

TEST(NativeMetrics, TheProofDigestFollowsEveryBound) {
    // A start crossing between 50.000 s and 50.016 s and an end crossing
    // between 141.200 s and 141.216 s bound the lap to 91.184 .. 91.216 s.
    const std::string digest(64, 'a');
    const std::string proof =
        clock_bracket_proof_digest(kNativeMetricsContract, kSpatialObservationContract, digest, 50.0, 50.016, 141.2, 141.216);
    EXPECT_EQ(proof, clock_bracket_proof_digest(kNativeMetricsContract, kSpatialObservationContract, digest, 50.0,
                                                50.016, 141.2, 141.216));
    EXPECT_NE(proof, clock_bracket_proof_digest(kNativeMetricsContract, kSpatialObservationContract, digest, 50.0,
                                                50.016, 141.2, 141.217));
    EXPECT_NE(proof, clock_bracket_proof_digest(kNativeMetricsContract, kSpatialObservationContract,
                                                std::string(64, 'b'), 50.0, 50.016, 141.2, 141.216));
}

TEST(NativeMetrics, BreaksRepeatsAndAFullQueue) {
    // A repeated frame is ignored: nothing stored, nothing attached.
    KernelState state = replay_kernel();
    test::FrameReplay replay;
    replay_frames(state, replay, 25);
    const std::uint64_t before = state.native_metrics.previous->acquisition_us;
    step_analysis_kernel(state, replay.repeat());
    EXPECT_EQ(state.native_metrics.previous->acquisition_us, before);

    // Bad frames start the tracker over.
    struct Case {
        const char* name;
        test::FrameReplay::Edit edit;
    };
    const Case cases[] = {
        {"coherence unknown", [](live::LiveFrame& f) { f.coherence = live::GuardState::unknown; }},
        {"infinite clock", [](live::LiveFrame& f) { f.frame_clock = std::numeric_limits<double>::infinity(); }},
        {"negative clock", [](live::LiveFrame& f) { f.frame_clock = -5.0; }},
        {"clock standing still", [](live::LiveFrame& f) { f.frame_clock -= 1.0 / 60.0; }},
        {"tick skipped", [](live::LiveFrame& f) { f.tick += 1; }},
    };
    for (const Case& c : cases) {
        KernelState spoiled = replay_kernel();
        test::FrameReplay frames;
        replay_frames(spoiled, frames, 41);
        ASSERT_EQ(spoiled.native_metrics.queue.size(), 1u) << c.name;
        step_analysis_kernel(spoiled, frames.next(c.edit));
        EXPECT_EQ(spoiled.native_metrics.queue.size(), 0u) << c.name;
        EXPECT_FALSE(spoiled.native_metrics.pending) << c.name;
    }

    // Ten laps without a change of the official key: the oldest records go first.
    KernelState held = replay_kernel();
    test::FrameReplay waiting;
    replay_frames(held, waiting, 21);
    waiting.hold_official_time(true);
    replay_frames(held, waiting, 200);
    EXPECT_EQ(held.native_metrics.queue.size(), kNativeMetricsCapacity);
    EXPECT_EQ(held.native_metrics.queue.at(0)->lap_number, 4u);
    EXPECT_EQ(held.native_metrics.queue.last()->lap_number, 11u);
    held.native_metrics.queue.for_each([](const NativeMetricsRecord& r) { EXPECT_FALSE(r.window); });
    // The released time attaches the newest lap's window.
    waiting.hold_official_time(false);
    replay_frames(held, waiting, 1);
    EXPECT_TRUE(held.native_metrics.queue.last()->window);
}

}  // namespace
}  // namespace zv::kernel
