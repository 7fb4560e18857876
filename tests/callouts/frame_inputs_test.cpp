/*
 * Builds simulator frames by hand, runs them through fill_family_inputs and checks which trigger
 * inputs come out present, absent or set to a given value. A frame comes from iracing_frame or
 * lmu_frame, is wrapped by committed, and is read against a clock in microseconds that the test
 * supplies. The filler keeps what it remembers between frames in a FrameInputMemory, so tests of
 * edges, pit visits and laps depend on the order of their fill calls. Other tests call the helper
 * functions directly with one frame or value. Absent and present-but-false are different results
 * throughout, which is why many checks look at has_value before the content.
 */
#include "callouts/frame_inputs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "callouts/program_triggers.hpp"
#include "live/iracing/channels.hpp"
#include "live/iracing/decode.hpp"
#include "live/lmu/decode.hpp"
#include "trigger_fixture.hpp"

namespace zv::callouts {
namespace {

namespace ir = live::iracing;
namespace sf = session_flag;

// Ten seconds in microseconds. Stamps are made by subtracting an age from this unsigned value, so
// it has to stay larger than the oldest age in use, 2.5 s, or the subtraction would wrap.
constexpr std::uint64_t kNow = 10'000'000;

// A reviewed iRacing frame sampled `age_us` before kNow with the given
// session flags, its session publishing an 80 km/h pit limit.
live::LiveFrame iracing_frame(std::uint32_t flags, std::uint64_t age_us = 10'000) {
    live::LiveFrame f = live::new_iracing_frame();
    // The pit speed reading depends on this version being set: the "unreviewed adapter" case
    // resets it and gets no reading.
    f.adapter.layout_version = std::string(live::kIracingLayoutVersion);
    f.identity = live::SessionIdentityDto{live::IdentityPart::known("iracing:car:1"), {},
                                          live::IdentityPart::known("iracing:track:7"), {}};
    f.context_id = 4;
    f.session_unique_id = 77;
    f.session_num = 2;
    f.session_time = 600.0;
    f.tick = 36'000;
    // The age is relative to kNow, so a test that passes a later clock to the filler must move
    // this stamp as well if the sample is to stay equally old.
    f.published_stamp_us = kNow - age_us;
    f.scoring_slot = live::ScoringSlot{3, 3, 3};
    // 20 m/s is 72 km/h, just under the session's limit of 80 km/h.
    f.speed = live::ChannelCheck::valid_f32(20.0f);
    f.pit_road_tag = live::SignalTag::valid;
    f.on_track = true;
    auto detail = std::make_shared<ir::FrameDetail>();
    detail->session_clock.flags = live::ChannelCheck::valid_u32(flags);
    // The start block is expected to report this 4 as session_state::racing.
    detail->session_clock.state = live::ChannelCheck::valid_i32(4);
    detail->session_clock.pit_service_status = live::ChannelCheck::valid_i32(0);
    auto info = std::make_shared<ir::IracingSessionInfo>();
    // The limit is held in metres per second: 80 / 3.6 is about 22.22.
    info->description.pit_speed_limit_mps = 80.0 / 3.6;
    detail->session_info = std::move(info);
    // From here the frame refers to the detail through a shared pointer. A test that needs other
    // channel values copies the detail, edits the copy and attaches that.
    live::iracing::attach_detail(f, std::move(detail));
    return f;
}

// Sets neither a speed, a scoring slot nor a layout version, unlike the iRacing builder, so tests
// that need more channels add them to the returned frame.
live::LiveFrame lmu_frame(std::uint32_t flags, std::uint64_t age_us = 10'000) {
    live::LiveFrame f = live::new_lmu_frame();
    f.context_id = 5;
    f.session_time = 600.0;
    f.tick = 1'000;
    f.published_stamp_us = kNow - age_us;
    f.pit_road_tag = live::SignalTag::valid;
    f.on_track = true;
    auto detail = std::make_shared<live::lmu::FrameDetail>();
    // The word is marked derived here and valid in the iRacing builder. The flag tests expect both
    // kinds to fill the flag blocks.
    detail->session_flags = live::ChannelCheck::derived_u32(flags);
    live::lmu::attach_detail(f, std::move(detail));
    return f;
}

// Wraps a bare frame and leaves the rest of the record at its defaults. Tests that need kernel
// observations, a strategy plan, class neighbours or a programme card set them on the result.
readout::CommittedFrame committed(live::LiveFrame frame) {
    readout::CommittedFrame c;
    c.frame = std::make_shared<const live::LiveFrame>(std::move(frame));
    return c;
}

// Keeps the memory and the context together over several fills, as a running session would. One
// instance stands for one continuous stream of samples, so a test that needs a clean start makes a
// new one.
struct Inputs {
    FrameInputMemory memory;
    TriggerContext context;

