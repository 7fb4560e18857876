// The pit controls read back from hand-built iRacing frames: the channels
// with their ranges, the pit service flags, and what no other source gives.

#include "readout/pit_controls.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "frame_result_fixtures.hpp"
#include "live/iracing/channels.hpp"
#include "live/iracing/decode.hpp"

namespace zv::readout {
namespace pit_controls_test {

namespace ir = live::iracing;
using live::ChannelCheck;

// A frame and status that pass every condition, so each test can break one thing and know what
// caused the result. Tests edit detail, which reaches the frame only through observe().
struct Controls {
    live::LiveStatusDto status = frame_fixtures::active_status();
    live::LiveFrame frame = live::new_iracing_frame();
    ir::FrameDetail detail;

    Controls() {
        frame.source = std::make_shared<live::FrameSource>();
        frame.coherence = live::GuardState::guard_verified;
        frame.session_unique_id = 901;
        // The session number has to agree with the one in the status; the case with another
        // session's frame changes just this field to 3.
        frame.session_num = 2;
        detail.core.checks[ir::scalar_index("RPM")] = ChannelCheck::valid_f32(7200.0f);
        detail.core.checks[ir::scalar_index("dcBrakeBias")] = ChannelCheck::valid_f32(54.5f);
        detail.core.checks[ir::scalar_index("dcABS")] = ChannelCheck::valid_f32(3.0f);
        detail.core.checks[ir::scalar_index("dcTractionControl")] = ChannelCheck::valid_f32(4.0f);
        detail.core.checks[ir::scalar_index("dcFuelMixture")] = ChannelCheck::valid_f32(1.0f);
        detail.core.checks[ir::scalar_index("PitSvFuel")] = ChannelCheck::valid_f32(42.5f);
        // Bits 0, 1 and 4 are set. They return as the services true, true, false, false, true,
        // false, and bit 4 is also what makes fuel_fill_requested 1.
        detail.session_clock.pit_service_flags = ChannelCheck::valid_u32(0b010011);
        detail.session_clock.pit_service_status = ChannelCheck::valid_i32(1);
    }
    PitControlObservation observe() {
        // Attaches a new copy each time, so changes made to detail since the last call are seen.
        live::iracing::attach_detail(frame, std::make_shared<ir::FrameDetail>(detail));
        return observe_pit_controls(status, &frame, 5);
    }
};

TEST(PitControls, TheChannelsAndServiceFlagsOfALiveIracingFrame) {
    Controls c;
    const PitControlObservation seen = c.observe();
    EXPECT_EQ(seen.frame_class, kControlsFresh);
    ASSERT_TRUE(seen.freshness);
    EXPECT_TRUE(seen.freshness->known_unflagged);
    // Stops here if there are no channels, because the next line dereferences them.
    ASSERT_TRUE(seen.channels);
    const PitControlChannels& ch = *seen.channels;
    EXPECT_EQ(ch[0], (MeasuredControl{"rpm", 7200.0, true}));
    EXPECT_EQ(ch[1], (MeasuredControl{"setting", 54.5, true}));
    // A control the car does not publish keeps its place in the array and is marked invalid, so
    // the indexes of the others do not shift.
    EXPECT_FALSE(ch[4].valid) << "the second traction control is not published by this car";
    EXPECT_EQ(ch[6], (MeasuredControl{"L", 42.5, true}));
    EXPECT_EQ(seen.service_flags, 0b010011);
    EXPECT_EQ(seen.services, (std::array<bool, 6>{true, true, false, false, true, false}));
    // All set bits fall within the six known services, so nothing is left over to report.
    EXPECT_FALSE(seen.higher_service_bits);
    EXPECT_EQ(seen.fuel_fill_requested, 1);
    EXPECT_EQ(seen.service_status, 1);
    // The 5 passed by observe() is handed back unchanged.
    EXPECT_EQ(seen.value, 5U);

    struct Case {
        float rpm;
        float fuel;
        bool rpm_valid;
        bool fuel_valid;
    };
    // The bounds are inclusive: 30000 rpm is valid and 30000.5 is not. Negative zero compares
    // equal to zero and passes, while -0.1 litres fails.
    for (const Case k : {Case{30000.0f, -0.0f, true, true}, Case{30000.5f, -0.1f, false, false}}) {
        Controls r;
        r.detail.core.checks[ir::scalar_index("RPM")] = ChannelCheck::valid_f32(k.rpm);
        r.detail.core.checks[ir::scalar_index("PitSvFuel")] = ChannelCheck::valid_f32(k.fuel);
        // Copied out because the observation is a temporary. The channels are present even with
        // bad readings: a value out of range invalidates its own entry and not the whole set.
        const auto channels = *r.observe().channels;
        EXPECT_EQ(channels[0].valid, k.rpm_valid) << k.rpm;
        EXPECT_EQ(channels[6].valid, k.fuel_valid) << k.fuel;
    }

    Controls flagless;
    // Missing flags must give the absent markers and not 0, since 0 would read as no service
    // requested.
    flagless.detail.session_clock.pit_service_flags = ChannelCheck::invalid(live::ChannelIssue::not_published);
    flagless.detail.session_clock.pit_service_status = ChannelCheck::invalid(live::ChannelIssue::not_published);
    const PitControlObservation none = flagless.observe();
    EXPECT_EQ(none.service_flags, kServiceFlagsAbsent);
    EXPECT_EQ(none.fuel_fill_requested, kByteAbsent);
    EXPECT_EQ(none.service_status, kByteAbsent);
}

TEST(PitControls, NotAvailableUnlessLiveFreshAndTheStatusesOwnIracingFrame) {
    struct Case {
        const char* what;
        std::function<void(Controls&)> change;
        std::uint8_t frame_class;
    };
    // The first four cases spoil the status and change the frame class. The last two spoil only
    // the frame, so the class stays fresh and yet the channels are withheld: callers cannot take a
    // fresh class as proof that there are controls. An age of 500 ms already counts as stale.
    const Case cases[] = {
        {"telemetry past its budget", [](Controls& c) { c.status.freshness->telemetry.age_ms = 500; }, kControlsStale},
        {"telemetry lease ran out", [](Controls& c) { c.status.freshness->telemetry.expired = true; },
         kControlsUndetermined},
        {"no telemetry lease", [](Controls& c) { c.status.freshness->telemetry.state = live::LeaseState::no_lease; },
         kControlsUndetermined},
        {"the source went stale", [](Controls& c) { c.status.state.kind = live::LiveStateKind::stale; }, kControlsStale},
        {"another session's frame", [](Controls& c) { c.frame.session_num = 3; }, kControlsFresh},
        {"an incoherent read", [](Controls& c) { c.frame.coherence = live::GuardState::limited; }, kControlsFresh},
    };
    for (const Case& k : cases) {
        Controls c;
        k.change(c);
        const PitControlObservation seen = c.observe();
        EXPECT_EQ(seen.frame_class, k.frame_class) << k.what;
        EXPECT_FALSE(seen.channels) << k.what;
        EXPECT_EQ(seen.service_flags, kServiceFlagsAbsent) << k.what;
    }

    // Le Mans Ultimate publishes no pit controls to read back.
    Controls lmu;
    lmu.status = frame_fixtures::active_status(live::SimulatorKind::lmu);
    lmu.frame = live::new_lmu_frame();
    // Coherence is set so that the frame is not turned down for that reason and only the simulator
    // differs.
    lmu.frame.coherence = live::GuardState::guard_verified;
    const PitControlObservation seen = observe_pit_controls(lmu.status, &lmu.frame, 0);
    EXPECT_EQ(seen.frame_class, kControlsFresh);
    EXPECT_FALSE(seen.channels);
    EXPECT_EQ(seen.fuel_fill_requested, kByteAbsent);
}

}  // namespace pit_controls_test
}  // namespace zv::readout
