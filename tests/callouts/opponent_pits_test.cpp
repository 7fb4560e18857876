/*
 * Drives the trigger that calls out class rivals turning into the pits, tick by tick, and gathers
 * the candidates it raises. PitRun holds the trigger's memory, the view of the cars and the time;
 * a test changes a car in the view and ticks, and the trigger compares the view with what it
 * remembers. The last two tests go below the trigger: one to the filter that picks the entries
 * that still count, the other to the registry that gives back a row view for an observation.
 */
#include "callouts/opponent_pits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace zv::callouts {
namespace {

constexpr std::uint8_t kLeader = kind_byte(CalloutKind::OPPONENT_PIT_LEADER);
constexpr std::uint8_t kNearby = kind_byte(CalloutKind::OPPONENT_PIT_NEARBY);

// A race with the driver fifth in class; cars are named by their class
// position and sit on track until a test moves them.
struct PitRun {
    OpponentPitState state;
    CalloutSettings settings;
    TriggerContext context;
    OpponentPitView view;
    std::uint64_t now = 70'000;
    std::vector<CalloutCandidate> out;

    explicit PitRun(std::vector<std::uint32_t> positions = {1, 2, 3, 4, 5, 6, 7, 8}) {
        // The 7 and 3 come back in the candidate's key as g7c3.
        context.identity = {7, 3, 0};
        context.session_type = 2;
        view.age_ms = 20;
        view.session_time = 500.0;
        view.second_time = 500.0;
        view.driver_class_position = 5;
        for (const std::uint32_t p : positions) {
            if (p == 5) continue;
            OpponentPitCarReading car;
            // Slots are twice the position, so they are distinct and stay below 64; slot 10 would
            // be the driver's and is left empty.
            car.car_index = p * 2;
            car.identity[0] = static_cast<std::uint8_t>(p);
            car.class_position = p;
            car.surface = kSurfaceOnTrack;
            car.eligible = car.present = true;
            view.cars.push_back(car);
        }
        // Lets the watch see the cars on track before a test moves one. An entry is a change from
        // what was seen before, so without these ticks the first enter() would look like a car
        // that joined in the pits.
        tick();
        tick();
    }

    OpponentPitCarReading& car(std::uint32_t position) {
        // The result of the search is not checked: the position must be in the roster, and 5, the
        // driver's, is not.
        return *std::ranges::find(view.cars, position, &OpponentPitCarReading::class_position);
    }

    std::vector<CalloutCandidate> tick(std::uint64_t ms = 100) {
        // The view's times, its counter and now move together, so 100 ms adds 0.1 s to both
        // session times and one to the counter.
        view.session_time += ms / 1000.0;
        view.second_time += ms / 1000.0;
        ++view.tick_counter;
        now += ms;
        // The trigger reads this copy, so an edit to view counts from the next tick.
        context.class_race.opponent_pits = view;
        std::vector<CalloutCandidate> raised;
        run_opponent_pits(state, now, context, settings, raised);
        out.insert(out.end(), raised.begin(), raised.end());
        // Just this tick's candidates; out keeps those of the whole run.
        return raised;
    }

    std::vector<CalloutCandidate> enter(std::uint32_t position) {
        // The car stays in this state on later ticks until the test moves it again.
        car(position).surface = kSurfaceApproachingPits;
        return tick();
    }

    std::vector<std::uint8_t> kinds() const {
        std::vector<std::uint8_t> kinds;
        for (const CalloutCandidate& c : out) kinds.push_back(c.kind);
        return kinds;
    }
};

const OpponentPit& pit_of(const CalloutCandidate& c) { return std::get<OpponentPit>(c.payload); }

TEST(OpponentPits, TheLeaderPitting) {
    PitRun run;
    const auto raised = run.enter(1);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].kind, kLeader);
    EXPECT_EQ(raised[0].urgency, 2);
    EXPECT_EQ(raised[0].key, "OPPONENT_PIT_LEADER-g7c3-approach" + std::to_string(pit_of(raised[0]).call_id));
    ASSERT_EQ(pit_of(raised[0]).cars.size(), 1u);
    EXPECT_EQ(pit_of(raised[0]).cars[0].class_position, 1u);
    EXPECT_EQ(pit_of(raised[0]).who, static_cast<std::uint8_t>(OpponentPitWho::leader));
    // One stop, one entry.
    run.tick();
    // Going on from the approach to the stall is the same stop, so the count stays at one.
    run.car(1).surface = kSurfacePitStall;
    run.tick();
    EXPECT_EQ(run.out.size(), 1u);
}

TEST(OpponentPits, RivalsWithinTwoPlacesOfTheDriver) {
    PitRun run;
    // With the driver fifth, places 3 and 7 are exactly two away and count. Places 8 and 2 are
    // three away, and neither is the leader, so they raise nothing.
    run.enter(3);
    run.enter(7);
    run.enter(8);
    run.enter(2);
    EXPECT_EQ(run.kinds(), (std::vector<std::uint8_t>{kNearby, kNearby}));
    EXPECT_EQ(pit_of(run.out[0]).cars[0].class_position, 3u);
    EXPECT_EQ(pit_of(run.out[1]).cars[0].class_position, 7u);
}

