/*
 * Checks which parts of the callout families' memory a session reset clears and which parts quiet
 * mode clears. A table pairs scripts of input changes with the key each should raise, and each
 * script is replayed on the same fixture around a reset or a quieting. The order of those runs
 * matters, because the fixture carries the families' memory from one to the next. Other tests
 * follow one key into the scheduler's queue, or call clear_live and start_over directly on single
 * families.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "callouts/class_positions.hpp"
#include "callouts/flag_triggers.hpp"
#include "callouts/gap_alerts.hpp"
#include "callouts/opponent_pits.hpp"
#include "callouts/pit_exit.hpp"
#include "callouts/pit_lane_triggers.hpp"
#include "callouts/session_fuel_triggers.hpp"
#include "callouts/session_reset.hpp"
#include "trigger_fixture.hpp"

namespace zv::callouts {
namespace {

using testing::Keys;
using testing::TriggerFixture;

// The member initialiser runs once TriggerFixture is built, so scheduler.triggers exists, and
// before the constructor body, so the session and fuel families are installed first. Holding book
// lets a test read the stint counts those families keep.
struct FamiliesFixture : TriggerFixture {
    std::shared_ptr<StintBook> book = install_session_fuel_families(scheduler.triggers);
    FamiliesFixture() {
        install_flag_triggers(scheduler.triggers);
        install_pit_lane_triggers(scheduler.triggers);
        context.track_location = 0;
    }
    void reset() {
        CalloutCommands out;
        reset_callout_session(scheduler, out);
    }
    void quiet() {
        CalloutCommands out;
        quiet_callouts(scheduler, now(), out);
    }
};

struct Step {
    std::int64_t after_ms;
    std::function<void(FamiliesFixture&)> set;
};

// Gathers the keys of every tick and compares whole keys at the end, so it does not matter which
// tick made the call, and a repeat under another running number does not count. The fixture keeps
// its memory between calls, which makes a second run a true repeat.
bool raises(FamiliesFixture& f, const std::vector<Step>& script, const std::string& key) {
    Keys all;
    for (const Step& step : script) {
        step.set(f);
        for (std::string& k : f.tick(step.after_ms)) all.push_back(std::move(k));
    }
    return std::ranges::find(all, key) != all.end();
}

const PitServiceRequest kTyres{PitRequestChange::tyres, 3, {}, {}, 1, 1};

void pit_exit(FamiliesFixture& f) {
    PitTyreReport tyres;
    tyres.percent = {90, 92, 95, 96};
    tyres.tread.fill(1.0f);
    f.pit().exit = PitExitRecord{PitRequestSummary{20.0, std::nullopt, kRequestFuel | 0x0f}, PitStopId{1, 1, 2, 9},
                                 0, 1, tyres};
}

struct Case {
    const char* name;
    std::vector<Step> script;
    std::string key;
    bool kept_across_reset = false;                  // the family keeps what it announced
    std::function<bool(FamiliesFixture&)> live = {};  // the live part, held after the script
};

std::vector<Case> cases() {
    // The returned lambdas capture by value because the steps run after the helper's own argument
    // is gone.
    const auto remaining_s = [](double s) { return [s](FamiliesFixture& f) { f.context.session.time_remaining_s = s; }; };
    const auto laps = [](std::uint32_t n) { return [n](FamiliesFixture& f) { f.context.session.laps_remaining = n; }; };
    const auto incidents = [](double time_s, std::uint32_t count) {
        return [=](FamiliesFixture& f) { f.context.session.incidents = IncidentsObservation{time_s, {}, count}; };
    };
    const auto flags = [](bool black) {
        return [black](FamiliesFixture& f) {
            DriverFlags d{};
            d.black = black;
            f.flags().driver = d;
        };
    };
    // With 90 s a lap and lap_distance at 3.5, the remaining half lap takes 45 s. That leaves 55
    // of the 100 s at the line, less than another full lap needs.
    const auto pace = [](FamiliesFixture& f) {
        f.context.session_type = 1;
        f.context.lap_time_estimate_s = 90.0;
        f.context.lap_timing_valid = true;
        f.context.current_lap = 4;
        f.context.session.lap_distance = 3.5;
        f.context.session.time_remaining_s = 100.0;
    };
    std::vector<Step> exit_script{{0, pit_exit}};
    // Nine empty steps of 250 ms add 2250 ms in which the recap may come, while the exit record
    // from the first step stays in place.
    for (int i = 0; i < 9; ++i) exit_script.push_back({250, [](FamiliesFixture&) {}});
    // Several rows set a starting value first and then move past a mark: 905 s to 890 s passes 900
    // s, the 15 minutes in t15.
    return {
        {"minutes remaining", {{100, remaining_s(905.0)}, {100, remaining_s(890.0)}}, "SESSION_TIME-g7c3-t15"},
        {"laps remaining", {{100, laps(3)}, {100, laps(2)}}, "SESSION_TIME-g7c3-l2"},
        {"last chance", {{100, pace}}, "QUALI_LAST_CHANCE-g7c3-l4"},
        {"incidents", {{100, incidents(100.0, 0)}, {100, incidents(100.25, 1)}}, "PERSONAL_INCIDENTS-g7c3-incident1"},
        {"fuel laps", {{100, [](FamiliesFixture& f) { f.context.session.fuel_laps = 2.5; }}}, "FUEL_LAPS-g7c3-b3-f0"},
        {"pit window in the first stint",
         {{100,
           [](FamiliesFixture& f) {
               f.context.track_location = 1;
               f.context.session.pit_window_open = false;
           }},
          {10'000,
           [](FamiliesFixture& f) {
               // Going from 1 to 0 makes the book count stint 1, the s1 in the key. The key can
               // only come back after a reset because the count then restarts from 0.
               f.context.track_location = 0;
               f.context.session.pit_window_open = true;
           }}},
         "PIT_WINDOW-g7c3-w-s1"},
        {"driver flags", {{250, flags(false)}, {250, flags(true)}}, "FLAG_BLACK-g7c3-n1"},
        {"pit service request",
         {{100,
           [](FamiliesFixture& f) {
               f.context.track_location = 1;
               f.pit().requests = {{20'000, kTyres}};
           }}},
         "PIT_SERVICE_REQUESTS-g7c3-request1", false,
         [](FamiliesFixture& f) { return pit_request_holds(f.scheduler.triggers, kTyres); }},
        // The last stop seen stays, so the same stop is not recapped again.
        {"pit exit", exit_script, "PIT_EXIT_REQUESTED_RECAP-g7c3-v2x9", true,
         [](FamiliesFixture& f) {
             // Dereferences the exit record, so the script must have run first. The record is
             // still there after a reset, which is given only the scheduler.
             return pit_exit_holds(f.scheduler.triggers,
                                   PitExitRecap{*f.pit().exit->requested, PitStopId{1, 1, 2, 9}});
         }},
    };
}

TEST(FamilyReset, ANewSessionRaisesWhatWasRaisedFirstAgain) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        FamiliesFixture f;
        ASSERT_TRUE(raises(f, c.script, c.key));
        // The replay goes back to the first step, so the same mark is passed again and only the
        // family's memory can stop the call.
        EXPECT_FALSE(raises(f, c.script, c.key));  // the memory holds it back
        if (c.live) {
            EXPECT_TRUE(c.live(f));
        }
        f.reset();
        if (c.live) {
            EXPECT_FALSE(c.live(f));
        }
        EXPECT_EQ(raises(f, c.script, c.key), !c.kept_across_reset);
    }
    FamiliesFixture f;
    f.context.track_location = 1;
    f.tick(100);
    f.context.track_location = 0;
    f.tick(100);
    ASSERT_EQ(f.book->stint, 1u);
    f.reset();
    EXPECT_EQ(f.book->stint, 0u);
    EXPECT_EQ(f.book->pit_exits, 0u);
}

TEST(FamilyReset, QuietClearsOnlyTheLiveParts) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        FamiliesFixture f;
        ASSERT_TRUE(raises(f, c.script, c.key));
        f.quiet();
        if (c.live) {
            EXPECT_FALSE(c.live(f));
        }
        // What was announced stays announced: the session goes on.
        EXPECT_FALSE(raises(f, c.script, c.key));
    }
}

TEST(FamilyReset, TheSameKeyIsAdmittedAgainAfterAReset) {
    FamiliesFixture f;
    // Uses advance_ms and step so that the call lands in scheduler.normal, where admission can be
    // checked. The queue must be empty after the reset, or the later size of 1 could be the old
    // entry.
    const auto step_at = [&](double remaining_s) {
        f.context.session.time_remaining_s = remaining_s;
        f.advance_ms(100);
        f.step();
    };
    step_at(905.0);
    step_at(890.0);
    ASSERT_EQ(f.scheduler.normal.size(), 1u);
    EXPECT_EQ(f.scheduler.normal[0].key, "SESSION_TIME-g7c3-t15");
    f.reset();
    ASSERT_TRUE(f.scheduler.normal.empty());
    step_at(905.0);
    step_at(890.0);
    ASSERT_EQ(f.scheduler.normal.size(), 1u);
    EXPECT_EQ(f.scheduler.normal[0].key, "SESSION_TIME-g7c3-t15");
    EXPECT_EQ(f.scheduler.counters.dedupe_refused, 0u);
}

// Quiet mode keeps what the session still counts on (update laps, running
// numbers, the periodic count, the session introduced).
TEST(FamilyReset, MemoriesKeepTheirSessionPartsWhenQuieted) {
    GapAlertTriggers gaps;
    // Run again before start_over, since clear_live has already emptied some of these fields and
    // the second check would otherwise prove nothing about them.
    const auto arm_gaps = [&] {
        gaps.state.pending = PendingGapAlert{};
        gaps.state.pending->active = true;
        gaps.state.trackers[0].has_previous = true;
        gaps.state.trackers[1].threshold_latch = true;
        gaps.state.update_laps = 2;
    };
    arm_gaps();
    gaps.clear_live();
    ASSERT_TRUE(gaps.state.pending);
    EXPECT_FALSE(gaps.state.pending->active);
    EXPECT_FALSE(gaps.state.trackers[0].has_previous);
    EXPECT_FALSE(gaps.state.trackers[1].threshold_latch);
    EXPECT_EQ(gaps.state.update_laps, 2u);
    arm_gaps();
    gaps.start_over();
    EXPECT_FALSE(gaps.state.pending);
    EXPECT_EQ(gaps.state.update_laps, 0u);

    OpponentPitTriggers pits;
    pits.state.call_ids = 5;
    pits.state.entry_ids = 7;
    pits.state.last_session_time = 3.0;
    pits.state.recent.emplace_back();
    pits.clear_live();
    EXPECT_FALSE(pits.state.last_session_time);
    EXPECT_TRUE(pits.state.recent.empty());
    EXPECT_EQ(pits.state.call_ids, 5u);
    EXPECT_EQ(pits.state.entry_ids, 7u);
    pits.start_over();
    EXPECT_EQ(pits.state.call_ids, 0u);

    // Both calls must give the same result here: held is dropped while periodic_laps stays at 2,
    // even after start_over.
    for (const bool reset : {false, true}) {
        PositionChangeTriggers positions;
        positions.state.held = 3;
        positions.state.periodic_laps = 2;
        reset ? positions.start_over() : positions.clear_live();
        EXPECT_FALSE(positions.state.held) << reset;
        EXPECT_EQ(positions.state.periodic_laps, 2) << reset;
    }

    // The introduction forgets its episode but not the session it introduced.
    FamiliesFixture f;
    // The pointer is fetched once and read after both the quieting and the reset, so the state
    // must be cleared in place, not replaced.
    IntroductionState* intro = introduction_state(f.scheduler.triggers);
    ASSERT_NE(intro, nullptr);
    for (const bool reset : {false, true}) {
        intro->last = ConditionsObservation{};
        intro->episode = IntroductionState::Episode{};
        reset ? f.reset() : f.quiet();
        EXPECT_FALSE(intro->episode) << reset;
        EXPECT_TRUE(intro->last) << reset;
    }

    PitSpeedingFamily speeding;
    speeding.episode = 4;
    speeding.episode_open = true;
    speeding.state = PitSpeedingFamily::State::raised;
    speeding.clear_live();
    EXPECT_FALSE(speeding.episode_open);
    EXPECT_EQ(speeding.state, PitSpeedingFamily::State::none);
    EXPECT_EQ(speeding.episode, 4u);
    speeding.start_over();
    EXPECT_EQ(speeding.episode, 0u);
}

}  // namespace
}  // namespace zv::callouts
