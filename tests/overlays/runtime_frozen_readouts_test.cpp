// The frame step's frozen-reference readouts over a replayed race through the
// real kernel: a lap the driver froze, as the live objective commands store
// it, against the laps driven after it; a frame that is not fresh; and an
// account or live context that moves on from the reference.

#include "readout/frame/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "frozen_objective_fixture.hpp"
#include "kernel_replay_fixture.hpp"
#include "overlays/delivery/widget_inputs.hpp"
#include "support/overlay_field_replay.hpp"

namespace zv::overlays {
namespace runtime_frozen_readouts_test {

using test_support::FieldReplay;

constexpr int kFramesPerLap = 250;

struct FrozenReference : ::testing::Test {
    FieldReplay field{core::SimulatorKind::iracing};
    readout::OverlayRuntimeCache cache;
    std::atomic<std::uint64_t> account{3};
    readout::StrategyHostState strategy{std::make_shared<kernel::ObjectiveHost>([this] { return account.load(); }),
                               std::make_shared<kernel::AnalysisHostState>()};

    // Laps of one fully named car and track, which a frozen lap of the same
    // session compares with exactly.
    void drive_laps(int laps) {
        for (int i = 0; i < laps * kFramesPerLap; ++i) {
            field.advance([](live::LiveFrame& frame) {
                live::SessionIdentityDto identity = *frame.identity;
                identity.variant = live::IdentityPart::known("iracing:variant:1");
                frame.identity = identity;
            });
        }
    }

    std::vector<kernel::SharedRetainedWindow> kept_laps() {
        const std::scoped_lock lock(field.kernel().mutex());
        return kernel::testing::replay_retained(field.kernel().state());
    }

    // The newest kept lap frozen; the replay's first lap began mid-lap, so it
    // is not the newest after two laps.
    void freeze_newest() {
        const auto laps = kept_laps();
        ASSERT_GE(laps.size(), 2u);
        ASSERT_EQ(laps.back()->completeness.state, kernel::Completeness::complete);
        auto store = strategy.objectives->store().lock();
        store->revision = 1;
        store->objective = readout::testing::frozen_objective(laps.back(), account.load(), *field.status());
    }

    readout::WidgetRuntimeFrame step(const readout::OverlayLiveSources& sources) {
        return readout::overlay_runtime_frame_step(sources, field.scenes(), nullptr, cache, &strategy);
    }
    readout::WidgetRuntimeFrame step() { return step(field.sources()); }

    // The sources with the published status's telemetry lease aged to `age_ms`.
    readout::OverlayLiveSources aged_sources(std::uint64_t age_ms) {
        readout::OverlayLiveSources sources = field.sources();
        sources.published_status = [this, age_ms]() -> live::SharedStatus {
            live::LiveStatusDto status = *field.status();
            status.freshness->telemetry.age_ms = age_ms;
            return std::make_shared<const live::LiveStatusDto>(std::move(status));
        };
        return sources;
    }