TEST(OpponentPits, ABurstOfNearbyEntriesEndsInOneGroupCall) {
    PitRun run;
    // The four cars enter 100 ms apart. The first two get a call of their own, the third turns the
    // call into a group of 3, 4 and 6, and the fourth adds nothing although it is in range.
    for (const std::uint32_t p : {3, 4, 6, 7}) run.enter(p);
    ASSERT_EQ(run.kinds(), (std::vector<std::uint8_t>{kNearby, kNearby, kNearby}));
    const OpponentPit& group = pit_of(run.out[2]);
    EXPECT_EQ(group.who, static_cast<std::uint8_t>(OpponentPitWho::group));
    ASSERT_EQ(group.cars.size(), 3u);
    EXPECT_EQ(group.cars[0].class_position, 3u);
    EXPECT_EQ(group.cars[2].class_position, 6u);
}

TEST(OpponentPits, LateEntriesOfABurstAndANewBurstAfterQuiet) {
    PitRun run;
    run.enter(3);
    for (int i = 0; i < 30; ++i) run.tick();  // 3 s after the burst started
    // Car 4 is one place away and would count alone, but it enters 3.1 s after car 3, too late for
    // that burst and too early for a new one.
    run.enter(4);
    EXPECT_EQ(run.out.size(), 1u);
    for (int i = 0; i < 125; ++i) run.tick();  // 12.5 s of quiet
    run.enter(6);
    EXPECT_EQ(run.out.size(), 2u);
}

TEST(OpponentPits, ACarThatJoinedInThePitsGivesNothing) {
    PitRun run({1, 2, 3});
    OpponentPitCarReading late = run.view.cars.back();
    // The copy of the third car needs its own slot and identity, since two cars in one slot make
    // the whole view unusable. Place 4 is within range, so silence here comes from the car never
    // having been seen on track.
    late.car_index = 40;
    late.identity[0] = 40;
    late.class_position = 4;
    late.surface = kSurfaceApproachingPits;
    run.view.cars.push_back(late);
    run.tick();
    run.tick();
    EXPECT_TRUE(run.out.empty());
}

