// The driver's inputs of hand-built iRacing and Le Mans Ultimate frames as the
// kernel reads them and as the trailing samples carry them: published,
// not published and unusable readings, the brake pressure's second set, and
// the tap switches that choose what is collected.

#include "kernel/lap/driver_inputs.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kernel_replay_fixture.hpp"
#include "kernel/kernel_step.hpp"
#include "kernel/overlay_trace.hpp"
#include "live/iracing/decode.hpp"
#include "live/lmu/decode.hpp"
#include "support/frame_replay.hpp"

namespace zv::kernel {
namespace {

namespace ir = live::iracing;
using live::ChannelCheck;
using live::ChannelIssue;
using test::FrameReplay;
using TC = TrailingChannel;

// The reading expected of a channel that carries nothing. It differs from a valid zero: a released
// pedal is valid_reading(0.0F), an unpublished one is kNone.
constexpr TrailingReading kNone{};
TrailingReading valid_reading(float value) { return {ReadingStatus::valid, value}; }
// An invalid reading still has a value, and the tests compare it: a rejected pedal keeps its
// out-of-range number, while a failed pressure sum is expected as 0.
TrailingReading invalid_reading(float value) { return {ReadingStatus::invalid, value}; }

// An iRacing frame whose decoded channels `fill` sets; every other channel
// is not published, as on a session that lacks it.
FrameReplay::Edit iracing_inputs(const std::function<void(ir::CoreValues&)>& fill) {
    // Captures fill by copy, so the returned edit stays usable after the temporary lambda passed
    // in by the caller is gone.
    return [fill](live::LiveFrame& f) {
        // A new detail on each call, so nothing filled for one frame carries over into the next.
        auto detail = std::make_shared<ir::FrameDetail>();
        fill(detail->core);
        live::iracing::attach_detail(f, detail);
        // The frame's own pedals are the simulator's pedal channels.
        f.throttle_ratio = detail->core[ir::scalar_index("Throttle")];
        // Both pedals are overwritten even when fill left their channels alone. A case that wants
        // frame pedals without the channels must therefore set them after this edit has run.
        f.brake_ratio = detail->core[ir::scalar_index("Brake")];
    };
}

// Raw and filtered readings of the three pedals are six different numbers, so a swapped channel
// shows up as a wrong value. They are exact binary fractions, which lets the tests compare floats
// for equality.
void publish_every_iracing_input(ir::CoreValues& core) {
    auto& c = core.checks;
    c[ir::scalar_index("ThrottleRaw")] = ChannelCheck::valid_f32(0.25F);
    c[ir::scalar_index("Throttle")] = ChannelCheck::valid_f32(0.375F);
    c[ir::scalar_index("BrakeRaw")] = ChannelCheck::valid_f32(0.5F);
    c[ir::scalar_index("Brake")] = ChannelCheck::valid_f32(0.625F);
    c[ir::scalar_index("ClutchRaw")] = ChannelCheck::valid_f32(0.125F);
    c[ir::scalar_index("Clutch")] = ChannelCheck::valid_f32(0.75F);
    // The flag goes in as an unsigned 1 and is expected in the sample as the float 1.0.
    c[ir::scalar_index("BrakeABSactive")] = ChannelCheck::valid_u32(1);
    // The four line pressures add up to 100 + 200 + 300 + 400 = 1000, the brake pressure the
    // sample must carry.
    c[ir::scalar_index("LFbrakeLinePress")] = ChannelCheck::valid_f32(100.0F);
    c[ir::scalar_index("RFbrakeLinePress")] = ChannelCheck::valid_f32(200.0F);
    c[ir::scalar_index("LRbrakeLinePress")] = ChannelCheck::valid_f32(300.0F);
    c[ir::scalar_index("RRbrakeLinePress")] = ChannelCheck::valid_f32(400.0F);
    // Negative on purpose: force feedback is signed, and the sample must keep the sign.
    c[ir::scalar_index("SteeringWheelPctTorqueSign")] = ChannelCheck::valid_f32(-0.5F);
    c[ir::scalar_index("SteeringWheelAngleMax")] = ChannelCheck::valid_f32(7.5F);
}

// A Le Mans Ultimate frame whose player readings `fill` sets.
FrameReplay::Edit lmu_inputs(const std::function<void(live::lmu::LmuPlayerMeta&)>& fill) {
    // Same shape as iracing_inputs: fill is copied and the detail is built anew for each frame.
    return [fill](live::LiveFrame& f) {
        auto detail = std::make_shared<live::lmu::FrameDetail>();
        fill(detail->player);
        live::lmu::attach_detail(f, detail);
        // The frame's own pedals are the first readings.
        f.throttle_ratio = detail->player.throttle;
        // Here the frame's own pedals are the raw readings, 0.25 and 0.5 when everything is
        // published, while the filtered ones are 0.375 and 0.625. The value in the sample thus
        // tells which source the kernel took.
        f.brake_ratio = detail->player.brake;
    };
}

// Sets no ABS, force feedback or steering ratio reading, so those channels are expected empty and
// their capabilities off.
void publish_every_lmu_input(live::lmu::LmuPlayerMeta& p) {
    p.throttle = ChannelCheck::valid_f32(0.25F);
    p.throttle_second = ChannelCheck::valid_f32(0.375F);
    p.brake = ChannelCheck::valid_f32(0.5F);
    p.brake_second = ChannelCheck::valid_f32(0.625F);
    // The raw clutch comes first and the filtered one second; the unusable case below clears index
    // 1 to drop the filtered reading.
    p.clutch = {ChannelCheck::valid_f32(0.125F), ChannelCheck::valid_f32(0.75F)};
    // The wheels' brakes sum to 0.125 + 0.25 + 0.375 + 0.5 = 1.25, again exact in binary.
    const float wheel_brakes[4] = {0.125F, 0.25F, 0.375F, 0.5F};
    for (std::size_t w = 0; w < 4; ++w) p.wheels[w].brake = ChannelCheck::valid_f32(wheel_brakes[w]);
}

// Holds copies, so the results outlive the kernel state they were read from.
struct InputsRun {
    TrailingSample newest;
    DriverInputCapabilities capabilities;
};

// Plays three edited frames through the kernel step and returns the newest trailing sample
// together with the capabilities the kernel derived from the inputs.
InputsRun run_inputs(core::SimulatorKind simulator, const FrameReplay::Edit& edit, const TraceTapSwitches& switches) {
    KernelState state = *KernelState::build(64);
    // Set before the first frame is played, so that all three frames are collected under the
    // switches being tested.
    write_trace_tap_switches(*state.frame_analysis.overlay_trace, switches);
    FrameReplay replay(test::FrameReplaySettings{.simulator = simulator});
    testing::replay_frames(state, replay, 3, edit);
    const OverlayTraceCell& cell = *state.frame_analysis.overlay_trace;
    // The lock is declared after the state that owns the mutex, so it is released before that
    // state is destroyed. The returned sample is copied out while it is still held.
    const std::lock_guard lock(cell.mutex);
    return InputsRun{*cell.state.trailing.newest(), state.frame_analysis.input_capabilities};
}

TEST(DriverInputs, EachSimulatorsReadingsReachTheTrailingSampleAsPublished) {
    // Channels left out of a case's list are not checked, so a case names just the ones it is
    // about.
    struct Expected {
        TrailingChannel channel;
        TrailingReading reading;
    };
    struct Case {
        const char* name;
        core::SimulatorKind simulator;
        FrameReplay::Edit edit;
        DriverInputCapabilities capabilities;
        std::vector<Expected> expected;
    };
    // The full set for Le Mans Ultimate; the three flags not named here keep their defaults, and
    // iRacing adds them below.
    const DriverInputCapabilities every_pedal{.throttle_raw = true,
                                              .throttle_filtered = true,
                                              .brake_raw = true,
                                              .brake_filtered = true,
                                              .clutch_raw = true,
                                              .clutch_filtered = true,
                                              .brake_pressure = true};
    DriverInputCapabilities every_iracing = every_pedal;
    every_iracing.abs_active = every_iracing.force_feedback = every_iracing.steering_ratio = true;
    // A capability follows what is published, not what is usable. The brake, ABS, pressure and
    // force feedback readings of this case are unusable yet keep their flags; only the clutch,
    // which is not published at all, loses its two.
    DriverInputCapabilities iracing_unusable = every_iracing;
    iracing_unusable.clutch_raw = iracing_unusable.clutch_filtered = false;
    // By the same rule the out-of-range filtered throttle and the bad wheel keep their flags, and
    // the missing filtered clutch loses its own.
    DriverInputCapabilities lmu_unusable = every_pedal;
    lmu_unusable.clutch_filtered = false;

    const std::vector<Case> cases = {
        {"iRacing publishing every input",
         core::SimulatorKind::iracing,
         iracing_inputs(publish_every_iracing_input),
         every_iracing,
         {{TC::throttle, valid_reading(0.375F)},
          {TC::brake, valid_reading(0.625F)},
          {TC::clutch, valid_reading(0.75F)},
          {TC::throttle_raw, valid_reading(0.25F)},
          {TC::throttle_filtered, valid_reading(0.375F)},
          {TC::brake_raw, valid_reading(0.5F)},
          {TC::brake_filtered, valid_reading(0.625F)},
          {TC::clutch_raw, valid_reading(0.125F)},
          {TC::clutch_filtered, valid_reading(0.75F)},
          {TC::brake_pressure, valid_reading(1000.0F)},
          {TC::abs_active, valid_reading(1.0F)},
          {TC::traction_control_active, kNone},
          {TC::force_feedback, valid_reading(-0.5F)},
          {TC::steering_ratio, valid_reading(7.5F)}}},
        {"iRacing publishing none of them",
         core::SimulatorKind::iracing,
         [](live::LiveFrame& f) {
             // Runs first because it resets the frame's pedals to unpublished; run after the next
             // two lines, it would wipe them out. With no pedal channels left, the sample's
             // throttle and brake must come from the frame itself.
             iracing_inputs([](ir::CoreValues&) {})(f);
             f.throttle_ratio = ChannelCheck::valid_f32(0.875F);
             // Zero is a real reading: the brake must arrive as valid 0, not as unpublished.
             f.brake_ratio = ChannelCheck::valid_f32(0.0F);
         },
         {},
         {{TC::throttle, valid_reading(0.875F)},
          {TC::brake, valid_reading(0.0F)},
          {TC::clutch, kNone},
          {TC::throttle_raw, kNone},
          {TC::brake_filtered, kNone},
          {TC::clutch_raw, kNone},
          {TC::brake_pressure, kNone},
          {TC::abs_active, kNone},
          {TC::force_feedback, kNone},
          {TC::steering_ratio, kNone}}},
        {"iRacing readings out of range",
         core::SimulatorKind::iracing,
         iracing_inputs([](ir::CoreValues& core) {
             // Starts from the full set and then spoils some of it, so the steering ratio left
             // alone must still arrive as a valid 7.5.
             publish_every_iracing_input(core);
             auto& c = core.checks;
             c[ir::scalar_index("BrakeRaw")] = ChannelCheck::invalid_f32(ChannelIssue::out_of_range, 1.25F);
             // Shows that a usable check is not taken at its word: the range is tested again, and
             // both the brake and the filtered brake come out invalid with 1.5.
             c[ir::scalar_index("Brake")] = ChannelCheck::derived_f32(1.5F);  // usable, yet outside 0 to 1
             // With raw and filtered both gone, the combined clutch has nothing to fall back on
             // and is expected empty rather than invalid.
             c[ir::scalar_index("ClutchRaw")] = ChannelCheck{};
             c[ir::scalar_index("Clutch")] = ChannelCheck{};
             // Unlike a pedal, the unusable flag does not pass its raw value on: the sample is
             // expected to hold 0, not 2.
             c[ir::scalar_index("BrakeABSactive")] = ChannelCheck::invalid(ChannelIssue::unreadable, 2);
             // One bad wheel spoils the sum. The other three would give 600, but the expected
             // reading is invalid with 0, never a partial total.
             c[ir::scalar_index("RRbrakeLinePress")] = ChannelCheck::invalid_f32(ChannelIssue::out_of_range, 2e5F);
             c[ir::scalar_index("SteeringWheelPctTorqueSign")] =
                 ChannelCheck::invalid_f32(ChannelIssue::out_of_range, 5.0F);
         }),
         iracing_unusable,
         {{TC::brake, invalid_reading(1.5F)},
          {TC::brake_raw, invalid_reading(1.25F)},
          {TC::brake_filtered, invalid_reading(1.5F)},
          {TC::clutch, kNone},
          {TC::clutch_filtered, kNone},
          {TC::brake_pressure, invalid_reading(0.0F)},
          {TC::abs_active, invalid_reading(0.0F)},
          {TC::force_feedback, invalid_reading(5.0F)},
          {TC::steering_ratio, valid_reading(7.5F)}}},
        {"Le Mans Ultimate publishing its inputs",
         core::SimulatorKind::lmu,
         lmu_inputs(publish_every_lmu_input),
         every_pedal,
         {{TC::throttle, valid_reading(0.375F)},  // the filtered reading, not the frame's own
          {TC::brake, valid_reading(0.625F)},
          {TC::clutch, valid_reading(0.75F)},
          {TC::throttle_raw, valid_reading(0.25F)},
          {TC::brake_raw, valid_reading(0.5F)},
          {TC::clutch_raw, valid_reading(0.125F)},
          {TC::clutch_filtered, valid_reading(0.75F)},
          {TC::brake_pressure, valid_reading(1.25F)},  // the wheels' own set
          {TC::abs_active, kNone},
          {TC::traction_control_active, kNone},
          {TC::force_feedback, kNone},
          {TC::steering_ratio, kNone}}},
        {"Le Mans Ultimate readings out of range",
         core::SimulatorKind::lmu,
         lmu_inputs([](live::lmu::LmuPlayerMeta& p) {
             publish_every_lmu_input(p);
             p.throttle_second = ChannelCheck::invalid_f32(ChannelIssue::out_of_range, 1.5F);
             // Unpublished, where the throttle above is published but invalid. That difference
             // decides the fallback: the clutch drops to its raw 0.125, the throttle stays with
             // its invalid 1.5.
             p.clutch[1] = ChannelCheck{};
             // The remaining wheels would add up to 0.875; the expected reading is again invalid
             // with 0.
             p.wheels[2].brake = ChannelCheck::invalid_f32(ChannelIssue::non_finite, 0.0F);
         }),
         lmu_unusable,
         {{TC::throttle, invalid_reading(1.5F)},  // published filtered, so no fall-back to the raw
          {TC::throttle_raw, valid_reading(0.25F)},
          {TC::clutch, valid_reading(0.125F)},  // the raw where no filtered is published
          {TC::clutch_filtered, kNone},
          {TC::brake_pressure, invalid_reading(0.0F)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The trailing trace collects all the published inputs, so an empty channel here means
        // unpublished, not switched off.
        const InputsRun run = run_inputs(c.simulator, c.edit, TraceTapSwitches{.trailing_trace = true});
        EXPECT_EQ(run.capabilities, c.capabilities);
        for (const Expected& e : c.expected) {
            EXPECT_EQ(run.newest[e.channel], e.reading) << "channel " << static_cast<int>(e.channel);
        }
    }
}

// Feeds hand-built pressures straight into the trace, without a simulator's decoding. A set counts
// only when all four wheels are usable; with no such set the reading is invalid if anything was
// published and empty if nothing was.
TEST(DriverInputs, TheBrakePressureSumsTheFirstCompleteSetOfFour) {
    // The sets sum to 10 and 100, so the result names the set used. Patching wheel 1 of the first
    // set from the second would give 1 + 20 + 3 + 4 = 28, which matches neither.
    const auto wheels = [](float lf, float rf, float lr, float rr) {
        return std::array<ChannelCheck, 4>{ChannelCheck::valid_f32(lf), ChannelCheck::valid_f32(rf),
                                           ChannelCheck::valid_f32(lr), ChannelCheck::valid_f32(rr)};
    };
    // Takes the set by value, so the caller's array is left unchanged.
    const auto with = [](std::array<ChannelCheck, 4> set, std::size_t wheel, ChannelCheck check) {
        set[wheel] = check;
        return set;
    };
    const std::array<ChannelCheck, 4> none{};
    // Published but unusable, unlike a default ChannelCheck, which is not published. The last two
    // cases rest on this difference.
    const ChannelCheck unusable = ChannelCheck::invalid_f32(ChannelIssue::out_of_range, -1.0F);
    struct Case {
        const char* name;
        std::array<ChannelCheck, 4> first;
        std::array<ChannelCheck, 4> second;
        TrailingReading expected;
    };
    const std::vector<Case> cases = {
        {"the first set complete", wheels(1, 2, 3, 4), wheels(10, 20, 30, 40), valid_reading(10.0F)},
        {"the first with an unusable wheel", with(wheels(1, 2, 3, 4), 1, unusable), wheels(10, 20, 30, 40),
         valid_reading(100.0F)},
        {"the first with a wheel not published", with(wheels(1, 2, 3, 4), 3, ChannelCheck{}), wheels(10, 20, 30, 40),
         valid_reading(100.0F)},
        {"only the second published", none, wheels(10, 20, 30, 40), valid_reading(100.0F)},
        {"neither complete", with(wheels(1, 2, 3, 4), 0, unusable), with(wheels(10, 20, 30, 40), 2, ChannelCheck{}),
         invalid_reading(0.0F)},
        {"nothing published", none, none, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new cell for each case, so the sample count below starts from zero.
        OverlayTraceCell cell;
        // Needed because the default switches do not collect the brake pressure.
        write_trace_tap_switches(cell, TraceTapSwitches{.trailing_trace = true});
        FrameReplay replay;
        const live::LiveObservation frame = replay.next();
        const TimingView timing = timing_view_of(frame);
        DriverInputs inputs;
        inputs.brake_pressures = {c.first, c.second};
        // Derived from the same inputs, so the flags agree with the pressures handed over next to
        // them.
        const DriverInputCapabilities published = capabilities_of(inputs);
        // The input holds pointers to locals of this iteration, which all live until the call has
        // returned.
        advance_overlay_trace(cell, OverlayTraceInput{.epoch = ObservationEpoch{1, 1, 0},
                                                      .frame = &frame,
                                                      .timing = &timing,
                                                      .reference_revision = 0,
                                                      .delta = std::nullopt,
                                                      .driver_inputs = &inputs,
                                                      .capabilities = &published});
        const std::lock_guard lock(cell.mutex);
        // Stops the test here if no sample was taken, before the next line dereferences the newest
        // one.
        ASSERT_EQ(cell.state.trailing.count, 1u);
        EXPECT_EQ((*cell.state.trailing.newest())[TC::brake_pressure], c.expected);
    }
}

// On a frame that publishes every input, the switches decide which of them a
// sample carries; lap fraction, throttle, brake and speed always go.
TEST(DriverInputs, TheTapSwitchesChooseTheInputChannelsCollected) {
    const std::set<TrailingChannel> always = {TC::lap_fraction, TC::throttle, TC::brake, TC::speed};
    // Adds to a copy of the shared set, so one case's channels do not leak into the next.
    const auto plus = [&always](std::initializer_list<TrailingChannel> more) {
        std::set<TrailingChannel> out = always;
        out.insert(more);
        return out;
    };
    struct Case {
        const char* name;
        TraceTapSwitches switches;
        std::set<TrailingChannel> provided;
    };
    // Switches not named in a case keep their defaults. The pedal trace therefore still takes the
    // filtered throttle, and it brings in the clutch even though clutch_shown is 0.
    const std::vector<Case> cases = {
        {"the input trace's defaults: raw brake, filtered throttle",
         {},
         plus({TC::steering, TC::steering_ratio, TC::clutch, TC::abs_active, TC::brake_raw, TC::throttle_filtered})},
        {"filtered brake, raw throttle, nothing else shown",
         {.brake_raw = 0, .throttle_raw = 1, .clutch_shown = 0, .steering_shown = 0, .abs_marker = 0},
         plus({TC::brake_filtered, TC::throttle_raw})},
        {"a pedal trace",
         {.brake_raw = 0, .clutch_shown = 0, .steering_shown = 0, .abs_marker = 0, .pedal_trace = true},
         plus({TC::brake_filtered, TC::throttle_filtered, TC::clutch, TC::clutch_filtered, TC::brake_pressure,
               TC::force_feedback})},
        {"a trailing trace takes every published input",
         {.clutch_shown = 0, .steering_shown = 0, .abs_marker = 0, .trailing_trace = true},
         plus({TC::steering, TC::steering_ratio, TC::clutch, TC::abs_active, TC::brake_raw, TC::brake_filtered,
               TC::throttle_raw, TC::throttle_filtered, TC::clutch_raw, TC::clutch_filtered, TC::brake_pressure,
               TC::force_feedback})},
    };
    const FrameReplay::Edit every_input = iracing_inputs([](ir::CoreValues& core) {
        publish_every_iracing_input(core);
        // The steering input is a field of its own, not one of the channels filled above; without
        // it the steering channel would have no reading to collect.
        core.steering_input = ChannelCheck::valid_f32(0.25F);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TrailingSample newest = run_inputs(core::SimulatorKind::iracing, every_input, c.switches).newest;
        // Walks all the channels, so a surplus one fails just as a missing one does.
        for (std::size_t i = 0; i < kTrailingChannels; ++i) {
            const auto channel = static_cast<TrailingChannel>(i);
            // Compares presence, not value: an invalid reading would also count as collected.
            EXPECT_EQ(newest[channel].status != ReadingStatus::not_provided, c.provided.contains(channel))
                << "channel " << i;
        }
    }
}

}  // namespace
}  // namespace zv::kernel