    std::uint64_t store_revision() { return strategy.objectives->store().lock()->revision; }
};

readout::Widget placed(readout::WidgetKind kind) {
    readout::Widget w;
    w.kind = kind;
    w.enabled = true;
    return w;
}

readout::WidgetAvailability lap_objective_entry(readout::CommittedFrame committed) {
    const BridgeState state = make_bridge_state(std::move(committed), nullptr);
    return widget_input_entry(placed(readout::WidgetKind::LapObjective), state).availability;
}

TEST_F(FrozenReference, LapsDrivenAfterItGiveTheSegmentDeltaAndTheObjectiveEvidence) {
    drive_laps(3);
    freeze_newest();
    drive_laps(3);
    const readout::WidgetRuntimeFrame frame = step();
    ASSERT_TRUE(frame);

    // The same laps at the same speed: no time lost over the stretch.
    ASSERT_TRUE(frame->segment_delta) << readout::semantic_map_state_text(frame->segment_delta.error());
    EXPECT_FALSE(frame->segment_delta->partial);
    EXPECT_TRUE(frame->segment_delta->criterion_eligible);
    EXPECT_NEAR(frame->segment_delta->delta.value, 0.0, 0.05);
    EXPECT_DOUBLE_EQ(frame->segment_delta->start_fraction, 0.2);
    EXPECT_EQ(frame->segment_delta->native_reason, kernel::ObjectiveReason::none);

    ASSERT_TRUE(frame->objective);
    EXPECT_EQ(frame->objective->objective_revision, 1u);
    EXPECT_GE(frame->objective->eligible_observations, 2u);
    EXPECT_EQ(frame->objective->state, kernel::ObjectiveEvidenceState::criterion_met_observation);
    ASSERT_TRUE(frame->objective->last_eligible_delta_s);
    EXPECT_NEAR(*frame->objective->last_eligible_delta_s, 0.0, 0.05);
    EXPECT_EQ(store_revision(), 1u) << "a reference of the frame's scope is kept";

    const readout::WidgetAvailability entry = lap_objective_entry(*frame);
    ASSERT_TRUE(std::holds_alternative<readout::ObjectiveEvidence>(entry));
    EXPECT_EQ(std::get<readout::ObjectiveEvidence>(entry).eligible_observations, frame->objective->eligible_observations);
}

// A frame whose lease is past its budget is not compared at all; one at its
// budget still is, but its delta is too old to show.
TEST_F(FrozenReference, AFrameThatIsNotFreshComparesNothing) {
    drive_laps(3);
    freeze_newest();
    drive_laps(2);
    const std::uint64_t budget = field.status()->freshness->telemetry.budget_ms;

    const readout::WidgetRuntimeFrame stale = step(aged_sources(budget + 1));
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->segment_delta.error(), readout::SemanticMapState::scope_changed);
    EXPECT_FALSE(stale->objective);
    EXPECT_EQ(stale->pit_stint.error(), readout::PitStintUnavailable::scope_changed);
    EXPECT_FALSE(strategy.frozen_delta.lock()->has_value()) << "nothing was compared";
    EXPECT_TRUE(std::holds_alternative<readout::NativeUnavailableReason>(lap_objective_entry(*stale)));

    const readout::WidgetRuntimeFrame at_budget = step(aged_sources(budget));
    ASSERT_TRUE(at_budget);
    EXPECT_EQ(at_budget->segment_delta.error(), readout::SemanticMapState::source_stale);
    EXPECT_FALSE(at_budget->objective);
    EXPECT_TRUE(strategy.frozen_delta.lock()->has_value());
}

TEST_F(FrozenReference, AnotherAccountDropsTheReferenceAsTheObjectiveCommandsDo) {
    drive_laps(3);
    freeze_newest();
    drive_laps(2);
    ASSERT_TRUE(step()->objective);

    account = 4;
    const readout::WidgetRuntimeFrame frame = step();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->segment_delta.error(), readout::SemanticMapState::no_selected_reference);
    EXPECT_FALSE(frame->objective);
    EXPECT_EQ(std::get<readout::NativeUnavailableReason>(lap_objective_entry(*frame)),
              readout::NativeUnavailableReason::objective_not_provided);
    EXPECT_FALSE(strategy.objectives->store().lock()->objective);
    EXPECT_EQ(store_revision(), 2u);
    EXPECT_EQ(strategy.analysis->revision.load(), 1u) << "the live reads see the store change";

    // Once dropped it stays dropped: the next frame changes nothing more.
    ASSERT_TRUE(step());
    EXPECT_EQ(store_revision(), 2u);
}

TEST_F(FrozenReference, AnotherLiveContextDropsTheReferenceToo) {
    drive_laps(3);
    freeze_newest();
    drive_laps(2);
    {
        auto store = strategy.objectives->store().lock();
        store->objective->context.context_revision += 1;
    }
    const readout::WidgetRuntimeFrame frame = step();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->segment_delta.error(), readout::SemanticMapState::no_selected_reference);
    EXPECT_FALSE(strategy.objectives->store().lock()->objective);
    EXPECT_EQ(store_revision(), 2u);
}

TEST_F(FrozenReference, AnAccountThatChangesDuringTheStepLeavesTheFrameUnavailable) {
    drive_laps(1);
    std::atomic<std::uint64_t> reads{0};
    strategy.objectives = std::make_shared<kernel::ObjectiveHost>([&reads] { return ++reads; });
    EXPECT_FALSE(step());
}

}  // namespace runtime_frozen_readouts_test
}  // namespace zv::overlays