TEST(OpponentPits, ARecentCallLapsesAfterEightSecondsOrWhenItsCarMoves) {
    PitRun run;
    run.enter(1);
    const OpponentPit call = pit_of(run.out.front());
    const std::uint64_t entry = run.state.recent.front().entry_ms;
    EXPECT_EQ(entry, run.now - 20);  // less the view's age
    // The window is half open: it counts at 7,999 ms after the entry and is over at 8,000.
    EXPECT_TRUE(opponent_pit_call_current(run.state, call, entry + 7'999));
    EXPECT_FALSE(opponent_pit_call_current(run.state, call, entry + 8'000));
    EXPECT_EQ(current_opponent_pit_calls(run.state, run.view, run.now, run.settings).size(), 1u);
    // Reaching pit road ends the call early, long before the eight seconds are up.
    run.car(1).on_pit_road = true;
    run.tick();
    EXPECT_FALSE(opponent_pit_call_current(run.state, call, run.now));
    EXPECT_TRUE(current_opponent_pit_calls(run.state, run.view, run.now, run.settings).empty());
}

TEST(OpponentPits, AnUnusableViewClearsTheWatch) {
    // Each change breaks one condition: a suspended view, an age of 200 ms, slot 64 when the last
    // is 63, two cars in one slot, a time that is not a number. The NaN survives the tick's
    // addition. A fresh run for each means the watch was filled before it was spoiled.
    for (const auto spoil : std::vector<void (*)(OpponentPitView&)>{
             [](OpponentPitView& v) { v.suspended = true; },
             [](OpponentPitView& v) { v.age_ms = 200; },
             [](OpponentPitView& v) { v.cars[0].car_index = 64; },
             [](OpponentPitView& v) { v.cars[1].car_index = v.cars[0].car_index; },
             [](OpponentPitView& v) { v.second_time = std::nan(""); },
         }) {
        PitRun run;
        spoil(run.view);
        run.tick();
        EXPECT_TRUE(std::ranges::none_of(run.state.slots, [](const auto& s) { return s.has_value(); }));
    }
    PitRun muted;
    // Here the view is good and the setting alone keeps both the leader's and the nearby call
    // back.
    muted.settings.base_profile.verbosity = CalloutVerbosity::OnlyWhenSpokenTo;
    muted.enter(1);
    muted.enter(4);
    EXPECT_TRUE(muted.out.empty());
}

TEST(OpponentPitCandidates, TheEntriesThatStillCount) {
    std::array<PitEntrySlot, kOpponentSlots> slots{};
    std::vector<PitEntryObservation> entries;
    // Slots 10..14 hold rivals; 63 a rival seen just in time; 20 the leader.
    std::map<std::int32_t, std::uint32_t> positions{{10, 4}, {11, 6}, {12, 3}, {13, 7}, {14, 4}, {63, 6}, {20, 1}};
    // The map runs in slot order, so entries[0] is slot 10. The second value of a slot is its
    // word, 100 times the slot, and the third the time it was last seen.
    for (const auto& [slot, position] : positions) {
        slots[static_cast<std::size_t>(slot)] = {true, static_cast<std::uint64_t>(slot) * 100, 10'000};
        entries.push_back({{static_cast<std::uint8_t>(slot)}, slot, false});
    }
    // At 10,000 the age is 7,999 ms and still counts; one millisecond later it does not.
    slots[63].last_seen_ms = 2'001;
    // A plain function pointer cannot capture, so the positions travel through the void pointer.
    // The comparison before the subtraction keeps the unsigned difference from wrapping. at()
    // throws for a slot not in the table, so the slots 64 and -1 added below must be turned away
    // before this is asked.
    const NearbyRosterCheck roster = [](const void* p, const PitEntryObservation& e) {
        const auto& table = *static_cast<const std::map<std::int32_t, std::uint32_t>*>(p);
        const std::uint32_t position = table.at(e.slot);
        return position != 1 && (position > 5 ? position - 5 : 5 - position) <= 2;
    };
    const auto slots_of = [](const std::vector<PitEntryCandidate>& c) {
        std::vector<std::int32_t> s;
        for (const PitEntryCandidate& x : c) s.push_back(x.slot);
        return s;
    };
    // The limit keeps the first matches in entry order. Slot 20, the leader, is refused by the
    // roster check.
    EXPECT_EQ(slots_of(collect_opponent_pit_candidates(entries, slots, 10'000, &positions, roster, 3)),
              (std::vector<std::int32_t>{10, 11, 12}));
    EXPECT_EQ(slots_of(collect_opponent_pit_candidates(entries, slots, 10'000, &positions, roster, 10)),
              (std::vector<std::int32_t>{10, 11, 12, 13, 14, 63}));
    // 8,000 ms after it was seen the car at 63 no longer counts.
    EXPECT_EQ(slots_of(collect_opponent_pit_candidates(entries, slots, 10'001, &positions, roster, 10)),
              (std::vector<std::int32_t>{10, 11, 12, 13, 14}));
    entries[0].superseded = true;
    entries.push_back({{}, 64, false});
    entries.push_back({{}, -1, false});
    // The superseded slot 10 does not use up the limit: two places still give 11 and 12.
    EXPECT_EQ(slots_of(collect_opponent_pit_candidates(entries, slots, 10'000, &positions, roster, 2)),
              (std::vector<std::int32_t>{11, 12}));
    EXPECT_TRUE(collect_opponent_pit_candidates(entries, slots, 10'000, &positions, roster, 0).empty());
    EXPECT_EQ(collect_opponent_pit_candidates(entries, slots, 10'000, &positions, roster, 1)[0].word, 1'100u);
}

TEST(OpponentPitRowViews, EvidenceIsTheFreshViewOfTheSameSource) {
    using namespace std::chrono_literals;
    const core::MonotonicTime t0{};
    // Both hold 0 on purpose: sources are told apart by address, not by value.
    const int source = 0;
    const int other_source = 0;
    OpponentPitObservation observation;
    observation.identity_word = 9;
    observation.candidates = {{{4}, 400, 8}};
    observation.car_slots = {8};
    observation.source = &source;

    auto rows = std::make_shared<readout::ViewCell<readout::ScoringRowsViewRecord>>();
    // The earlier of the two deadlines decides, so the view is gone at 5 s although the other runs
    // to 6 s.
    rows->record.deadlines = {t0 + 5s, t0 + 6s};
    readout::ScoringRow row;
    row.car_index = 8;
    rows->record.rows = {row};
    auto foreign = std::make_shared<OpponentPitRowView>();
    foreign->observation = observation;
    foreign->observation.source = &other_source;
    foreign->rows = rows;
    auto own = std::make_shared<OpponentPitRowView>();
    own->observation = observation;
    own->rows = rows;

    OpponentPitRowViews registry;
    registry.publish(foreign);
    // The foreign view matches in identity word, candidates and slots, and is still refused for
    // its source alone.
    EXPECT_FALSE(registry.find(observation, t0 + 1s));
    registry.publish(own);
    const auto evidence = registry.find(observation, t0 + 1s);
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->view.get(), own.get());
    EXPECT_EQ(evidence->car_slots, observation.car_slots);
    EXPECT_TRUE(registry.rows_registered(rows->record, {8}));
    EXPECT_FALSE(registry.rows_registered(rows->record, {9}));

    OpponentPitObservation other = observation;
    other.car_slots = {8, 10};
    EXPECT_FALSE(registry.find(other, t0 + 1s));
    EXPECT_FALSE(registry.find(observation, t0 + 5s));  // past the rows' deadline, and it stays so
    // The same question was answered at 1 s before, so the lookup at 5 s must have changed the
    // registry. The order of these two lines matters.
    EXPECT_FALSE(registry.find(observation, t0 + 1s));
    // With no registry at all the search finds nothing instead of failing.
    EXPECT_FALSE(find_opponent_pit_evidence(nullptr, observation, core::SystemClock{}));
}

}  // namespace
}  // namespace zv::callouts
