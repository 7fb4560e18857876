/*
 * Drives a programme engine through its life: built from an activation, opened for a run, fed laps
 * and conditions, then closed and judged. The helpers make a small plan and stand in for the lap
 * counting, so a test sets the run's state by hand and checks what closing makes of it. Opening
 * comes before driving and driving before closing, because the lap numbers live in the open run
 * and closing removes it. Results leave through two outboxes, one for events and one for closed
 * stints, and draining empties them. Plan indexes start at 1, while `current_stint` and
 * `stage_index` count from 0.
 */
#include "programme_model/engine.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace zv::programme_model {
namespace {

// Derives the ids from the index, so `laps_stint(2)` has the id "stint-2" and the primary item
// "p2". Stored outcomes are matched by the item id, which is why tests write `{"p2", 0}` and not
// the stint id. The default of 3 laps is the number most tests pass to `drive` to reach the
// target.
PlannedStint laps_stint(std::uint8_t index, std::uint8_t min_laps = 3) {
    return PlannedStint{.index = index,
                        .id = "stint-" + std::to_string(index),
                        .label = "Stint " + std::to_string(index),
                        .primary = {"p" + std::to_string(index), "Clean laps", LapsV1{{.min_laps = min_laps}}}};
}

// The caller chooses the id because it is what a verdict names as closest, and because two
// conditions in one stint need to be told apart. The 400 ms limit shows up as 0.4 in the run,
// where spreads are in seconds.
PlannedObjective consistency_condition(const std::string& id) {
    return {id, "Steady", ConsistencyV1{{.last_n = 3, .max_sigma_ms = 400}}};
}

// Leaves `stored` and `laps` unset, so an engine built from this starts at the first stint and has
// no lap to take a reference from. Tests that need either one fill it in before building.
ProgrammeActivation activation_of(std::vector<PlannedStint> stints, OnMiss on_miss = OnMiss::retry) {
    return ProgrammeActivation{
        .activation_id = "act-1",
        .car_key = "iracing:car:42",
        .plan = ProgramPlan{.origin = PresetOrigin{"standard"},
                            .title = "Practice",
                            .session_type = PracticeType::fp1,
                            .on_miss = on_miss,
                            .stints = std::move(stints)}};
}

// Uses EXPECT and not ASSERT because a fatal assertion can only return from a void function. The
// error text is read only when the expectation fails, that is, when there is an error to read. The
// activation is taken by value, so a test can change its own copy and build again.
ProgrammeEngine build(ProgrammeActivation activation) {
    auto engine = build_programme_engine(std::move(activation));
    EXPECT_TRUE(engine.has_value()) << engine.error();
    return std::move(*engine);
}

// Counts `clean` clean laps into the open run, as the live lap machine does.
void drive(ProgrammeEngine& engine, std::uint32_t clean) {
    // A fatal failure here leaves only this helper, and the calling test goes on, so callers
    // assert that the run opened before they drive it.
    ASSERT_TRUE(engine.run.has_value());
    ProgrammeRun& run = *engine.run;
    for (std::uint32_t i = 0; i < clean; ++i) {
        // Laps are numbered from 1: the number is taken from `laps_driven` before that counter is
        // raised. A second call would go on from the last lap instead of starting again.
        run.laps.push_back(RunLapRecord{.lap = run.laps_driven + 1, .ms = 90'000, .valid = true, .clean = true});
        ++run.laps_driven;
        ++run.clean_laps;
    }
    // Only the primary objective, the first in the list, follows the lap count. Conditions stay as
    // they are, so a test that needs one met or missed sets it itself.
    RunObjectiveState& primary = run.objectives.front();
    primary.count = run.clean_laps;
    primary.value = run.clean_laps;
    // The target comes from the engine's own objectives for the stint being run, so it follows the
    // plan: with `laps_stint(1, 4)` three clean laps leave the primary unmet and the fourth meets
    // it.
    primary.target = engine.objectives[run.stint_index].front().lap_count;
    primary.met = run.clean_laps >= engine.objectives[run.stint_index].front().lap_count;
}

// Empties the whole event outbox and keeps just the events of type `T`. Events of other types are
// lost, so a test that needs several types, or their order, has to drain once and look through the
// list itself.
template <class T>
std::vector<T> events_of(ProgrammeEngine& engine) {
    std::vector<T> out;
    for (auto& event : drain_programme_events(engine)) {
        if (auto* e = std::get_if<T>(&event)) out.push_back(std::move(*e));
    }
    return out;
}

TEST(ProgrammeEngine, BuildRestoresStoredOutcomesOrStartsOver) {
    auto activation = activation_of({laps_stint(1), laps_stint(2), laps_stint(3)});
    // Ratings are stored as numbers: 0 comes back as perfect and 2 as unrated. With outcomes for
    // p1 and p2 only, the engine resumes at the third stint, which has the 0-based index 2.
    activation.stored = {{"p1", 1}, {"p2", 0}, {"p1", 2}};  // the later p1 stands
    auto engine = build(activation);
    EXPECT_EQ(engine.stage_index, 2);
    EXPECT_EQ(engine.current_stint, 2);
    EXPECT_EQ(engine.stints[0].state, StageState::done);
    EXPECT_EQ(engine.stints[0].restored, CarriedRating::unrated);
    EXPECT_EQ(engine.stints[1].restored, CarriedRating::perfect);
    EXPECT_TRUE(engine.stints[1].frozen.has_value());
    EXPECT_EQ(engine.stints[2].state, StageState::active);

    // With p3 stored as well, no stint is left to drive. The engine then drops all the carried
    // results and starts again at the first stint, instead of coming up already finished.
    activation.stored.push_back({"p3", 0});
    engine = build(activation);
    EXPECT_EQ(engine.current_stint, 0);
    for (const EngineStint& stint : engine.stints) EXPECT_FALSE(stint.restored.has_value());
    EXPECT_EQ(engine.stints[0].state, StageState::active);
    EXPECT_EQ(engine.stints[1].state, StageState::pending);

    // A plan has to number its stints from 1, so a lone stint with index 2 is refused. The builder
    // is called directly because the `build` helper would report the refusal as a test failure.
    auto invalid = activation_of({laps_stint(2)});
    EXPECT_FALSE(build_programme_engine(invalid).has_value());
}

TEST(ProgrammeEngine, VersionOneConsistencyPaceLimitBecomesACondition) {
    PlannedStint stint = laps_stint(1);
    // The pace limit sits inside the primary's own measure. Building splits it off as a second
    // objective, whose id is the primary's with ":pace" added, so that it can be judged separately
    // from the spread.
    stint.primary = {"c1", "Consistent", ConsistencyV1{{.last_n = 5, .max_sigma_pct = 1, .max_pace_delta_pct = 2}}};
    auto engine = build(activation_of({stint}));
    ASSERT_EQ(engine.objectives[0].size(), 2u);
    EXPECT_EQ(engine.objectives[0][1].item_id, "c1:pace");
    EXPECT_EQ(engine.objectives[0][1].kind, RuntimeKind::pace);
    EXPECT_EQ(engine.objectives[0][1].pace_limit_pct, 2.0);

    // A primary and two conditions already make three objectives. The planned conditions are kept
    // and the derived pace objective is the one left out.
    stint.conditions = {consistency_condition("x"), consistency_condition("y")};
    engine = build(activation_of({stint}));
    EXPECT_EQ(engine.objectives[0].size(), 3u);  // no room for the pace condition
}

// The stint not yet run shows what it will be judged against: its own
// numbers, or a target taken from the supplied laps; without the lap a
// target needs, it cannot be measured.
TEST(ProgrammeEngine, PendingTargetsComeFromTheMeasureOrTheSuppliedLaps) {
    enum class Laps { none, timed, sectored };
    const auto supplied = [](Laps laps) {
        // Gives sector times but no lap time, so for these laps the best and the average have to
        // come from the sum of the sectors.
        const auto sectored = [](std::uint32_t n, std::vector<std::uint32_t> sectors) {
            return HistoryLap{.session_id = "old", .lap = n, .sector_ms = std::move(sectors), .wetness = 0};
        };
        switch (laps) {
            case Laps::none: return std::vector<HistoryLap>{};
            // Whole-lap times without sectors: there is a best of 70,000 and an average of 70,500,
            // but no ideal lap can be put together. These laps reach the rules for a missing
            // ideal.
            case Laps::timed:
                return std::vector<HistoryLap>{HistoryLap{.session_id = "old", .lap = 1, .lap_ms = 70'000, .wetness = 0},
                                               HistoryLap{.session_id = "old", .lap = 2, .lap_ms = 71'000, .wetness = 0}};
            case Laps::sectored:  // ideal 69,000, best 70,000, average 70,100
                return std::vector<HistoryLap>{sectored(1, {30'000, 40'000}), sectored(2, {31'000, 39'000}),
                                               sectored(3, {30'500, 39'800})};
        }
        // Not reached for the three enumerators. It gives the lambda a value to return on the path
        // after the switch.
        return std::vector<HistoryLap>{};
    };
    // The defaults fit a lap-time target: no progress count, and the lap-time unit. Lap counts and
    // spreads override both, since they are gathered over several laps.
    struct Case {
        std::string what;
        Measure measure;
        Laps laps;
        std::optional<double> target;  // none: unmeasurable
        std::optional<ProgressCount> count{};
        MeasureUnit unit = MeasureUnit::lap_time;
    };
    // Targets are in seconds except for lap counts. A spread of 0.5 % of the best lap, 70,000, is
    // 350 ms, hence 0.35. Halfway between best and ideal is (70,000 + 69,000) / 2 = 69,500. For
    // the average it is (70,100 + 69,000) / 2 = 69,550; adding 1,000 gives 70,550, while adding
    // 100 gives 69,650, which is faster than the best and so is raised to 70,000. The v2 fast lap
    // adds its tolerance to 69,500: 200 gives 69,700, and 1,000 would give 70,500 but is held at
    // the best. Qualifying allows 1 % over the ideal: 69,690.
    const std::vector<Case> cases{
        {"laps", LapsV2{{.min_laps = 4}}, Laps::none, 4, ProgressCount{0, 4}, MeasureUnit::laps},
        {"spread in ms", ConsistencyV1{{.last_n = 3, .max_sigma_ms = 400}}, Laps::none, 0.4, ProgressCount{0, 3},
         MeasureUnit::seconds},
        {"spread in percent, no lap", ConsistencyV1{{.last_n = 3, .max_sigma_pct = 0.5}}, Laps::none, std::nullopt},
        {"spread in percent", ConsistencyV1{{.last_n = 3, .max_sigma_pct = 0.5}}, Laps::timed, 0.35,
         ProgressCount{0, 3}, MeasureUnit::seconds},
        {"v2 spread", ConsistencyV2{{.last_n = 5, .max_sigma_pct = 0.4, .max_pace_delta_pct = 1}}, Laps::sectored, 0.28,
         ProgressCount{0, 5}, MeasureUnit::seconds},
        {"absolute lap", BestLapV1{AbsoluteLap{92'345}}, Laps::none, 92.345},
        {"halfway to the ideal", BestLapV1{IdealHalfway{}}, Laps::sectored, 69.5},
        {"no ideal: best less 200 ms", BestLapV1{IdealHalfway{}}, Laps::timed, 69.8},
        {"no ideal: best less the margin", BestLapV1{IdealHalfway{300.0}}, Laps::timed, 69.7},
        {"no lap at all", BestLapV1{IdealHalfway{}}, Laps::none, std::nullopt},
        {"average halfway, below the best", BestLapV1{AverageHalfway{100}}, Laps::sectored, 70.0},
        {"average halfway", BestLapV1{AverageHalfway{1'000}}, Laps::sectored, 70.55},
        {"average, no ideal", BestLapV1{AverageHalfway{100}}, Laps::timed, 70.1},
        {"previous best less", BestLapV1{PreviousBestMinus{500}}, Laps::timed, 69.5},
        {"previous best, none", BestLapV1{PreviousBestMinus{500}}, Laps::none, std::nullopt},
        {"v2 fast lap", BestLapV2{.tolerance_ms = 200}, Laps::sectored, 69.7},
        {"v2 fast lap, at most the best", BestLapV2{.tolerance_ms = 1'000}, Laps::sectored, 70.0},
        {"v2 fast lap, no ideal", BestLapV2{.tolerance_ms = 200}, Laps::timed, std::nullopt},
        {"qualifying", QualifyingV2{{.attempts = 3, .max_delta_pct = 1}}, Laps::sectored, 69.69},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlannedStint stint = laps_stint(1);
        stint.primary.measure = c.measure;
        auto activation = activation_of({stint});
        if (std::holds_alternative<QualifyingV2>(c.measure)) activation.plan.session_type = PracticeType::quali;
        activation.laps = supplied(c.laps);
        const ProgrammeEngine engine = build(activation);
        const ObjectiveStatus& status = engine.stints[0].pending.front();
        // Without a reference lap the status carries no measure at all, not a measure with an
        // empty target. The `continue` keeps the checks below from reading it.
        if (!c.target) {
            EXPECT_EQ(status.state, ObjectiveState::unmeasurable);
            EXPECT_FALSE(status.measure);
            continue;
        }
        EXPECT_EQ(status.state, ObjectiveState::pending);
        ASSERT_TRUE(status.measure);
        EXPECT_NEAR(status.measure->target, *c.target, 1e-9);
        EXPECT_EQ(status.measure->count, c.count);
        EXPECT_EQ(status.measure->unit, c.unit);
        // The target is known before the stint is driven, but there is no value yet. A count,
        // where there is one, starts at 0 of the laps needed.
        EXPECT_FALSE(status.measure->value);
    }
}

TEST(ProgrammeEngine, PendingPaceConditionIsALapTimeOffTheBestLap) {
    PlannedStint stint = laps_stint(1);
    stint.primary = {"c1", "Consistent", ConsistencyV1{{.last_n = 5, .max_sigma_ms = 400, .max_pace_delta_pct = 2}}};
    // The second stint matters for the last part of the test: when c1 is restored, a stint is
    // still left to drive. With c1 alone the whole plan would be carried, and the engine would
    // start over and drop the restored result.
    auto activation = activation_of({stint, laps_stint(2)});
    ProgrammeEngine engine = build(activation);
    // The spread limit is in milliseconds and needs no reference, but the pace limit is a
    // percentage of the best lap. With no laps supplied, only the pace condition, at index 1, is
    // checked to be unmeasurable.
    EXPECT_EQ(engine.stints[0].pending[1].state, ObjectiveState::unmeasurable);

    // A lap of this session gives the reference once the baselines are refreshed.
    engine.live_laps.push_back(HistoryLap{.session_id = "act-1", .lap = 1, .lap_ms = 80'000, .wetness = 0});
    // Adding to `live_laps` does not by itself change the pending targets; the refresh recomputes
    // them. The limit becomes 80,000 ms plus 2 %, which is 81,600 ms or 81.6 s.
    refresh_programme_baseline(engine);
    const ObjectiveStatus& pace = engine.stints[0].pending[1];
    EXPECT_EQ(pace.state, ObjectiveState::pending);
    // The derived condition has no label of its own in the plan, so it shows the primary's.
    EXPECT_EQ(pace.label, "Consistent");
    ASSERT_TRUE(pace.measure);
    EXPECT_EQ(pace.measure->unit, MeasureUnit::lap_time);
    EXPECT_EQ(pace.measure->comparator, MeasureComparator::at_most);
    EXPECT_NEAR(pace.measure->target, 81.6, 1e-9);
    EXPECT_FALSE(pace.measure->count);

    // A stint carried from a stored result keeps the statuses it was restored with.
    activation.stored = {{"c1", 2}};
    engine = build(activation);
    // Takes a copy, so the check after the refresh compares against the statuses as they were
    // before it and not against the same object.
    const auto restored = engine.stints[0].frozen;
    ASSERT_TRUE(restored);
    engine.live_laps.push_back(HistoryLap{.session_id = "act-1", .lap = 1, .lap_ms = 80'000, .wetness = 0});
    refresh_programme_baseline(engine);
    EXPECT_EQ(engine.stints[0].frozen, restored);
}

// The session's readings decide which laps count as "similar conditions":
// dry laps at 30 °C and wet ones at 18 °C give two different own-conditions
// populations, while the any-conditions one takes every lap.
TEST(ProgrammeEngine, TheLiveConditionsChooseTheOwnConditionsPopulation) {
    // Both sectors are the same, so a lap's time and its share in an ideal lap are easy to follow:
    // the fastest dry lap, with sectors of 30,000, gives an ideal of 60,000, and the fastest wet
    // one, with 36,000, gives 72,000.
    const auto lap = [](std::uint32_t n, std::uint32_t sector, float temp, std::uint8_t wetness) {
        return HistoryLap{.session_id = "old", .lap = n, .sector_ms = {sector, sector}, .track_temp_c = temp,
                          .wetness = wetness};
    };
    auto activation = activation_of({laps_stint(1)});
    activation.laps = {lap(1, 30'000, 30, kWetnessDry), lap(2, 30'100, 30.5F, kWetnessDry),
                       lap(3, 30'200, 29.5F, kWetnessDry), lap(4, 36'000, 18, kWetnessWet),
                       lap(5, 36'100, 18, kWetnessWet), lap(6, 36'200, 18.5F, kWetnessWet)};
    ProgrammeEngine engine = build(activation);
    EXPECT_EQ(engine.own_population.ideal_ms, 60'000U) << "no reading yet: any conditions";

    // The raw wetness of 5 is reduced to the wet class in the key, while the temperature is kept
    // as read. The own-conditions population is rebuilt by this call alone, with no separate
    // refresh, and the any-conditions one stays at 60,000.
    note_live_conditions(engine, LiveConditionsReading{.track_temp_c = 18.2F, .wetness = 5});
    EXPECT_EQ(engine.conditions_key, (ConditionsKey{.track_temp_c = 18.2F, .wetness = kWetnessWet}));
    EXPECT_EQ(engine.own_population.ideal_ms, 72'000U);
    EXPECT_EQ(engine.any_population.ideal_ms, 60'000U);

    note_live_conditions(engine, LiveConditionsReading{.track_temp_c = 31, .wetness = 2});
    EXPECT_EQ(engine.own_population.ideal_ms, 60'000U);
    // The ideal of 60,000 is the same as for any conditions, so it cannot show which laps were
    // used. The count can: three dry laps, not all six.
    EXPECT_EQ(engine.own_population.group_laps, 3U);
}

// What the track did while a run was open is told by the readings noted
// between its open and its close.
TEST(ProgrammeEngine, ARunRecordsTheConditionsItWasDrivenIn) {
    // Both changing cases end near where they began, so comparing only open and close would miss
    // them. The temperature goes 30, 33, 31: the close is just 1 °C up, but the 3 °C reached on
    // the way gives the reason. In the rain case wetness returns to 1, yet the surface is recorded
    // as mixed.
    const struct {
        const char* what;
        std::vector<LiveConditionsReading> during;
        double close_temp;  // as stored: one decimal
        std::vector<ConditionsChangeReason> reasons;
    } cases[] = {
        {"warming by 2.9 °C", {{.track_temp_c = 31.5F, .wetness = 1}, {.track_temp_c = 32.9F, .wetness = 1}}, 32.9, {}},
        {"warming by 3 °C", {{.track_temp_c = 33, .wetness = 1}, {.track_temp_c = 31, .wetness = 1}}, 31.0,
         {ConditionsChangeReason::track_temp}},
        {"rain between", {{.track_temp_c = 30, .wetness = 4}, {.track_temp_c = 30, .wetness = 1}}, 30.0,
         {ConditionsChangeReason::wetness}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgrammeEngine engine = build(activation_of({laps_stint(1)}));
        // Noted before the run opens, so these are the conditions stored for the open. The air
        // temperature of 21.04 shows the rounding to one decimal: it is stored as 21.0.
        note_live_conditions(engine, LiveConditionsReading{.track_temp_c = 30, .air_temp_c = 21.04F, .wetness = 1});
        ASSERT_TRUE(open_programme_stint(engine, false));
        for (const LiveConditionsReading& reading : c.during) note_live_conditions(engine, reading);
        close_programme_stint(engine, CloseReason::pit_road);
        const std::vector<ClosedStintRecord> closed = drain_closed_stints(engine);
        ASSERT_EQ(closed.size(), 1U);
        EXPECT_EQ(closed[0].conditions_open.track_temp_c, 30.0);
        EXPECT_EQ(closed[0].conditions_open.air_temp_c, 21.0);
        EXPECT_EQ(closed[0].conditions_open.wet, false);
        EXPECT_EQ(closed[0].conditions_close.close.track_temp_c, c.close_temp);
        EXPECT_EQ(closed[0].conditions_close.reasons, c.reasons);
        // The empty check comes first because `reasons[0]` may only be read when there is a
        // reason. A change of temperature alone leaves the surface dry.
        EXPECT_EQ(closed[0].conditions_close.surface_at_close,
                  c.reasons.empty() || c.reasons[0] != ConditionsChangeReason::wetness ? SurfaceState::dry : SurfaceState::mixed);
    }
}

TEST(ProgrammeEngine, OpeningIsRefusedSilently) {
    PlannedStint quali{.index = 1,
                       .id = "q",
                       .label = "Quali",
                       .primary = {"q1", "Quali", QualifyingV2{{.attempts = 2, .max_delta_pct = 1}}}};
    // `change` puts a freshly built engine into the state under test, and `by_action` says whether
    // the opening is asked for by an action or by the pit exit.
    struct Case {
        const char* name;
        std::function<void(ProgrammeEngine&)> change;
        bool by_action;
        bool opens;
    };
    const Case cases[] = {
        {"pit exit", [](ProgrammeEngine&) {}, false, true},
        {"action", [](ProgrammeEngine&) {}, true, true},
        {"complete", [](ProgrammeEngine& e) { e.complete = true; }, false, false},
        {"suspended", [](ProgrammeEngine& e) { e.suspended = true; }, false, false},
        {"already open", [](ProgrammeEngine& e) { open_programme_stint(e, false); }, false, false},
        {"no current stint", [](ProgrammeEngine& e) { e.has_current = false; }, false, false},
        {"current outside the plan", [](ProgrammeEngine& e) { e.current_stint = 9; }, false, false},
    };
    for (const Case& c : cases) {
        auto engine = build(activation_of({laps_stint(1)}));
        c.change(engine);
        // Read after `change`, because the "already open" case opens a run of its own and raises
        // the counter. A refused opening must not use up a run number.
        const std::uint32_t counter = engine.run_counter;
        EXPECT_EQ(open_programme_stint(engine, c.by_action), c.opens) << c.name;
        EXPECT_EQ(engine.run_counter, c.opens ? counter + 1 : counter) << c.name;
    }

    auto activation = activation_of({laps_stint(1)});
    activation.plan.session_type = PracticeType::quali;
    activation.plan.stints = {quali};
    auto engine = build(activation);
    // The same engine refuses a qualifying stint by action and then opens it at the pit exit, so
    // the refusal depends on how the opening was asked for and leaves the engine usable. Having no
    // reference lap does not block the opening; it is only flagged on the run.
    EXPECT_FALSE(open_programme_stint(engine, true));
    EXPECT_TRUE(open_programme_stint(engine, false));
    EXPECT_TRUE(engine.run->reference_missing);  // no laps, no baseline
    EXPECT_TRUE(engine.run->v2_evidence);
}

TEST(ProgrammeEngine, OpenRunCarriesItsNumbersEventAndLog) {
    test::LogCapture log;
    auto engine = build(activation_of({laps_stint(1)}));
    // At the largest value the next run number would wrap to 0. It stays at the maximum instead,
    // so later runs would share that number.
    engine.run_counter = std::numeric_limits<std::uint32_t>::max();
    // Stands for the verdict of an earlier run. Opening a new run has to clear it, or the old
    // judgement would be shown beside the new run.
    engine.last_verdict = StintVerdict{};
    ASSERT_TRUE(open_programme_stint(engine, true));
    EXPECT_EQ(engine.run->run, std::numeric_limits<std::uint32_t>::max());  // saturates
    EXPECT_FALSE(engine.last_verdict.has_value());
    ASSERT_TRUE(engine.open_run.has_value());
    // This is the plan's 1-based index. The run itself holds a 0-based `stint_index`, which is
    // used to look up the objectives.
    EXPECT_EQ(engine.open_run->stint, 1);
    const auto opened = events_of<RunOpenedEvent>(engine);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].stint_id, "stint-1");
    EXPECT_EQ(opened[0].primary.id, "p1");
    EXPECT_TRUE(log.contains("[programme] stint opened"));
    EXPECT_TRUE(log.contains("opened_by=action")) << log.text();

    // The lap counting's progress reaches the view's copy of the run.
    drive(engine, 3);
    // `drive` writes only to `engine.run`. The view's copy, the running statuses and the summary
    // are brought up to date by this refresh, and reading them before it would show the state at
    // the opening.
    refresh_running_stint(engine);
    EXPECT_EQ(engine.open_run->clean_laps_counted, 3u);
    ASSERT_EQ(engine.stints[0].running.size(), 1u);
    EXPECT_EQ(engine.stints[0].running[0].state, ObjectiveState::met);
    ASSERT_TRUE(engine.stints[0].summary.has_value());
    EXPECT_TRUE(engine.stints[0].summary->open);
    EXPECT_EQ(build_programme_objective_view(engine).run->laps, 3u);
}

// One way of closing the first of two stints and what must follow. In `rating`, 0 stands for a
// stint with nothing observed and missed, 1 for a missed condition and 3 for a run left unjudged.
// An empty `next` means that no verdict event is sent. `current` is 0-based, so 1 is the second
// stint.
struct CloseCase {
    const char* name;
    OnMiss on_miss;
    std::uint32_t clean;
    // The condition's state: 0 not observed, 1 observed and unmet, 2 met.
    int condition;
    CloseReason reason;
    std::uint8_t rating;  // of the closed-stint record
    std::optional<VerdictNext> next;
    StageState state;
    std::uint8_t current;  // the current stint afterwards
    std::uint8_t attempt;  // the current attempt afterwards
};

TEST(ProgrammeEngine, ClosingJudgesRetriesAdvancesOrLeavesUnjudged) {
    // A miss is judged only when the lap target was reached: with 2 of 3 laps the stint is
    // interrupted, keeps its attempt number and gets no verdict. A judged miss under retry stays
    // on stint 0 and goes to attempt 2; under advance it moves on to stint 1 with attempt 1.
    // Suspension leaves a miss unjudged but still counts a stint whose objectives are all met. A
    // skip with enough laps is judged like any other close.
    const CloseCase cases[] = {
        {"all met", OnMiss::retry, 3, 2, CloseReason::pit_road, 0, VerdictNext::done, StageState::done, 1, 1},
        {"condition unseen does not count", OnMiss::retry, 3, 0, CloseReason::pit_road, 0, VerdictNext::done,
         StageState::done, 1, 1},
        {"condition missed, retry", OnMiss::retry, 3, 1, CloseReason::pit_road, 1, VerdictNext::retry,
         StageState::active, 0, 2},
        {"condition missed, advance", OnMiss::advance, 3, 1, CloseReason::garage, 1, VerdictNext::advance,
         StageState::done, 1, 1},
        {"too few laps", OnMiss::retry, 2, 2, CloseReason::pit_road, 3, std::nullopt, StageState::interrupted, 0, 1},
        {"suspended with a miss", OnMiss::retry, 3, 1, CloseReason::suspended, 3, std::nullopt,
         StageState::interrupted, 0, 1},
        {"suspended with all met", OnMiss::retry, 3, 2, CloseReason::suspended, 0, VerdictNext::done,
         StageState::done, 1, 1},
        {"skip keeps its verdict", OnMiss::advance, 3, 1, CloseReason::skip, 1, VerdictNext::advance,
         StageState::done, 1, 1},
    };
    for (const CloseCase& c : cases) {
        PlannedStint first = laps_stint(1);
        first.conditions = {consistency_condition("steady")};
        // The second stint gives the engine somewhere to go. With one stint, finishing it would
        // complete the programme, and the last verdict would have the programme's scope and not
        // the stint's.
        auto engine = build(activation_of({first, laps_stint(2)}, c.on_miss));
        ASSERT_TRUE(open_programme_stint(engine, false));
        drive(engine, c.clean);
        RunObjectiveState& condition = engine.run->objectives[1];
        condition.observed = c.condition >= 1;
        condition.met = c.condition == 2;
        // The comma joins both assignments into one statement, so the `if` covers the target too.
        // Against a limit of 0.4 a spread of 0.2 is met and 0.6 is missed; an unobserved condition
        // gets neither number.
        if (c.condition >= 1) condition.value = c.condition == 2 ? 0.2 : 0.6, condition.target = 0.4;
        drain_programme_events(engine);

        close_programme_stint(engine, c.reason);
        EXPECT_FALSE(engine.run.has_value()) << c.name;
        EXPECT_FALSE(engine.open_run.has_value()) << c.name;
        const auto closed = drain_closed_stints(engine);
        ASSERT_EQ(closed.size(), 1u) << c.name;
        EXPECT_EQ(closed[0].rating, c.rating) << c.name;
        EXPECT_EQ(closed[0].reason, c.reason) << c.name;
        EXPECT_EQ(closed[0].clean_laps, c.clean) << c.name;
        EXPECT_EQ(engine.stints[0].state, c.state) << c.name;
        EXPECT_EQ(engine.current_stint, c.current) << c.name;
        EXPECT_EQ(engine.current_attempt, c.attempt) << c.name;
        const auto verdicts = events_of<StintVerdictEvent>(engine);
        // Checks the count in both directions: a judged run sends exactly one verdict, an unjudged
        // one sends none. The closed-stint record above is made in either case.
        ASSERT_EQ(verdicts.size(), c.next ? 1u : 0u) << c.name;
        if (c.next) {
            EXPECT_EQ(verdicts[0].next, *c.next) << c.name;
            ASSERT_TRUE(engine.last_verdict.has_value());
            EXPECT_EQ(engine.last_verdict->scope, VerdictScope::stint);
        }
    }
}

TEST(ProgrammeEngine, ClosestObjectiveIsTheLargestProgressRatio) {
    PlannedStint first = laps_stint(1, 4);
    first.conditions = {consistency_condition("steady")};
    auto engine = build(activation_of({first}, OnMiss::retry));
    ASSERT_TRUE(open_programme_stint(engine, false));
    drive(engine, 4);  // laps 4 of 4: ratio 0
    auto& condition = engine.run->objectives[1];
    condition.observed = true;
    // For a limit that must not be exceeded the ratio is the share left unused: (0.4 - 0.3) / 0.4
    // = 0.25. The lap target is met exactly, which leaves 0, so the condition is named although
    // the primary comes first in the list.
    condition.value = 0.3;
    condition.target = 0.4;  // ratio 0.25
    close_programme_stint(engine, CloseReason::pit_road);
    const auto verdicts = events_of<StintVerdictEvent>(engine);
    ASSERT_FALSE(verdicts.empty());
    EXPECT_EQ(verdicts[0].closest, "steady");
}

TEST(ProgrammeEngine, LastStintMetCompletesBeforeTheStintIsRecorded) {
    test::LogCapture log;
    auto activation = activation_of({laps_stint(1), laps_stint(2)});
    // Carries the first stint with rating 1, partial, so the engine starts on the second stint and
    // one good run ends the programme.
    activation.stored = {{"p1", 1}};
    auto engine = build(activation);
    ASSERT_TRUE(open_programme_stint(engine, false));
    drive(engine, 3);
    // Removes the event sent by the opening, so that the three events counted below all come from
    // the close.
    drain_programme_events(engine);
    close_programme_stint(engine, CloseReason::pit_road);

    EXPECT_TRUE(engine.complete);
    EXPECT_FALSE(engine.has_current);
    EXPECT_FALSE(open_programme_stint(engine, false));
    const auto events = drain_programme_events(engine);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<StintVerdictEvent>(events[0]));
    // The order is part of the contract: the verdict, then the completion, then the closed stint.
    // `std::get` throws if the second event is of another type.
    const auto& complete = std::get<ProgrammeCompleteEvent>(events[1]);
    EXPECT_TRUE(std::holds_alternative<StintClosedEvent>(events[2]));
    // One stint judged perfect here, one carried as partial.
    EXPECT_EQ(complete.rating, VerdictRating::partial);
    // The carried partial result counts towards the total but not as met, and it also pulls the
    // overall rating down from perfect to partial.
    EXPECT_EQ(complete.met, 1);
    EXPECT_EQ(complete.total, 2);
    // The programme's verdict has replaced the stint's one in `last_verdict`, although the stint's
    // verdict was still sent as an event.
    EXPECT_EQ(engine.last_verdict->scope, VerdictScope::program);
    const std::string text = log.text();
    EXPECT_NE(text.find("carried=1"), std::string::npos) << text;
    EXPECT_LT(text.find("[programme] complete"), text.find("[programme] stint closed"));
}

TEST(ProgrammeEngine, RetryAttemptSaturatesAndOutboxesKeepTheNewest) {
    auto engine = build(activation_of({laps_stint(1)}));
    // The attempt is an 8-bit number, so one more retry would wrap it to 0. It has to stay at 255.
    engine.current_attempt = 255;
    ASSERT_TRUE(open_programme_stint(engine, false));
    drive(engine, 3);
    // The three laps are kept, so the run has enough of them to be judged; clearing the flag
    // afterwards turns it into a miss. Driving too few laps would leave the run interrupted and
    // never reach the retry.
    engine.run->objectives[0].met = false;  // a miss: retried
    close_programme_stint(engine, CloseReason::pit_road);
    EXPECT_EQ(engine.current_attempt, 255);

    // The outbox already holds the record of the run closed above, so with these it is offered two
    // more than it can keep. That record and run 1000 are dropped, which makes 1001 the oldest one
    // left.
    for (std::uint32_t i = 0; i < kOutboxLimit + 1; ++i) {
        record_closed_stint(engine, ClosedStintRecord{.run = 1000 + i});
    }
    const auto closed = drain_closed_stints(engine);
    ASSERT_EQ(closed.size(), kOutboxLimit);
    EXPECT_EQ(closed.front().run, 1001u);
    // Recording a closed stint also queues an event, so the same loop overfills the event outbox,
    // and it is held to the same limit.
    EXPECT_EQ(drain_programme_events(engine).size(), kOutboxLimit);
}

TEST(ProgrammeEngine, RigEventNamesTheSimulatorOfTheCarKey) {
    auto engine = build(activation_of({laps_stint(1)}));
    const struct {
        std::optional<std::string> key;
        const char* sim;
    } cases[] = {{"iracing:car:1", "iracing"}, {"lmu:car:x", "lmu"}, {"other", "unknown"}, {std::nullopt, "unknown"}};
    // The simulator is read from the car key's prefix, the part before the first colon. A key
    // without a known prefix and a missing key both give "unknown" and not an error. The
    // activation identifier is there whatever the key.
    for (const auto& c : cases) {
        engine.car_key = c.key;
        const auto record = programme_rig_event(engine, core::RigBoundary::engine, core::RigReason::completed);
        EXPECT_EQ(record.sim, c.sim);
        ASSERT_EQ(record.ids.size(), 2u);
        EXPECT_EQ(record.ids[0], core::rig_identifier("activation", "act-1"));
    }
}

}  // namespace
}  // namespace zv::programme_model

namespace zv::programme_model {
namespace {

TEST(ProgrammeEngine, IdealTimeAtAFractionReadsThePointOrInterpolatesAcrossANarrowGap) {
    // Points lie 0.01 apart at the start and about half a lap apart later. A fraction between
    // close points is interpolated: 0.015 lies midway between 1,000 and 2,000 and gives 1,500.
    // Across a wide gap a straight line would be a guess, so nothing is returned.
    const FrozenIdeal ideal{.points = {{0.0, 0.0}, {0.01, 1000.0}, {0.02, 2000.0}, {0.5, 50'000.0}, {1.0, 100'000.0}}};
    struct Case {
        double fraction;
        std::optional<double> ms;
    };
    // At 0.01 - 1e-9 interpolating would give 999.9999, and the tolerance of 1e-6 below is tight
    // enough to tell that from the point's own 1,000. The fraction 1.0 is a point itself, so it is
    // read despite the wide gap before it. Fractions outside 0 to 1 and NaN give no time.
    for (const Case& c : std::initializer_list<Case>{{0.0, 0.0},
                                                     {0.015, 1500.0},
                                                     {0.01 - 1e-9, 1000.0},  // within 1e-8 of the next point
                                                     {0.3, std::nullopt},    // the points are 0.48 apart
                                                     {1.0, 100'000.0},
                                                     {-0.1, std::nullopt},
                                                     {1.01, std::nullopt},
                                                     {std::nan(""), std::nullopt}}) {
        const std::optional<double> read = ideal_time_at(ideal, c.fraction);
        ASSERT_EQ(read.has_value(), c.ms.has_value()) << c.fraction;
        if (c.ms) {
            EXPECT_NEAR(*read, *c.ms, 1e-6) << c.fraction;
        }
    }
}

TEST(ProgrammeEngine, TheLapBeingDrivenReachesTheSummaryAndTheQualifyingDelta) {
    ProgrammeEngine engine = build(activation_of({PlannedStint{
        .index = 1, .id = "q", .label = "Quali", .primary = {"pq", "Qualifying", QualifyingV2{{.attempts = 3}}}}}));
    note_live_lap(engine, CurrentLap{LapPhase::flying}, 12);  // no open run: nothing to show it on
    EXPECT_FALSE(engine.stints[0].summary.has_value());

    ASSERT_TRUE(open_programme_stint(engine, false));
    // Builds a new view at each call, so it shows the state after the latest note. The qualifying
    // part is returned as a copy, which matters because the view it came from is gone when the
    // lambda returns.
    const auto delta = [&] { return build_programme_objective_view(engine).run->qualifying; };
    EXPECT_EQ(delta()->delta_availability, DeltaAvailability::unavailable);
    EXPECT_FALSE(delta()->delta_ms.has_value());

    // A live delta is shown even though the lap has been broken by going off track; the break is
    // told separately, through the summary's current lap.
    note_live_lap(engine, CurrentLap{LapPhase::flying, RunBreak::off_track}, -250);
    ASSERT_TRUE(engine.stints[0].summary.has_value());
    EXPECT_EQ(engine.stints[0].summary->current, (CurrentLap{LapPhase::flying, RunBreak::off_track}));
    EXPECT_EQ(delta()->delta_availability, DeltaAvailability::continuous);
    EXPECT_EQ(delta()->delta_ms, -250);
    const std::string text = write_programme_view(build_programme_objective_view(engine));
    EXPECT_NE(text.find(R"("current":{"phase":"flying","brokenBy":"offTrack"})"), std::string::npos) << text;
    // The lap state is the same as in the note before and only the delta differs. The change must
    // still get through, so an unchanged lap state is no reason to ignore a note.
    note_live_lap(engine, CurrentLap{LapPhase::flying, RunBreak::off_track}, -180);  // further round the same lap
    EXPECT_EQ(delta()->delta_ms, -180);

    // Between timed laps the latest attempt against the frozen ideal lap is shown.
    engine.run->baseline = FrozenBaseline{.ideal_ms = 90'000};
    engine.run->qualifying_attempts = {{.lap_ms = 90'400, .valid = true}};
    // With no live delta the view falls back to the latest attempt: 90,400 against the ideal of
    // 90,000 gives 400 ms. The availability changes to `lap`, so a reader can tell it from a
    // running delta.
    note_live_lap(engine, CurrentLap{LapPhase::out_lap}, std::nullopt);
    EXPECT_EQ(delta()->delta_availability, DeltaAvailability::lap);
    EXPECT_EQ(delta()->delta_ms, 400);

    close_programme_stint(engine, CloseReason::pit_road);
    // The summary itself outlives the run; only its current lap is cleared.
    EXPECT_FALSE(engine.stints[0].summary->current.has_value());  // a closed run has no lap in progress
}

}  // namespace
}  // namespace zv::programme_model
