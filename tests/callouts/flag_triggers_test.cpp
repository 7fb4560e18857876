/*
 * Feeds hand-made flag blocks to the flag families and compares the exact list of keys each tick
 * raises. The fixture's helpers write one block, move that block's own clock if it has one, and
 * then tick the scheduler. Calls come from changes between ticks, so the tests usually send a tick
 * with the flags down before raising one. Keys carry a running number or a caution episode number,
 * which the payloads and the booking calls must match. Everything in raised belongs to the latest
 * tick.
 */
#include "callouts/flag_triggers.hpp"

#include <gtest/gtest.h>

#include "trigger_fixture.hpp"

namespace zv::callouts {
namespace {

using testing::Keys;
using testing::TriggerFixture;

struct FlagFixture : TriggerFixture {
    FlagFixture() {
        install_flag_triggers(scheduler.triggers);
        context.track_location = 0;
    }
    DebrisBlock& debris() { return flags().debris; }
    // The caution block one tick `after_ms` later on both clocks.
    Keys caution_tick(std::uint32_t word, std::int64_t after_ms = 500) {
        CautionBlock& c = flags().caution;
        c.present = true;
        c.flags = word;
        c.time_ms += static_cast<std::uint64_t>(after_ms);
        ++c.sample_counter;
        return tick(after_ms);
    }
    Keys start_tick(std::uint8_t state, std::uint32_t word, std::int64_t after_ms = 250) {
        StartBlock& s = flags().start;
        s.present = true;
        s.state = state;
        s.flags = word;
        // This block keeps its time in seconds, so a 250 ms tick adds 0.25. A test that ticks by
        // another helper has to move time_s itself.
        s.time_s += static_cast<double>(after_ms) / 1000.0;
        return tick(after_ms);
    }
    // The signals block is given no clock here, so a gap in it is made only through after_ms.
    Keys signal_tick(std::uint32_t word, std::int64_t after_ms = 250) {
        flags().signals.present = true;
        flags().signals.flags = word;
        return tick(after_ms);
    }
    Keys driver_tick(DriverFlags f, std::int64_t after_ms = 250) {
        flags().driver = f;
        return tick(after_ms);
    }
};

TEST(FlagTriggers, DebrisRisesOnceAndAFurledFlagIsCalledAfterASecond) {
    FlagFixture f;
    f.debris().furled = false;
    f.debris().debris = true;
    EXPECT_EQ(f.tick(), Keys{"FLAG_DEBRIS-g7c3-n1"});
    EXPECT_EQ(f.tick(250), Keys{});

    // 900 ms of furled flag: nothing, and its end is silent.
    f.debris().furled = true;
    EXPECT_EQ(f.run(3, 450), Keys{});  // ticks at 0, 450, 900 ms of the episode
    f.debris().furled = false;
    EXPECT_EQ(f.tick(250), Keys{});

    // 1000 ms: called once; its end is called only once the call was delivered.
    f.debris().furled = true;
    EXPECT_EQ(f.tick(250), Keys{});
    // The episode starts at the tick before, so two ticks of 500 ms bring it to exactly 1000 ms.
    // The number is 2 because debris took 1 and the 900 ms episode used none.
    EXPECT_EQ(f.run(2, 500), Keys{"FLAG_FURLED-g7c3-n2"});
    EXPECT_EQ(f.run(2, 400), Keys{});
    f.debris().furled = false;
    // Nothing was booked as spoken for call 2, so the end of the flag stays silent.
    EXPECT_EQ(f.tick(250), Keys{});

    f.debris().furled = true;
    f.tick(250);
    EXPECT_EQ(f.run(2, 500), Keys{"FLAG_FURLED-g7c3-n3"});
    book_flag_spoken(f.scheduler.triggers, FlagFurled{2});  // an old episode books nothing
    f.debris().furled = false;
    EXPECT_EQ(f.tick(250), Keys{});

    f.debris().furled = true;
    f.tick(250);
    f.run(2, 500);
    // Booking 4 matches the episode now open, so its end is called. The cleared key reuses n4
    // instead of taking a new number.
    book_flag_spoken(f.scheduler.triggers, FlagFurled{4});
    f.debris().furled = false;
    EXPECT_EQ(f.tick(250), Keys{"FLAG_FURLED_CLEARED-g7c3-n4"});
    EXPECT_EQ(f.raised[0].urgency, 3);
}

TEST(FlagTriggers, SignalsRiseOnlyOnceArmedInARace) {
    FlagFixture f;
    // Ten to go already up on the first look: armed, not called.
    EXPECT_EQ(f.signal_tick(session_flag::ten_to_go), Keys{});
    EXPECT_EQ(f.signal_tick(session_flag::ten_to_go), Keys{});
    // The bit has to drop first, because one that stays up gives no new edge.
    EXPECT_EQ(f.signal_tick(0), Keys{});
    // Two bits rise on the same tick and share one run of numbers, with crossed first. That is why
    // ten to go carries number 2 in its key.
    EXPECT_EQ(f.signal_tick(session_flag::ten_to_go | session_flag::crossed), (Keys{"FLAG_CROSSED-g7c3-n1",
                                                                                   "TEN_TO_GO-g7c3-n2"}));
    EXPECT_EQ(std::get<FlagSignal>(f.raised[1].payload).signal, 1);
    EXPECT_TRUE(flag_signal_pending(f.scheduler.triggers, std::get<FlagSignal>(f.raised[1].payload)));
    f.signal_tick(0);
    // A signal call is pending only while its flag is up, so the same call no longer holds after
    // the bit drops.
    EXPECT_FALSE(flag_signal_pending(f.scheduler.triggers, FlagSignal{2, 1}));

    // A gap of 501 ms re-arms: the first tick after it cannot raise.
    EXPECT_EQ(f.signal_tick(session_flag::five_to_go, 501), Keys{});
    f.signal_tick(0);
    EXPECT_EQ(f.signal_tick(session_flag::five_to_go), Keys{"FIVE_TO_GO-g7c3-n3"});

    // Muted by its row's bit (22 is FIVE_TO_GO), held, or outside a race: nothing.
    f.scheduler.settings.mute_mask = std::uint64_t{1} << 22;
    // Each blocked attempt starts by dropping the bit. Without a fresh edge, an empty result would
    // say nothing about the mute, the hold or the session type.
    f.signal_tick(0);
    EXPECT_EQ(f.signal_tick(session_flag::five_to_go), Keys{});
    f.scheduler.settings.mute_mask = 0;
    f.context.callouts_held = true;
    f.signal_tick(0);
    EXPECT_EQ(f.signal_tick(session_flag::five_to_go), Keys{});
    f.context.callouts_held = false;
    f.context.session_type = 1;
    f.signal_tick(0);
    EXPECT_EQ(f.signal_tick(session_flag::five_to_go), Keys{});
}

TEST(FlagTriggers, GreenAfterALocalYellowComesThreeSecondsAfterTheFlagsClear) {
    FlagFixture f;
    f.caution_tick(0);
    f.caution_tick(session_flag::yellow);
    Keys keys;
    for (int i = 0; i < 6; ++i) keys = f.caution_tick(0);  // cleared 0 .. 2500 ms
    EXPECT_EQ(keys, Keys{});
    // The seventh clear tick reaches the three seconds. A local yellow needs no green flag for
    // this, unlike the full-course caution in the next test.
    EXPECT_EQ(f.caution_tick(0), Keys{"FLAG_GREEN-g7c3-clear1"});  // 3000 ms
    EXPECT_FALSE(std::get<FlagGreen>(f.raised[0].payload).full_course);
    EXPECT_TRUE(green_still_announced(f.scheduler.triggers, FlagGreen{1, false}));
    EXPECT_EQ(f.caution_tick(0), Keys{});
}

TEST(FlagTriggers, GreenAfterAFullCourseCautionNeedsTheGreenFlagWithinThreeSeconds) {
    FlagFixture f;
    f.caution_tick(0);
    f.caution_tick(session_flag::caution);
    f.caution_tick(0);
    // Green arrives 500 ms after the caution cleared, well inside the window, and is called at
    // once without waiting for three seconds.
    EXPECT_EQ(f.caution_tick(session_flag::green), Keys{"FLAG_GREEN-g7c3-clear1"});
    EXPECT_TRUE(std::get<FlagGreen>(f.raised[0].payload).full_course);

    // Flags clear for 3 s without a green: the episode ends unspoken.
    f.caution_tick(session_flag::caution_waving);
    // Seven clear ticks span 0 to 3000 ms, so the episode is already over when the green flag
    // comes.
    for (int i = 0; i < 7; ++i) f.caution_tick(0);
    EXPECT_EQ(f.caution_tick(session_flag::green), Keys{});

    // Not allowed in quiet verbosity, nor from the pit lane.
    f.scheduler.settings.base_profile.verbosity = CalloutVerbosity::Quiet;
    f.caution_tick(session_flag::yellow);
    // Eight clear ticks reach 3500 ms, past the point where a local yellow would otherwise get its
    // green call.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(f.caution_tick(0), Keys{});
}

TEST(FlagTriggers, StartSequenceCallsTheLightsAndTheGo) {
    FlagFixture f;
    f.start_tick(3, 0);
    EXPECT_EQ(f.start_tick(3, session_flag::start_ready), Keys{"START_READY-g7c3-n1"});
    EXPECT_EQ(f.raised[0].urgency, 1);
    EXPECT_EQ(f.start_tick(3, session_flag::start_set), Keys{});
    EXPECT_EQ(f.start_tick(4, session_flag::start_go), Keys{"START_GO-g7c3-n2"});
    EXPECT_EQ(f.start_tick(4, session_flag::green), Keys{});

    // Without a go within 2 s of racing, none is called.
    FlagFixture late;
    late.start_tick(3, 0);
    late.start_tick(3, session_flag::start_set);
    late.start_tick(4, 0);
    // The first tick in state 4 starts the two seconds and these eight bring it to 2000 ms, so the
    // go below comes at 2250 ms.
    for (int i = 0; i < 8; ++i) late.start_tick(4, 0);
    EXPECT_EQ(late.start_tick(4, session_flag::start_go), Keys{});

    // Joining a race already under way calls nothing.
    FlagFixture joined;
    joined.start_tick(4, 0);
    joined.start_tick(4, session_flag::start_set);
    EXPECT_EQ(joined.start_tick(4, session_flag::start_go), Keys{});
}

TEST(FlagTriggers, RestartsAreCalledBeforeTheStartAndAfterACaution) {
    FlagFixture f;
    f.start_tick(3, 0);
    EXPECT_EQ(f.start_tick(3, session_flag::one_lap_to_green), Keys{"ONE_LAP_TO_GREEN-g7c3-n1"});
    // One lap to green is still up from the tick before, so only the newly risen green_held is
    // called.
    EXPECT_EQ(f.start_tick(3, session_flag::one_lap_to_green | session_flag::green_held),
              Keys{"GREEN_HELD-g7c3-n2"});
    f.start_tick(4, session_flag::start_go);  // no lights were seen: the start is done, uncalled
    EXPECT_EQ(f.raised.size(), 0u);
    EXPECT_EQ(f.start_tick(4, session_flag::one_lap_to_green), Keys{});  // no caution yet
    // The caution tick also drops one_lap_to_green, which lets the bit rise again on the next
    // tick, now with a caution behind it.
    f.start_tick(4, session_flag::caution);
    EXPECT_EQ(f.start_tick(4, session_flag::caution | session_flag::one_lap_to_green),
              Keys{"ONE_LAP_TO_GREEN-g7c3-n3"});

    // Outside a race the family is silent.
    FlagFixture practice;
    practice.context.session_type = 0;
    practice.start_tick(3, 0);
    EXPECT_EQ(practice.start_tick(3, session_flag::start_ready), Keys{});
}

TEST(FlagTriggers, DriverFlagsRiseWithTheirKindsAndUrgencies) {
    struct Case {
        // A pointer to member lets one loop raise a single flag per row while the others stay
        // down.
        bool DriverFlags::* flag;
        const char* key;
        std::uint8_t urgency;
    };
    const Case cases[] = {
        {&DriverFlags::black, "FLAG_BLACK-g7c3-n1", 1},       {&DriverFlags::meatball, "FLAG_MEATBALL-g7c3-n1", 1},
        {&DriverFlags::disqualified, "FLAG_DQ-g7c3-n1", 1},   {&DriverFlags::red, "FLAG_RED-g7c3-n1", 1},
        {&DriverFlags::yellow, "FLAG_YELLOW-g7c3-n1", 2},     {&DriverFlags::caution, "FLAG_YELLOW-g7c3-n1", 2},
        {&DriverFlags::blue, "FLAG_BLUE-g7c3-n1", 2},         {&DriverFlags::white, "LASTLAP-g7c3-n", 2},
        {&DriverFlags::checkered, "FLAG_CHECKERED-g7c3-n1", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        FlagFixture f;
        f.driver_tick({});
        DriverFlags on{};
        on.*c.flag = true;
        EXPECT_EQ(f.driver_tick(on), Keys{c.key});
        EXPECT_EQ(f.raised.at(0).urgency, c.urgency);
        EXPECT_EQ(f.driver_tick(on), Keys{});
        // A tick without the block keeps the previous values: no edge is invented.
        f.flags().driver.reset();
        EXPECT_EQ(f.tick(250), Keys{});
        EXPECT_EQ(f.driver_tick(on), Keys{});
    }
}

TEST(FlagTriggers, YellowsCarryTheCautionEpisodeAndBluesRepeatEveryTwentySeconds) {
    FlagFixture f;
    f.caution_tick(0);
    f.flags().driver = DriverFlags{};
    f.caution_tick(0);
    // caution_tick leaves the driver block alone, so both blocks change on the same tick. The call
    // comes from the driver flag, and its payload carries the episode from the caution block.
    f.flags().driver->caution = true;
    EXPECT_EQ(f.caution_tick(session_flag::caution), Keys{"FLAG_YELLOW-g7c3-n1"});
    EXPECT_EQ(std::get<FlagYellow>(f.raised[0].payload), (FlagYellow{1, true, false}));
    f.flags().driver->caution_waving = true;  // waving starts: called again
    EXPECT_EQ(f.caution_tick(session_flag::caution | session_flag::caution_waving), Keys{"FLAG_YELLOW-g7c3-n2"});
    EXPECT_TRUE(std::get<FlagYellow>(f.raised[0].payload).waving);

    FlagFixture blue;
    DriverFlags on{};
    on.blue = true;
    Keys keys = blue.driver_tick(on, 0);
    // The ticks run to 45 s, which takes in the repeats at 20 s and 40 s but not a fourth call at
    // 60 s.
    for (int i = 0; i < 45; ++i) {
        for (const std::string& k : blue.driver_tick(on, 1'000)) keys.push_back(k);
    }
    EXPECT_EQ(keys, (Keys{"FLAG_BLUE-g7c3-n1", "FLAG_BLUE-g7c3-n2", "FLAG_BLUE-g7c3-n3"}));  // 0, 20, 40 s
}

TEST(FlagTriggers, HeldCallOutsSilenceTheLiveFamiliesButNotTheDriverFlags) {
    FlagFixture f;
    // Every block gets a first look with its flags down, so the changes made under the hold are
    // real edges. Of the four that rise together, only black is called.
    f.caution_tick(0);
    f.signal_tick(0);
    f.signal_tick(0);
    f.start_tick(3, 0);
    f.flags().driver = DriverFlags{};
    f.tick(100);
    f.context.callouts_held = true;
    f.flags().signals.flags = session_flag::crossed;
    f.flags().start.flags = session_flag::start_ready;
    f.flags().start.time_s += 0.1;
    f.flags().driver->black = true;
    EXPECT_EQ(f.caution_tick(session_flag::yellow, 100), Keys{"FLAG_BLACK-g7c3-n1"});
    // Released: the episodes start over, so the edges seen while held are not called.
    f.context.callouts_held = false;
    f.flags().start.time_s += 0.1;
    EXPECT_EQ(f.caution_tick(session_flag::yellow, 100), Keys{});
}

}  // namespace
}  // namespace zv::callouts
