// The kernel's rig diagnostics: which Le Mans Ultimate combo a frame names,
// logged once per combo and looked at again only on a change or every few
// seconds; and where the frames stand against their source, written whenever
// that standing, the stamp or the running programme changes.

#include "kernel/kernel_step.hpp"
#include "kernel/rig_resource_log.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/frame_replay.hpp"
#include "support/log_capture.hpp"

namespace zv::kernel {
namespace {

using namespace std::chrono_literals;

struct RigResourceRig {
    explicit RigResourceRig(core::SimulatorKind simulator = core::SimulatorKind::lmu)
        : replay(test::FrameReplaySettings{.simulator = simulator}) {
        state.clock = clock;
    }

    void frame(const test::FrameReplay::Edit& edit = {}) { step_analysis_kernel(state, replay.next(edit)); }
    void frame_with_car(const std::string& car) {
        frame([&](live::LiveFrame& f) { f.identity->car = live::IdentityPart::known("lmu:car:" + car); });
    }
    std::vector<RigResourceEntry> entries() const { return state.rig_resource_log->entries(); }

    KernelState state = std::move(*KernelState::build());
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    test::FrameReplay replay;
};

TEST(KernelRigResource, AnLmuComboIsLoggedOnceAndRefreshedAfterFourWholeSeconds) {
    RigResourceRig rig;
    const core::MonotonicTime start = rig.clock->monotonic_now();
    rig.frame();
    auto entries = rig.entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].combo, (LmuCombo{"12", "34", "56"}));
    EXPECT_EQ(entries[0].record.boundary, core::RigBoundary::divuved);
    EXPECT_EQ(entries[0].record.reason, core::RigReason::simulator_resource);
    EXPECT_EQ(entries[0].record.sim, "lmu");
    EXPECT_EQ(entries[0].first_at, start);

    // Still within four whole seconds: not looked at again.
    rig.clock->advance(4900ms);
    rig.frame();
    entries = rig.entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].last_at, start);

    rig.clock->advance(200ms);
    rig.frame();
    entries = rig.entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].first_at, start);
    EXPECT_EQ(entries[0].last_at, start + 5100ms);
}

TEST(KernelRigResource, AChangedIdentityOrTextIsLookedAtAtOnce) {
    RigResourceRig rig;
    rig.frame();
    rig.frame_with_car("77");
    rig.clock->advance(1s);
    rig.frame([](live::LiveFrame& f) {
        f.identity->car = live::IdentityPart::known("lmu:car:77");
        f.track_name = "Renamed";
    });
    const auto entries = rig.entries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[1].combo.car_id, "77");
    // The text change looked again within the four seconds and refreshed the equal entry.
    EXPECT_EQ(entries[1].last_at, entries[1].first_at + 1s);
}

TEST(KernelRigResource, NothingIsLoggedWithoutAValidLmuCombo) {
    RigResourceRig iracing(core::SimulatorKind::iracing);
    iracing.frame();
    EXPECT_TRUE(iracing.entries().empty());

    const test::FrameReplay::Edit bad_identities[] = {
        [](live::LiveFrame& f) { f.identity->layout = live::IdentityPart::unknown(live::IdentityUnknownReason::not_published); },
        [](live::LiveFrame& f) { f.identity->track = live::IdentityPart::known("lmu:track:a#b"); },
        [](live::LiveFrame& f) { f.identity->car = live::IdentityPart::known("lmu:car:"); },
        [](live::LiveFrame& f) { f.identity.reset(); },
    };
    for (const auto& edit : bad_identities) {
        RigResourceRig rig;
        rig.frame(edit);
        EXPECT_TRUE(rig.entries().empty());
    }
}

TEST(KernelRigResource, AFullLogDropsItsOldestEntry) {
    RigResourceRig rig;
    for (int car = 0; car <= static_cast<int>(kRigResourceLogCapacity); ++car) rig.frame_with_car(std::to_string(car));
    const auto entries = rig.entries();
    ASSERT_EQ(entries.size(), kRigResourceLogCapacity);
    EXPECT_EQ(entries.front().combo.car_id, "1");
    EXPECT_EQ(entries.back().combo.car_id, std::to_string(kRigResourceLogCapacity));
}

