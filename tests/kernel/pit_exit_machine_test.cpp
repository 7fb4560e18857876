/*
 * Drives the pit exit machine with pairs of neighbouring frames and checks what it remembers of a
 * pit visit. A pair that goes from the track into the pit lane, with the entry flag set, starts
 * tracking; later pairs update the service request until service starts, and the pair that returns
 * to the track turns the visit into a result. Further pairs on track confirm that result. The
 * earlier frame of each update has to be the later frame of the one before, so the tests number
 * their frames. The last tests check the readers of named entries and service requests on their
 * own.
 */
#include "kernel/lap/pit_exit_machine.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "live/frame_fixture.hpp"
#include "live/iracing/channels.hpp"
#include "live/iracing/decode.hpp"

namespace zv::kernel {
namespace {

using live::ChannelCheck;

// The defaults describe a car out on the track with no service running, so a test names just what
// differs. Flags 0x1F give a request with both fuel and a compound, while 0x10 gives fuel alone.
struct PitFrameSpec {
    bool in_pit = false;
    std::uint8_t surface = 4;
    std::uint8_t service_code = 0;
    std::uint32_t flags = 0x1F;
    float fuel = 40.0F;
};

// Frame `n` of a visit: 100 ms and one tick after frame n - 1.
live::LiveFrame pit_frame(int n, PitFrameSpec spec) {
    // Tick, session time, frame clock and publication stamp all advance with n, so neighbouring
    // numbers form a usable pair. Calling again with the same n gives the same timing, which lets
    // tests rebuild an earlier frame instead of keeping it.
    live::LiveFrame f = live::testing::clean_iracing_frame();
    f.tick = 100 + n;
    f.session_time = 120.0 + n * 0.1;
    f.frame_clock = *f.session_time;
    f.session_time_check = ChannelCheck::valid_f32(static_cast<float>(*f.session_time));
    f.published_stamp_us = live::testing::kStampUs + static_cast<std::uint64_t>(n) * 100'000;
    f.track_surface_missing = false;
    f.track_surface = spec.surface;
    f.on_pit_road = spec.in_pit;
    auto detail = std::make_shared<live::iracing::FrameDetail>();
    // The record takes the frame's own adapter so that the two match. A record with another layout
    // version ends the tracking, as the unusable pairs below show.
    detail->session_clock.adapter = f.adapter;
    detail->session_clock.pit_service_code = spec.service_code;
    detail->session_clock.pit_service_flags = ChannelCheck::valid_u32(spec.flags);
    detail->core.checks[live::iracing::scalar_index("PitSvFuel")] = ChannelCheck::valid_f32(spec.fuel);
    // The compound is present in each frame built here, so whether a request has one depends on
    // the flags alone.
    detail->core.checks[live::iracing::scalar_index("PitSvTireCompound")] = ChannelCheck::valid_i32(1);
    live::iracing::attach_detail(f, detail);
    return f;
}

// Generation, context revision and entry serial are fixed, so successive steps belong to one
// epoch. The entry serial 9 differs from the publication serials on purpose of the checks: it
// shows which of the two the machine stores as the start of the visit.
PitExitStep visit_step(std::uint64_t serial, bool entry_flag = true) {
    return PitExitStep{.generation = 3, .context_revision = 4, .publication_serial = serial, .entry_flag = entry_flag,
                       .entry_serial = 9};
}

TEST(PitExitMachine, FollowsOneVisitToItsExit) {
    PitExitMachine machine;
    const auto outside = pit_frame(0, {});
    const auto entering = pit_frame(1, {.in_pit = true, .surface = 3});
    // The entry is dated by the later frame of the pair, the first one inside the lane.
    update_pit_exit_machine(machine, outside, entering, visit_step(11));
    ASSERT_TRUE(machine.tracking);
    EXPECT_EQ(machine.entry_serial, 9U);
    EXPECT_EQ(machine.entry_stamp_us, entering.published_stamp_us);
    ASSERT_TRUE(machine.requested_service);
    EXPECT_EQ(machine.requested_service->flags, 0x1F);
    EXPECT_EQ(machine.requested_service->fuel_litres, 40.0F);
    EXPECT_EQ(machine.requested_service->compound_index, 1);

    // A changed request before service starts replaces the earlier one.
    const auto stall = pit_frame(2, {.in_pit = true, .surface = 2, .flags = 0x10, .fuel = 30.0F});
    update_pit_exit_machine(machine, entering, stall, visit_step(12));
    ASSERT_TRUE(machine.requested_service);
    EXPECT_EQ(machine.requested_service->fuel_litres, 30.0F);
    EXPECT_FALSE(machine.requested_service->compound_index);  // no wheels asked for

    // This frame itself asks for the default 40 litres with flags 0x1F, but the service is
    // recorded with 30 litres. What counts is the request held before service was seen to start,
    // not the one in the frame that shows it.
    const auto serviced = pit_frame(3, {.in_pit = true, .surface = 2, .service_code = 1, .flags = 0x1F});
    update_pit_exit_machine(machine, stall, serviced, visit_step(13));
    EXPECT_TRUE(machine.service_started);
    EXPECT_FALSE(machine.requested_service);
    // Once service has started, later request changes do not alter it.
    const auto done = pit_frame(4, {.in_pit = true, .surface = 2, .service_code = 2, .flags = 0x1F, .fuel = 50.0F});
    update_pit_exit_machine(machine, serviced, done, visit_step(14));
    ASSERT_TRUE(machine.service_at_start);
    EXPECT_EQ(machine.service_at_start->fuel_litres, 30.0F);

    const auto leaving = pit_frame(5, {.in_pit = true, .surface = 3, .service_code = 2});
    update_pit_exit_machine(machine, done, leaving, visit_step(15));
    const auto back = pit_frame(6, {});
    // The entry flag is already false here. It is needed to begin a visit, not to finish one.
    update_pit_exit_machine(machine, leaving, back, visit_step(16, false));
    EXPECT_FALSE(machine.tracking);
    ASSERT_TRUE(machine.result);
    EXPECT_EQ(machine.result->service_at_start->fuel_litres, 30.0F);
    EXPECT_EQ(machine.result->entry_serial, 9U);
    EXPECT_EQ(machine.result->entry_stamp_us, entering.published_stamp_us);
    EXPECT_EQ(machine.result->exit_serial, 16U);
    EXPECT_EQ(machine.result->exit_acquisition_us, back.published_stamp_us);
    EXPECT_EQ(machine.result->confirmed_serial, 16U);
    EXPECT_EQ(machine.result->exit_stamp.tick, back.tick);
    EXPECT_EQ(machine.result->generation, 3U);

    // A further pair on track moves the confirmation to serial 17 and the exit stamp to this
    // frame's tick, 107. The exit serial stays at 16, the frame in which the car left the lane.
    const auto later = pit_frame(7, {});
    update_pit_exit_machine(machine, back, later, visit_step(17, false));
    ASSERT_TRUE(machine.result);
    EXPECT_EQ(machine.result->confirmed_serial, 17U);
    EXPECT_EQ(machine.result->confirmed_acquisition_us, later.published_stamp_us);
    EXPECT_EQ(machine.result->exit_serial, 16U);
    EXPECT_EQ(machine.result->exit_stamp.tick, later.tick);
    // Another epoch does not confirm it; the next pit lane drops it.
    auto other_epoch = visit_step(18, false);
    other_epoch.context_revision = 5;
    update_pit_exit_machine(machine, later, pit_frame(8, {}), other_epoch);
    EXPECT_EQ(machine.result->confirmed_serial, 17U);
    // Entering the lane again drops the old result even though the entry flag is missing and no
    // new visit is followed.
    update_pit_exit_machine(machine, pit_frame(8, {}), pit_frame(9, {.in_pit = true, .surface = 3}),
                            visit_step(19, false));
    EXPECT_FALSE(machine.result);
    EXPECT_FALSE(machine.tracking);
}

// The machine has just seen frame 1 enter the lane, so callers continue with frame 1 as the
// earlier frame of their next pair.
PitExitMachine tracking_machine() {
    PitExitMachine machine;
    update_pit_exit_machine(machine, pit_frame(0, {}), pit_frame(1, {.in_pit = true, .surface = 3}), visit_step(11));
    return machine;
}

// Each later frame is a good frame 2 with one thing changed, so a lost visit can be put down to
// that change.
TEST(PitExitMachine, UnusablePairsReturnToIdle) {
    auto far_apart = pit_frame(2, {.in_pit = true, .surface = 2});
    // The limit is exclusive: stamps 200,000 µs apart end the visit, and one microsecond less
    // keeps it. The second frame is the control case that must go on tracking.
    far_apart.published_stamp_us = pit_frame(1, {}).published_stamp_us + 200'000;
    auto just_close = far_apart;
    just_close.published_stamp_us -= 1;
    auto same_tick = pit_frame(2, {.in_pit = true, .surface = 2});
    same_tick.tick = pit_frame(1, {}).tick;
    auto replay = pit_frame(2, {.in_pit = true, .surface = 2});
    replay.replay_playing = true;
    auto no_record = pit_frame(2, {.in_pit = true, .surface = 2});
    // The detail is copied before the change, then attached again, so the frame's other service
    // values stay as they were.
    auto detail = std::make_shared<live::iracing::FrameDetail>(*no_record.iracing_detail);
    detail->session_clock.adapter.layout_version = "1";
    live::iracing::attach_detail(no_record, detail);
    auto other_session = pit_frame(2, {.in_pit = true, .surface = 2});
    other_session.session_num = 3;
    auto lmu = pit_frame(2, {.in_pit = true, .surface = 2});
    auto lmu_source = std::make_shared<live::FrameSource>(*lmu.source);
    lmu_source->simulator = live::SimulatorKind::lmu;
    lmu.source = lmu_source;
    auto pit_unknown = pit_frame(2, {.in_pit = true, .surface = 2});
    // The frame still says it is on the pit road; the unknown tag alone makes that statement
    // unusable.
    pit_unknown.pit_road_tag = live::SignalTag::unknown;
    struct Case {
        const char* name;
        live::LiveFrame later;
        bool tracking;
    };
    const Case cases[] = {
        {"199.999 ms apart", just_close, true},  {"200 ms apart", far_apart, false},
        {"same tick", same_tick, false},         {"replay", replay, false},
        {"no reviewed record", no_record, false}, {"other session", other_session, false},
        {"no context", lmu, false},              {"pit state unknown", pit_unknown, false},
    };
    for (const Case& c : cases) {
        auto machine = tracking_machine();
        // Seven of the eight cases expect no tracking, so without this check they would also pass
        // on a machine that had never started.
        ASSERT_TRUE(machine.tracking);
        update_pit_exit_machine(machine, pit_frame(1, {.in_pit = true, .surface = 3}), c.later, visit_step(12));
        EXPECT_EQ(machine.tracking, c.tracking) << c.name;
    }
}

// The first pair is already in the lane at both ends, so there is no entry to date the visit by.
// The exit that follows must then give no result either.
TEST(PitExitMachine, VisitEnteredUnseenIsNotFollowed) {
    PitExitMachine machine;
    update_pit_exit_machine(machine, pit_frame(1, {.in_pit = true, .surface = 3}),
                            pit_frame(2, {.in_pit = true, .surface = 2}), visit_step(12));
    EXPECT_FALSE(machine.tracking);
    update_pit_exit_machine(machine, pit_frame(2, {.in_pit = true, .surface = 2}), pit_frame(3, {}), visit_step(13));
    EXPECT_FALSE(machine.result);

    // Without the entry facts the lane is not followed either.
    update_pit_exit_machine(machine, pit_frame(3, {}), pit_frame(4, {.in_pit = true, .surface = 3}),
                            visit_step(14, false));
    EXPECT_FALSE(machine.tracking);
}

// The pit road flag is cleared but the surface is 2 or 3 instead of the 4 of a normal return.
// Tracking ends all the same, without a result that later frames could confirm.
TEST(PitExitMachine, LeavingOntoThePitAreaGivesNoResult) {
    for (const std::uint8_t surface : {2, 3}) {
        auto machine = tracking_machine();
        update_pit_exit_machine(machine, pit_frame(1, {.in_pit = true, .surface = 3}), pit_frame(2, {.surface = surface}),
                                visit_step(12));
        EXPECT_FALSE(machine.tracking);
        // Converted to int because a std::uint8_t would be printed as a character.
        EXPECT_FALSE(machine.result) << int(surface);
    }
}

// Each call passes a list with a single entry, so a refusal comes from that entry's type or text.
// Type 63 and 80 characters are still accepted; 64 and 81 are not.
TEST(PitExitMachine, NamedEntriesMustBeShortPrintableTexts) {
    const auto entries_of = [](std::uint8_t type, std::string text) {
        return std::make_shared<const std::vector<PitNamedEntry>>(std::vector{PitNamedEntry{type, std::move(text)}});
    };
    const auto frame = pit_frame(1, {});
    EXPECT_TRUE(pit_visit_context_of(frame, entries_of(63, std::string(80, 'a'))));
    // Accented letters in valid UTF-8 are allowed. The literal is split because a hex escape takes
    // in all hex digits that follow, and the f would otherwise become part of it; the same holds
    // for the split texts below.
    EXPECT_TRUE(pit_visit_context_of(frame, entries_of(0, "Pneu d\xC3\xA9" "fi")));
    EXPECT_FALSE(pit_visit_context_of(frame, entries_of(63, std::string(81, 'a'))));
    EXPECT_FALSE(pit_visit_context_of(frame, entries_of(64, "soft")));
    EXPECT_FALSE(pit_visit_context_of(frame, entries_of(1, "so\tft")));
    EXPECT_FALSE(pit_visit_context_of(frame, entries_of(1, "so\x7F" "ft")));
    EXPECT_FALSE(pit_visit_context_of(frame, entries_of(1, "so\xC2\x85" "ft")));  // U+0085
    // The byte 0xFF cannot occur in valid UTF-8, unlike the bytes in the line before, which are
    // well formed but encode a control character.
    EXPECT_FALSE(pit_visit_context_of(frame, entries_of(1, "so\xFF" "ft")));
    EXPECT_FALSE(pit_visit_context_of(frame, std::make_shared<const std::vector<PitNamedEntry>>(65)));
}

// Flags of 128 refuse the whole request, while an unusable fuel amount such as 2000.5 removes just
// the fuel and keeps the request. A frame of the other simulator has no service record, so it
// gives no request and the no-record status.
TEST(PitExitMachine, ServiceRequestNeedsFlagsBelow128) {
    EXPECT_FALSE(pit_service_request_of(pit_frame(1, {.flags = 128})));
    const auto fuel_only = pit_service_request_of(pit_frame(1, {.flags = 0x10, .fuel = 2000.5F}));
    ASSERT_TRUE(fuel_only);
    EXPECT_FALSE(fuel_only->fuel_litres);
    EXPECT_FALSE(pit_service_request_of(live::new_lmu_frame()));
    EXPECT_EQ(pit_service_status_of(live::new_lmu_frame()), kPitServiceNoRecord);
}

}  // namespace
}  // namespace zv::kernel
