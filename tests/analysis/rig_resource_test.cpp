// The kernel's simulator-resource diagnostics: which Le Mans Ultimate combo a
// frame names, logged once per combo and looked at again only on a change or
// every few seconds.

#include "analysis/kernel_step.hpp"
#include "analysis/rig_resource_log.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/frame_replay.hpp"

namespace zv::analysis {
namespace {

using namespace std::chrono_literals;

// Runs the whole kernel step over replayed frames with a clock that moves only when a test
// advances it. Each frame passes through step_analysis_kernel, which decides by the frame's
// identity, its texts and the time since the last look whether to touch the log; the tests then
// read the entries. The clock must be in the kernel state before the first frame, since the
// entries take their times from it.
struct RigResourceRig {
    explicit RigResourceRig(core::SimulatorKind simulator = core::SimulatorKind::lmu)
        : replay(test::FrameReplaySettings{.simulator = simulator}) {
        state.clock = clock;
    }

    void frame(const test::FrameReplay::Edit& edit = {}) { step_analysis_kernel(state, replay.next(edit)); }
    void frame_with_car(const std::string& car) {
        frame([&](live::LiveFrame& f) { f.identity->car = live::IdentityPart::known("lmu:car:" + car); });
    }
    // Returns the entries as they are now; a test calls it again after further frames.
    std::vector<RigResourceEntry> entries() const { return state.rig_resource_log->entries(); }

    KernelState state = std::move(*KernelState::build());
    // Shared with the kernel state, so advancing it here moves the kernel's time as well.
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
    // A refresh moves only the last time; the entry keeps its first one.
    EXPECT_EQ(entries[0].first_at, start);
    EXPECT_EQ(entries[0].last_at, start + 5100ms);
}

TEST(KernelRigResource, AChangedIdentityOrTextIsLookedAtAtOnce) {
    RigResourceRig rig;
    rig.frame();
    rig.frame_with_car("77");
    rig.clock->advance(1s);
    // The car is set again so that the track name is the only change from the frame before.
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

    // In turn: a part that is unknown, an id containing '#', an id that is empty after its prefix,
    // and no identity at all. One bad part is enough to log nothing.
    const test::FrameReplay::Edit bad_identities[] = {
        [](live::LiveFrame& f) { f.identity->layout = live::IdentityPart::unknown(live::IdentityUnknownReason::not_published); },
        [](live::LiveFrame& f) { f.identity->track = live::IdentityPart::known("lmu:track:a#b"); },
        [](live::LiveFrame& f) { f.identity->car = live::IdentityPart::known("lmu:car:"); },
        [](live::LiveFrame& f) { f.identity.reset(); },
    };
    for (const auto& edit : bad_identities) {
        // A fresh kernel for each case, so no earlier frame can influence the result.
        RigResourceRig rig;
        rig.frame(edit);
        EXPECT_TRUE(rig.entries().empty());
    }
}

TEST(KernelRigResource, AFullLogDropsItsOldestEntry) {
    RigResourceRig rig;
    // One car more than the log holds, numbered from 0. Each is a changed identity and is logged
    // without moving the clock; the last one pushes out car 0, leaving car 1 in front.
    for (int car = 0; car <= static_cast<int>(kRigResourceLogCapacity); ++car) rig.frame_with_car(std::to_string(car));
    const auto entries = rig.entries();
    ASSERT_EQ(entries.size(), kRigResourceLogCapacity);
    EXPECT_EQ(entries.front().combo.car_id, "1");
    EXPECT_EQ(entries.back().combo.car_id, std::to_string(kRigResourceLogCapacity));
}

}  // namespace
}  // namespace zv::analysis