// The generations are the tests' own, so that no other test's record in the
// process-wide repeat guard hides one of these.
struct BoundaryRig {
    explicit BoundaryRig(std::uint64_t generation) : replay(test::FrameReplaySettings{.generation = generation}) {
        state.clock = clock;
    }

    core::RigReason step(const KernelInput& input) {
        step_analysis_kernel(state, input);
        return state.source_boundary->reason;
    }
    core::RigReason frame(const test::FrameReplay::Edit& edit = {}) { return step(replay.next(edit)); }

    KernelState state = std::move(*KernelState::build());
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    test::FrameReplay replay;
};

void with_interval_class(live::LiveFrame& frame, std::uint8_t interval_class, double missed_s, double span_s) {
    frame.native_timing.emplace();
    frame.native_timing->interval_class = interval_class;
    frame.native_timing->interval_measures = {missed_s, span_s, 0.0};
}

TEST(KernelSourceBoundary, EachMessageNamesWhereItsFramesStand) {
    using core::RigReason;
    BoundaryRig rig(91'001);
    EXPECT_EQ(rig.frame(), RigReason::reset);  // the first frame starts a new run
    EXPECT_EQ(rig.frame(), RigReason::observed);
    rig.replay.drop_before_next(2);
    EXPECT_EQ(rig.frame(), RigReason::frame_port_gap);
    EXPECT_EQ(rig.frame([](live::LiveFrame& f) { with_interval_class(f, 5, 0.0, 0.0); }), RigReason::interval_gap);
    EXPECT_EQ(rig.frame([](live::LiveFrame& f) { with_interval_class(f, 4, 0.2, 0.5); }), RigReason::interval_gap);
    // Class 4 with less than half a second of span is no gap.
    EXPECT_EQ(rig.frame([](live::LiveFrame& f) { with_interval_class(f, 4, 0.2, 0.49); }), RigReason::observed);
    EXPECT_EQ(rig.frame([](live::LiveFrame& f) { f.continuity_unknown = true; }), RigReason::continuity_unknown);
    EXPECT_EQ(rig.frame([](live::LiveFrame& f) {
        f.source = std::make_shared<live::FrameSource>(live::FrameSource{core::SimulatorKind::lmu, {}, {}});
    }),
              RigReason::source_mismatch);
    EXPECT_EQ(rig.step(rig.replay.lose_source()), RigReason::reset);
    EXPECT_EQ(rig.state.source_boundary->epoch, (ObservationEpoch{91'001, 2, 0}));

    test::FrameReplay older(test::FrameReplaySettings{.generation = 91'000});
    older.next();  // past the frame that would start a new run
    EXPECT_EQ(rig.step(older.next()), RigReason::obsolete);
}

TEST(KernelSourceBoundary, OnlyAChangedStandingStampOrProgrammeIsWritten) {
    test::LogCapture log;
    BoundaryRig rig(91'002);
    for (int i = 0; i < 5; ++i) rig.frame();
    EXPECT_EQ(log.count("reason=reset"), 1u);
    EXPECT_EQ(log.count("reason=observed"), 1u);
    EXPECT_TRUE(log.contains("generation=91002"));
    EXPECT_TRUE(log.contains("context_revision=1"));

    // A programme that starts is named; the same standing is written again with it.
    rig.state.programme = ProgrammeRunState{.activation_id = "boundary-activation", .plan = {}, .stint_objective_kinds = {}, .closed_runs = {}};
    rig.frame();
    EXPECT_EQ(log.count("reason=observed"), 2u);
    EXPECT_EQ(rig.state.source_boundary->activation, "boundary-activation");
    EXPECT_TRUE(log.contains("activation:" + core::rig_digest("activation", "boundary-activation")));
    rig.frame();
    EXPECT_EQ(log.count("reason=observed"), 2u);

    // A new stamp with the same standing is written too.
    rig.step(rig.replay.lose_source());
    rig.frame();
    EXPECT_EQ(log.count("reason=reset"), 2u);
    EXPECT_EQ(log.count("reason=observed"), 3u);
}

}  // namespace
}  // namespace zv::kernel