    // The returned reference points into this object, so the next fill changes what it shows.
    // Check the values before filling again, or copy them.
    const TriggerContext& fill(live::LiveFrame frame, std::uint64_t now = kNow) {
        fill_family_inputs(committed(std::move(frame)), now, memory, context);
        return context;
    }
};

// Seconds are scaled by 1000 and rounded to the nearest whole number: 1.2346 s is 1234.6 ms and
// gives 1235, and the half millisecond in 0.0005 s goes up to 1. Negative input gives 0. 5e9 s
// would be 5e12 ms, beyond 32 bits, so it stops at the maximum. NaN and infinity have no sensible
// clamp and give no value.
TEST(FrameInputs, WholeMillisecondsRoundAndClamp) {
    struct Case {
        double seconds;
        std::optional<std::uint32_t> ms;
    };
    const Case cases[] = {
        {1.2346, 1235},
        {1.2344, 1234},
        {0.0005, 1},
        {-0.3, 0},
        {-1e300, 0},
        {5e9, std::numeric_limits<std::uint32_t>::max()},
        {std::nan(""), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(whole_milliseconds(c.seconds), c.ms) << c.seconds;
}

// An edge is a flag that is down in the earlier word and up in the later one. Two rules go beyond
// that comparison of single bits: furled rising together with black suppresses the black edge, and
// a waving flag also raises its plain flag.
TEST(FrameInputs, SessionFlagEdges) {
    struct Case {
        std::uint32_t before;
        std::uint32_t now;
        DriverFlags edges;
    };
    // Starts from a default DriverFlags and sets the named fields. The whole struct is compared,
    // so a row also checks that no other flag gained an edge.
    const auto with = [](auto set) {
        DriverFlags d;
        set(d);
        return d;
    };
    // In the yellow to yellow-and-waving row, plain yellow was already up, yet both edges are
    // expected because the waving flag counts as a new yellow. The caution row works the same way.
    const Case cases[] = {
        // Black and furled together: no black edge.
        {0, sf::black | sf::furled, {}},
        // Furled already up does not hold black back.
        {sf::furled, sf::furled | sf::black, with([](DriverFlags& d) { d.black = true; })},
        // A flag that stays up is no edge.
        {sf::black, sf::black, {}},
        {0, sf::yellow_waving, with([](DriverFlags& d) { d.yellow = d.yellow_waving = true; })},
        {sf::yellow, sf::yellow | sf::yellow_waving, with([](DriverFlags& d) { d.yellow = d.yellow_waving = true; })},
        {0, sf::caution, with([](DriverFlags& d) { d.caution = true; })},
        {sf::caution, sf::caution | sf::caution_waving,
         with([](DriverFlags& d) { d.caution = d.caution_waving = true; })},
        {0, sf::repair | sf::disqualify | sf::red,
         with([](DriverFlags& d) { d.meatball = d.disqualified = d.red = true; })},
        {sf::white, sf::white | sf::blue | sf::checkered, with([](DriverFlags& d) { d.blue = d.checkered = true; })},
        // A flag that goes down is no edge either.
        {sf::blue | sf::white, 0, {}},
    };
    for (const Case& c : cases) {
        // The function takes the later word first, while the table lists the earlier one first.
        // Swapping the arguments would report flags going down as edges.
        EXPECT_EQ(session_flag_edges(c.now, c.before), c.edges) << std::hex << c.before << " -> " << c.now;
    }
}

// Each step is judged against the word remembered from the step before, so the rows can't be
// reordered. The sample aged exactly 2'000'000 us still counts as fresh and stores its 0, which
// lets the last row see black rise; the one aged 2'500'000 us does not.
TEST(FrameInputs, EdgesNeedAFreshSampleAndThePreviousWord) {
    // edges_present says whether a comparison was possible at all, and black whether it found an
    // edge. The third step has the first without the second: black stays up, so the group is
    // present and black is false.
    struct Step {
        std::uint32_t flags;
        std::uint64_t age_us;
        bool edges_present;
        bool black;
    };
    // The first sample has nothing to compare with; a 2.5 s old sample gives
    // no edge group and forgets the word, so the next one only re-arms.
    const Step steps[] = {
        {0, 10'000, false, false},
        {sf::black, 10'000, true, true},
        {sf::black, 10'000, true, false},
        {0, 2'500'000, false, false},
        {sf::black, 10'000, false, false},
        {0, 2'000'000, true, false},
        {sf::black, 10'000, true, true},
    };
    for (const bool lmu : {false, true}) {
        // A new memory for each simulator, so that its first step really has no earlier word to
        // compare with.
        Inputs in;
        for (const Step& s : steps) {
            const TriggerContext& c = in.fill(lmu ? lmu_frame(s.flags, s.age_us) : iracing_frame(s.flags, s.age_us));
            // This has to be an assertion that stops the test, since the next check dereferences
            // the optional.
            ASSERT_EQ(c.flag_pit.flags.driver.has_value(), s.edges_present) << lmu << " " << s.flags << " " << s.age_us;
            if (s.edges_present) {
                EXPECT_EQ(c.flag_pit.flags.driver->black, s.black);
            }
        }
    }
}

TEST(FrameInputs, FlagBlocksFollowWhatEachSimulatorPublishes) {
    Inputs ir_in;
    const TriggerContext& a = ir_in.fill(iracing_frame(sf::green | sf::debris | sf::ten_to_go));
    EXPECT_TRUE(a.flag_pit.flags.signals.present);
    EXPECT_EQ(a.flag_pit.flags.signals.flags, sf::green | sf::debris | sf::ten_to_go);
    EXPECT_TRUE(a.flag_pit.flags.caution.present);
    // The session time of 600.0 s appears in milliseconds, and the frame's tick serves as the
    // sample counter.
    EXPECT_EQ(a.flag_pit.flags.caution.time_ms, 600'000u);
    EXPECT_EQ(a.flag_pit.flags.caution.sample_counter, 36'000u);
    // Presence of furled tells that the flag could be read; its value tells whether it is up. Here
    // it is present and false, while the Le Mans Ultimate frame below leaves it absent.
    ASSERT_TRUE(a.flag_pit.flags.debris.furled.has_value());
    EXPECT_TRUE(a.flag_pit.flags.debris.debris);
    EXPECT_FALSE(*a.flag_pit.flags.debris.furled);
    EXPECT_TRUE(a.flag_pit.flags.start.present);
    EXPECT_EQ(a.flag_pit.flags.start.state, session_state::racing);
    ASSERT_TRUE(a.class_race.driver_flags.has_value());
    EXPECT_FALSE(a.class_race.driver_flags->yellow);

    // Le Mans Ultimate gives the flags word but neither debris, furled nor
    // the session state the start lights read.
    Inputs lmu_in;
    const TriggerContext& b = lmu_in.fill(lmu_frame(sf::yellow));
    EXPECT_TRUE(b.flag_pit.flags.signals.present);
    EXPECT_TRUE(b.flag_pit.flags.caution.present);
    EXPECT_FALSE(b.flag_pit.flags.debris.furled.has_value());
    EXPECT_FALSE(b.flag_pit.flags.start.present);
    ASSERT_TRUE(b.class_race.driver_flags.has_value());
    // This is the first sample lmu_in has seen, and yellow already reads true. These flags
    // therefore give the current state of the word, unlike the edges in flag_pit, which need an
    // earlier sample.
    EXPECT_TRUE(b.class_race.driver_flags->yellow);

    // A flags word the simulator could not read leaves every flag block absent.
    live::LiveFrame unread = iracing_frame(0);
    // Copies the whole detail so that the flags word is the one thing that differs from a normal
    // frame.
    auto detail = std::make_shared<ir::FrameDetail>(*unread.iracing_detail);
    detail->session_clock.flags = live::ChannelCheck::invalid(live::ChannelIssue::not_published);
    live::iracing::attach_detail(unread, detail);
    // Reuses ir_in on purpose: its context still holds the blocks filled above, so the checks show
    // that an unread word clears them. The reference named a now shows this new state too.
    const TriggerContext& c = ir_in.fill(std::move(unread));
    EXPECT_FALSE(c.flag_pit.flags.signals.present);
    EXPECT_FALSE(c.flag_pit.flags.caution.present);
    EXPECT_FALSE(c.flag_pit.flags.debris.furled.has_value());
    EXPECT_FALSE(c.flag_pit.flags.driver.has_value());
    EXPECT_FALSE(c.class_race.driver_flags.has_value());

    // Without a frame nothing is present.
    fill_family_inputs(readout::CommittedFrame{}, kNow, ir_in.memory, ir_in.context);
    EXPECT_FALSE(ir_in.context.flag_pit.flags.signals.present);
    EXPECT_EQ(ir_in.context.flag_pit.pit.status.box_state, kBoxAbsent);
}

// A reading lasts 200 ms from its sample, and window_ms is what remains. At 10 ms old that is 190.
// At 199'999 us one microsecond is left and is reported as 1 ms, and at 200'000 us the reading is
// gone.
TEST(FrameInputs, PitSpeedReading) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; kNow is a
        // constant at namespace scope.
        void (*edit)(live::LiveFrame&);
        std::optional<std::uint64_t> window_ms;
    };
    // Zero is a proper speed for a standing car, but a subnormal such as 1e-40 is rejected as a
    // reading. A stamp later than the clock is refused as well; its age would be negative, which
    // unsigned arithmetic can't express.
    const Case cases[] = {
        {"fresh", [](live::LiveFrame&) {}, 190},
        {"199 ms old", [](live::LiveFrame& f) { f.published_stamp_us = kNow - 199'999; }, 1},
        {"200 ms old", [](live::LiveFrame& f) { f.published_stamp_us = kNow - 200'000; }, std::nullopt},
        {"standing", [](live::LiveFrame& f) { f.speed = live::ChannelCheck::valid_f32(0.0f); }, 190},
        {"subnormal speed", [](live::LiveFrame& f) { f.speed = live::ChannelCheck::valid_f32(1e-40f); }, std::nullopt},
        {"no player car", [](live::LiveFrame& f) { f.scoring_slot.primary = -1; }, std::nullopt},
        {"unreviewed adapter", [](live::LiveFrame& f) { f.adapter.layout_version.reset(); }, std::nullopt},
        {"no limit",
         [](live::LiveFrame& f) {
             // The new session info has no pit limit set, so the speed and the freshness are fine
             // and the missing limit alone removes the reading.
             auto d = std::make_shared<ir::FrameDetail>(*f.iracing_detail);
             d->session_info = std::make_shared<ir::IracingSessionInfo>();
             live::iracing::attach_detail(f, d);
         },
         std::nullopt},
        {"sample ahead of now", [](live::LiveFrame& f) { f.published_stamp_us = kNow + 1; }, std::nullopt},
    };
    for (const Case& c : cases) {
        live::LiveFrame f = iracing_frame(0);
        c.edit(f);
        const auto reading = pit_speed_reading(f, kNow);
        ASSERT_EQ(reading.has_value(), c.window_ms.has_value()) << c.name;
        // The assertion above has already matched absence with the table, so a case without a
        // reading has nothing further to check.
        if (!reading) continue;
        EXPECT_EQ(reading->window_ms, *c.window_ms) << c.name;
        EXPECT_DOUBLE_EQ(reading->limit_mps, 80.0 / 3.6);
        const auto readout = pit_speed_readout(f, kNow);
        ASSERT_TRUE(readout.has_value());
        // The car number comes from the primary entry of the frame's scoring slot, the same field
        // whose value of -1 removes the reading in the "no player car" case.
        EXPECT_EQ(readout->player_car, 3);
    }
    EXPECT_FALSE(pit_speed_reading(lmu_frame(0), kNow).has_value());
}

// Wear arrives left to right for each tyre, but the report lists three treads per tyre from the
// outer edge inwards. On the left the two orders agree; on the right they are reversed. With 0.9,
// 0.8 and 0.7 on each tyre, the left front starts at 0.9 and the right front, at indices 3 to 5,
// starts at 0.7 and ends at 0.9.
TEST(FrameInputs, PitTyreReportOuterToInner) {
    live::LiveFrame f = iracing_frame(0);
    auto d = std::make_shared<ir::FrameDetail>(*f.iracing_detail);
    for (std::size_t tyre = 0; tyre < 4; ++tyre) {
        // Left to right across each tyre.
        d->core.wheels[tyre].wear = {live::ChannelCheck::valid_f32(0.9f), live::ChannelCheck::valid_f32(0.8f),
                                     live::ChannelCheck::valid_f32(0.7f)};
    }
    live::iracing::attach_detail(f, d);
    const auto report = pit_tyre_report(f);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->percent, (std::array<std::uint8_t, 4>{80, 80, 80, 80}));
    EXPECT_FLOAT_EQ(report->tread[0], 0.9f);  // left front, outer edge
    EXPECT_FLOAT_EQ(report->tread[3], 0.7f);  // right front, outer edge
    EXPECT_FLOAT_EQ(report->tread[5], 0.9f);  // right front, inner edge

    // One reading of 1.2 is out of range, and the whole report is dropped although the other
    // eleven are good.
    d->core.wheels[3].wear[1] = live::ChannelCheck::valid_f32(1.2f);
    live::iracing::attach_detail(f, d);
    EXPECT_FALSE(pit_tyre_report(f).has_value());
    // A channel that was not published has the same effect as one out of range: there is no
    // partial report.
    d->core.wheels[3].wear[1] = live::ChannelCheck::invalid(live::ChannelIssue::not_published);
    live::iracing::attach_detail(f, d);
    EXPECT_FALSE(pit_tyre_report(f).has_value());
    EXPECT_FALSE(pit_tyre_report(lmu_frame(0)).has_value());
}

// The driver drives into the pit lane with fuel requested, stops in the
// box, and drives out again.
TEST(FrameInputs, APitVisitGivesTheEntryLimiterAndExitRecords) {
    Inputs in;
    // Builds the sample for t_ms into the visit. Stamp, session time and tick all advance together
    // from the same number, so the frames look like one continuous session.
    const auto frame_at = [](std::uint64_t t_ms, bool in_lane, bool limiter, bool in_box) {
        live::LiveFrame f = iracing_frame(sf::green);
        // Keeps the sample 10 ms older than the clock, provided the fill call passes t0 plus the
        // same t_ms in microseconds.
        f.published_stamp_us = kNow + t_ms * 1000 - 10'000;
        f.session_time = 600.0 + static_cast<double>(t_ms) / 1000.0;
        // The tick runs at 60 per second: 1'000 ms gives 36'060. Multiplying before dividing keeps
        // part seconds, so 21'500 ms gives 1'290 ticks rather than 1'260.
        f.tick = 36'000 + static_cast<std::int64_t>(t_ms) * 60 / 1000;
        f.on_pit_road = in_lane;
        f.track_surface_missing = false;
        f.track_surface = in_box ? live::kSurfaceInPitStall : live::kSurfaceOnTrack;
        // The lane speed of 25 m/s is 90 km/h, above the session's limit of about 22.22 m/s.
        f.speed = live::ChannelCheck::valid_f32(in_box ? 0.0f : (in_lane ? 25.0f : 60.0f));
        auto d = std::make_shared<ir::FrameDetail>(*f.iracing_detail);
        d->core.checks[ir::scalar_index("EngineWarnings")] = live::ChannelCheck::valid_u32(limiter ? 0x10 : 0);
        d->core.checks[ir::scalar_index("PitSvFuel")] = live::ChannelCheck::valid_f32(30.0f);
        // The same number as the limiter bit above, but in another word. This one is the service
        // request, which the entry and exit records must hand back unchanged.
        d->session_clock.pit_service_flags = live::ChannelCheck::valid_u32(0x10);
        d->session_clock.pit_service_status = live::ChannelCheck::valid_i32(in_box ? 1 : 0);
        live::iracing::attach_detail(f, d);
        return f;
    };
    const std::uint64_t t0 = kNow;
    // A reference into the context, so each fill below updates what it shows.
    const PitLaneInputs& pit = in.context.flag_pit.pit;

    // Starts outside the lane, so that the next frame is a change from out to in and counts as the
    // first entry.
    in.fill(frame_at(0, false, false, false), t0);
    EXPECT_FALSE(pit.entry.has_value());
    EXPECT_FALSE(pit.exit.has_value());
    EXPECT_FALSE(pit.speeding.has_value());  // on track
    ASSERT_TRUE(pit.limiter.has_value());
    // The limiter has a reading on the track too; what is missing there is the visit it would
    // belong to.
    EXPECT_FALSE(pit.limiter->in_lane);
    EXPECT_FALSE(pit.limiter->visit.has_value());

    in.fill(frame_at(1'000, true, true, false), t0 + 1'000'000);
    ASSERT_TRUE(pit.entry.has_value());
    EXPECT_EQ(pit.entry->entry_sequence, 1u);
    // The age starts at zero in the fill that first sees the car in the lane, even though that
    // sample is itself 10 ms old.
    EXPECT_EQ(pit.entry->age_ms, 0u);
    EXPECT_EQ(pit.entry->requested.flags, 0x10);
    ASSERT_TRUE(pit.speeding.has_value());
    EXPECT_DOUBLE_EQ(pit.speeding->speed, 25.0);
    ASSERT_TRUE(pit.limiter.has_value());
    EXPECT_TRUE(pit.limiter->engaged);
    EXPECT_TRUE(pit.limiter->in_lane);
    // The limiter carries the number of the visit, which matches the entry sequence of 1 above.
    EXPECT_EQ(pit.limiter->visit, 1u);
    EXPECT_TRUE(pit.limiter->current());

    in.fill(frame_at(6'000, true, true, true), t0 + 6'000'000);
    EXPECT_EQ(pit.status.box_state, kBoxStopped);
    EXPECT_EQ(pit.status.status, 1);
    // Entry was seen at 1'000 ms and this sample is at 6'000 ms, so both the entry's age and the
    // time in the lane are 5'000 ms. Standing in the box does not restart either.
    EXPECT_EQ(pit.entry->age_ms, 5'000u);
    EXPECT_EQ(pit.limiter->time_in_lane_ms, 5'000u);

    // The limiter is still on as the car leaves. Leaving replaces the entry record with an exit
    // record, which keeps the request made for the visit.
    in.fill(frame_at(20'000, false, true, false), t0 + 20'000'000);
    EXPECT_FALSE(pit.entry.has_value());
    ASSERT_TRUE(pit.exit.has_value());
    ASSERT_TRUE(pit.exit->requested.has_value());
    EXPECT_EQ(pit.exit->requested->flags, 0x10);
    EXPECT_EQ(pit.exit->exit_id[2], 1u);
    EXPECT_EQ(pit.exit->exit_id[3], 1u);
    ASSERT_TRUE(pit.limiter->exit.has_value());
    EXPECT_EQ(pit.limiter->exit->visit, 1u);

    in.fill(frame_at(21'500, false, false, false), t0 + 21'500'000);
    // The exit record outlives the fill that created it: 21'500 less 20'000 ms.
    EXPECT_EQ(pit.exit->age_ms, 1'500u);

    // A new session's limiter readings are about a new subject: the old ones stop counting.
    const LimiterObservation before = *pit.limiter;
    live::LiveFrame next = frame_at(22'000, false, false, false);
    // The session number is the one identity field that changes, and that is enough to start a new
    // session.
    next.session_num = 3;
    in.fill(std::move(next), t0 + 22'000'000);
    // This observation is a copy taken before the fill, yet its answer changes. It must therefore
    // look at state it shares with the memory, not just at the values copied.
    EXPECT_FALSE(before.current());
    // The exit was 2 s old and would still have been present in the same session; the new session
    // drops it.
    EXPECT_FALSE(pit.exit.has_value());
}

// Fills once outside the lane and once inside, 100 ms later, so there is an entry to record. The
// entry appears, but its request equals an empty summary because no service data stands behind it.
TEST(FrameInputs, LeMansUltimatePublishesNoPitServiceOrLimiter) {
    Inputs in;
    live::LiveFrame f = lmu_frame(sf::green);
    in.fill(f);
    f.on_pit_road = true;
    // Moved by the same 100 ms as the clock below, so the second sample is as fresh as the first.
    f.published_stamp_us += 100'000;
    in.fill(f, kNow + 100'000);
    const PitLaneInputs& pit = in.context.flag_pit.pit;
    EXPECT_EQ(pit.status.box_state, kBoxAbsent);
    EXPECT_FALSE(pit.limiter.has_value());
    EXPECT_FALSE(pit.speeding.has_value());
    ASSERT_TRUE(pit.entry.has_value());  // the pit lane itself is published
    EXPECT_EQ(pit.entry->requested, PitRequestSummary{});
    EXPECT_TRUE(pit.requests.empty());
}

TEST(FrameInputs, RaceOrderAndSessionReadings) {
    Inputs in;
    live::LiveFrame f = iracing_frame(sf::green);
    f.class_position = live::ChannelCheck::valid_u32(4);
    f.laps_completed = live::ChannelCheck::valid_u32(9);
    f.lap_number = live::ChannelCheck::valid_i32(10);
    f.lap_fraction = live::ChannelCheck::valid_f32(0.25f);
    f.incident_count = 3;
    // The test sets the identity before filling, and the position reading takes its generation 2
    // and counter 5 from there. A context without it would give readings tied to no particular
    // session.
    in.context.identity = CalloutSessionIdentity{2, 5, 0};
    const TriggerContext& c = in.fill(f);
    EXPECT_EQ(c.class_race.lap_number, 10u);
    ASSERT_TRUE(c.class_race.position.has_value());
    const PositionObservation& p = *c.class_race.position;
    EXPECT_EQ(p.reading.class_position, 4u);
    EXPECT_EQ(p.reading.completed_laps, 9u);
    EXPECT_EQ(p.reading.session_generation, 2u);
    EXPECT_EQ(p.reading.session_counter, 5u);
    EXPECT_FALSE(p.reading.excluded);
    EXPECT_EQ(p.age_ms, 10u);
    EXPECT_EQ(p.lap_flag, LapFlag::absent);  // no lap completed yet
    EXPECT_FALSE(c.class_race.class_gaps.has_value());
    ASSERT_TRUE(c.session.lap_distance.has_value());
    // Completed laps plus the fraction of the current one: 9 + 0.25. The lap number of 10 counts
    // the lap in progress and would give one lap too many.
    EXPECT_DOUBLE_EQ(*c.session.lap_distance, 9.25);
    ASSERT_TRUE(c.session.incidents.has_value());
    EXPECT_EQ(c.session.incidents->count, 3u);
    // No kernel fuel and pit record: no session limits, no fuel laps.
    EXPECT_FALSE(c.session.time_remaining_s.has_value());
    EXPECT_FALSE(c.session.fuel_laps.has_value());

    // A completed lap and a new place: the lap's age and the change's stamp follow.
    f.laps_completed = live::ChannelCheck::valid_u32(10);
    f.lap_number = live::ChannelCheck::valid_i32(11);
    f.class_position = live::ChannelCheck::valid_u32(3);
    f.published_stamp_us += 500'000;
    in.fill(f, kNow + 500'000);
    const PositionObservation& q = *in.context.class_race.position;
    EXPECT_EQ(q.lap_event_age_ms, 0u);
    EXPECT_EQ(q.lap_flag, LapFlag::clear);
    // The first stamp was kNow - 10'000 and was moved on by 500'000.
    EXPECT_EQ(q.change_stamp_us, kNow + 490'000);  // the sample's stamp

    // In the pit lane the position is excluded, and the lap that went
    // through the pit lane is marked when it is completed.
    f.on_pit_road = true;
    // From here on only the clock advances; the stamp stays at kNow + 490'000. The new pit lane
    // state is still taken up.
    in.fill(f, kNow + 600'000);
    EXPECT_TRUE(in.context.class_race.position->reading.excluded);
    f.on_pit_road = false;
    // The car is out of the lane again before the lap ends, so the flag checked below has to be
    // remembered from the earlier fill.
    in.fill(f, kNow + 650'000);
    f.laps_completed = live::ChannelCheck::valid_u32(11);
    f.lap_number = live::ChannelCheck::valid_i32(12);
    in.fill(f, kNow + 660'000);
    EXPECT_EQ(in.context.class_race.position->lap_flag, LapFlag::set);
    EXPECT_EQ(in.context.class_race.position->lap_event_age_ms, 0u);

    // Off the track, where the simulator says so, the position is excluded too.
    f.on_pit_road = false;
    // The value of on_track counts only when its tag is valid, so both are set. The Le Mans
    // Ultimate frame below sets the value to false without the tag, and its position is not
    // excluded.
    f.on_track_tag = live::SignalTag::valid;
    f.on_track = false;
    in.fill(f, kNow + 700'000);
    EXPECT_TRUE(in.context.class_race.position->reading.excluded);

    // Le Mans Ultimate publishes no incident count here, nor whether the car
    // is on track: its position counts while it is out of the pit lane.
    Inputs lmu;
    live::LiveFrame l = lmu_frame(0);
    l.on_track = false;
    l.class_position = live::ChannelCheck::valid_u32(2);
    l.laps_completed = live::ChannelCheck::valid_u32(1);
    l.lap_number = live::ChannelCheck::valid_i32(2);
    const TriggerContext& lc = lmu.fill(l);
    EXPECT_FALSE(lc.session.incidents.has_value());
    ASSERT_TRUE(lc.class_race.position.has_value());
    EXPECT_FALSE(lc.class_race.position->reading.excluded);
}

// Calls the filler directly, since Inputs::fill wraps a bare frame and has no place for the
// kernel's observations.
TEST(FrameInputs, SessionLimitsAndFuelLapsComeFromTheKernelRecord) {
    Inputs in;
    readout::CommittedFrame c = committed(iracing_frame(sf::green));
    auto obs = std::make_shared<kernel::FuelPitObservations>();
    obs->current_fuel = 30.0f;
    // Fuel laps are the fuel on board divided by the mean consumption: 30.0 / 2.5 gives 12.
    obs->mean_consumption.value = 2.5;
    kernel::FuelPitSessionLimits limits;
    // The state decides whether a limit is used. The issue beside a valid one is just a filler
    // value and does not make it absent.
    limits.remaining_s = ir::SessionLimit{ir::LimitState::valid, live::ChannelIssue::not_published, 1'200.0};
    limits.duration_s = ir::SessionLimit{ir::LimitState::valid, live::ChannelIssue::not_published, 3'600.0};
    // Unbounded and invalid limits both come out absent. Passing on their 0.0 would read as no
    // laps left.
    limits.laps_remaining = ir::SessionLimit{ir::LimitState::unbounded, live::ChannelIssue::not_published, 0.0};
    limits.max_laps = ir::SessionLimit{ir::LimitState::invalid, live::ChannelIssue::non_finite, 0.0};
    obs->session_limits = limits;
    c.observations = obs;
    fill_family_inputs(c, kNow, in.memory, in.context);
    const SessionFuelInputs& s = in.context.session;
    EXPECT_EQ(s.time_remaining_s, 1'200.0);
    EXPECT_EQ(s.session_length_s, 3'600.0);
    EXPECT_FALSE(s.laps_remaining.has_value());  // a timed race has no lap limit
    EXPECT_FALSE(s.total_laps.has_value());
    ASSERT_TRUE(s.fuel_laps.has_value());
    EXPECT_DOUBLE_EQ(*s.fuel_laps, 12.0);
    EXPECT_EQ(s.fuel_plan_phase, 0);  // no strategy readout
}

// The first stop decides the flags: an earliest lap of 0 opens the window, and a planned lap of 0
// means box now. In the second case the window is open but the planned stop is 2 laps away, so the
// car is not called in. Phase 1 goes with stops ahead and phase 2 with none.
TEST(FrameInputs, TheStrategyPlanGivesThePitWindowAndTheFuelPlan) {
    struct Case {
        std::vector<strategy::PlannedStop> stops;
        std::uint8_t phase;
        bool window_open;
        bool box_this_lap;
    };
    const auto stop = [](std::uint32_t earliest, std::uint32_t planned) {
        strategy::PlannedStop s;
        s.earliest_lap_from_now = earliest;
        s.planned_lap_from_now = planned;
        s.latest_lap_from_now = planned + 2;
        return s;
    };
    const Case cases[] = {
        {{stop(3, 5)}, 1, false, false},
        {{stop(0, 2), stop(20, 22)}, 1, true, false},
        {{stop(0, 0)}, 1, true, true},
        {{}, 2, false, false},  // the fuel on board covers the race
    };
    for (const Case& c : cases) {
        readout::CommittedFrame frame = committed(iracing_frame(sf::green));
        readout::StrategyReadoutRecord record;
        record.plan.stops = c.stops;
        record.plan.current_fuel_litres = 40.0;
        // The margin is fuel on board less fuel needed: 40.0 - 44.5 is -4.5 with stops, 40.0 -
        // 35.5 is 4.5 without. These halves are exact in binary, so the check can use plain
        // equality.
        record.plan.total_racing_fuel_litres = c.stops.empty() ? 35.5 : 44.5;
        frame.result.strategy.record = record;
        Inputs in;
        fill_family_inputs(frame, kNow, in.memory, in.context);
        const SessionFuelInputs& s = in.context.session;
        EXPECT_EQ(s.fuel_plan_phase, c.phase) << c.stops.size();
        EXPECT_EQ(s.pit_window_open, c.window_open) << c.stops.size();
        EXPECT_EQ(s.box_this_lap, c.box_this_lap) << c.stops.size();
        // Confirmation stays false even in the case that says to box this lap; the plan alone does
        // not confirm it.
        EXPECT_FALSE(s.box_confirmed);
        // Spare with no stop ahead, short while stops are.
        EXPECT_EQ(s.fuel_margin_litres, c.stops.empty() ? 4.5 : -4.5) << c.stops.size();
        EXPECT_EQ(s.fuel_key, 0u);  // the first stint
    }
}

TEST(FrameInputs, ClassGapViewFromTheAnnouncedSides) {
    readout::CommittedFrame c = committed(iracing_frame(sf::green));
    readout::ClassNeighbourView neighbours;
    neighbours.scoring_session_id = 9;
    neighbours.session_time = 600.2;
    readout::ClassNeighbourReading ahead;
    ahead.kind = readout::ClassReadingKind::seconds;
    ahead.gap_s = 1.5;
    ahead.neighbour_car = 12;
    ahead.neighbour_key[0] = 0x2a;
    ahead.player_progress = 7.25;
    ahead.neighbour_progress = 7.27;
    ahead.sample_time = 600.0;
    neighbours.readings[0] = ahead;
    // Begins as a copy, so the 1.5 s gap is still in it. The kind has to be checked before that
    // gap is used.
    readout::ClassNeighbourReading behind = ahead;
    behind.kind = readout::ClassReadingKind::laps;  // a lap down: no seconds to speak of
    behind.laps = 1;
    neighbours.readings[1] = behind;
    c.rows.class_neighbours = neighbours;
    readout::ClassGapCalloutView callout;
    // The last two numbers are the milliseconds already spent and the full hold, which give the
    // deadline and expiry checked below.
    callout.pair.readings[0] = readout::ClassGapReading{readout::ClassGapKind::seconds, 0, 1.5, 0, 300, 2'000};
    callout.pair.readings[1] = readout::ClassGapReading{readout::ClassGapKind::laps, 0, 0.0, 1, 300, 2'000};
    callout.ahead = true;
    c.class_gap_callout = callout;

    const auto view = class_gap_view(c, 50'000, CalloutSessionIdentity{2, 5, 0}, 12.0);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->session_generation, 2u);
    EXPECT_EQ(view->session_counter, 5u);
    EXPECT_EQ(view->session_key, 9u);
    EXPECT_FALSE(view->behind.has_value());
    ASSERT_TRUE(view->ahead.has_value());
    const ClassGapReading& r = *view->ahead;
    EXPECT_EQ(r.side, GapSide::ahead);
    // The player's progress of 7.25 splits into lap 7 and a fraction of 0.25. Bin 100 at a quarter
    // fits 400 bins to the lap.
    EXPECT_EQ(r.bin, 100);  // a quarter of the lap
    EXPECT_EQ(r.lap_number, 7u);
    // The player, trailing, is at this point at 600.0 s, the sample time, so the car ahead passed
    // it at 598.5 s.
    EXPECT_DOUBLE_EQ(r.trail_time_s - r.lead_time_s, 1.5);
    EXPECT_DOUBLE_EQ(r.trail_time_s, 600.0);
    EXPECT_DOUBLE_EQ(r.current_time_s, 600.2);
    // The neighbour is identified by its key, not by its car number, which is 12 here.
    EXPECT_EQ(r.neighbour, 0x2au);
    EXPECT_EQ(view->start_ms, 50'000u);
    // 50'000 + (2'000 - 300). The expiry below uses the full hold instead: 50'000 + 2'000.
    EXPECT_EQ(view->deadline_ms, 51'700u);  // what is left of the side's hold
    EXPECT_EQ(view->expiry_ms, 52'000u);
    EXPECT_EQ(view->laps_remaining, 12.0);

    // The side the call-out view does not announce is not carried.
    c.class_gap_callout->ahead = false;
    // The other side has a gap in laps, so neither has seconds to offer, and the whole view is
    // absent rather than present with two empty sides.
    EXPECT_FALSE(class_gap_view(c, 50'000, {}, 12.0).has_value());

    // Without the scheduler's clock the inputs carry no gap view.
    c.class_gap_callout->ahead = true;
    FrameInputMemory memory;
    TriggerContext context;
    fill_family_inputs(c, kNow, memory, context);
    EXPECT_FALSE(context.class_race.class_gaps.has_value());
    // The clock set before the first frame survives the session's start.
    FrameInputMemory clocked;
    // This clock is in milliseconds and separate from kNow, which is in microseconds; the view's
    // start time is taken from it.
    clocked.callout_now_ms = [] { return std::uint64_t{50'000}; };
    fill_family_inputs(c, kNow, clocked, context);
    ASSERT_TRUE(context.class_race.class_gaps.has_value());
    EXPECT_EQ(context.class_race.class_gaps->start_ms, 50'000u);
}

// A practice programme's card, its first stage running a ten-lap objective.
readout::ProgrammeCardBlock programme_card(std::uint32_t laps_done) {
    readout::ProgrammeView view;
    view.title = "Long run";
    view.status = readout::ProgrammeRunState::active;
    view.stage_index = 0;
    // The list of stages is empty only during the first pass, so the first stage becomes active
    // with the laps done and the second stays pending with 0. That works because the stage is
    // appended at the very end of the loop body.
    for (const char* id : {"stint-1", "stint-2"}) {
        readout::ProgrammeStage stage;
        stage.id = id;
        stage.state = view.stages.empty() ? readout::StageState::active : readout::StageState::pending;
        readout::StageObjective o;
        o.id = std::string(id) + "-laps";
        o.kind = readout::ObjectiveKind::laps;
        o.state = view.stages.empty() ? readout::ObjectiveState::in_progress : readout::ObjectiveState::pending;
        readout::ObjectiveMeasure m;
        m.unit = readout::MeasureUnit::laps;
        m.comparator = readout::MeasureComparator::at_least;
        m.target = 10.0;
        m.count = readout::ObjectiveCount{view.stages.empty() ? laps_done : 0, 10};
        o.measure = m;
        stage.objectives.push_back(o);
        view.stages.push_back(stage);
    }
    view.run = readout::ProgrammeRun{1, laps_done, std::nullopt};
    readout::ProgrammeCardBlock card;
    card.state = readout::ProgrammeCardState::decided;
    card.plan = readout::ProgrammePlanView{view, readout::SessionPhase::Practice};
    return card;
}

TEST(FrameInputs, TheProgrammeCardGivesTheRunItsFamilyReads) {
    testing::TriggerFixture t;
    t.context.session_type = 0;
    // Puts the real programme family into its slot, so the run filled in from the card also has to
    // be one the family can act on.
    t.scheduler.triggers.families[static_cast<std::size_t>(TriggerFamilyId::programme)] = make_programme_family();
    FrameInputMemory memory;
    std::vector<std::string> keys;
    // The memory is kept across all four cards. The second 5 repeats the halfway mark and must not
    // produce another call.
    for (std::uint32_t laps : {3u, 4u, 5u, 5u}) {
        readout::CommittedFrame c = committed(iracing_frame(sf::green));
        c.result.programme_card = programme_card(laps);
        fill_family_inputs(c, kNow, memory, t.context);
        ASSERT_TRUE(t.context.programme.run.has_value());
        for (std::string& key : t.tick(1'000)) keys.push_back(std::move(key));
    }
    // Read after the loop, so it describes the last card, with five laps done.
    const ProgrammeRunSnapshot& run = *t.context.programme.run;
    ASSERT_EQ(run.stages.size(), 2u);
    EXPECT_TRUE(run.stages[0].marked);
    EXPECT_FALSE(run.stages[1].marked);
    EXPECT_EQ(run.stage_index, 0);
    ASSERT_EQ(run.stages[0].objectives.size(), 1u);
    const ProgrammeObjectiveState& o = run.stages[0].objectives[0];
    EXPECT_EQ(o.status, 1);   // running
    EXPECT_EQ(o.measure, 1);  // counted laps
    EXPECT_EQ(o.counted, 5u);
    EXPECT_EQ(o.required, 10u);
    EXPECT_EQ(o.reason, 5);  // not broken
    EXPECT_FALSE(o.closed);
    // The fifth lap of ten is progress worth a word, once.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(keys[0].starts_with("PROGRAM_PROGRESS-")) << keys[0];

    // Without a programme the run is absent.
    fill_family_inputs(committed(iracing_frame(sf::green)), kNow, memory, t.context);
    // The same memory and context held a run a moment ago, so this shows that the run is cleared
    // and not left over.
    EXPECT_FALSE(t.context.programme.run.has_value());
}

}  // namespace
}  // namespace zv::callouts
