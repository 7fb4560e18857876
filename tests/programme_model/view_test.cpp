/*
 * Checks the step from engine state to the view, and from the view to JSON text. The first tests
 * build an engine, set a few fields and read back what the builder chose: the overall status, the
 * status list a stage shows, the stage index and the figures of the open run. The last test skips
 * the builder and compares the writer's whole output as one string, so key order and the choice
 * between null and an omitted key are part of the contract. Stint numbers count from 1, stage
 * positions from 0.
 */
#include "programme_model/view.hpp"

#include <gtest/gtest.h>

namespace zv::programme_model {
namespace {

ObjectiveStatus status(const std::string& id, ObjectiveState state) {
    return ObjectiveStatus{.id = id, .label = "Laps " + id, .state = state};
}

// The running list holds the id "run" and the pending list the id "pending", so a test can tell
// from the first id which list the builder took. Plan stints and engine stints are added in pairs,
// which keeps both vectors at the same length and order.
ProgrammeEngineState engine_of(std::size_t stints) {
    ProgrammeEngineState engine;
    engine.plan = ProgramPlan{.origin = PresetOrigin{"standard"}, .title = "Standard", .session_type = PracticeType::fp3};
    for (std::size_t i = 1; i <= stints; ++i) {
        // The cast must be explicit, because brace initialisation of the 8-bit index would refuse
        // a narrowing conversion from size_t.
        const auto n = static_cast<std::uint8_t>(i);
        engine.plan.stints.push_back(PlannedStint{.index = n,
                                                  .id = "stint-" + std::to_string(i),
                                                  .label = "Stint " + std::to_string(i),
                                                  .primary = {"p" + std::to_string(i), "P", LapsV1{{.min_laps = 3}}}});
        engine.stints.push_back(EngineStint{.running = {status("run", ObjectiveState::in_progress)},
                                            .pending = {status("pending", ObjectiveState::pending)}});
    }
    return engine;
}

TEST(ObjectiveView, StatusPrecedenceAndSuspendedReason) {
    struct Case {
        bool paused, suspended, complete;
        ProgrammeRunState status;
        bool reason;
    };
    // Pause wins over suspension while the programme is unfinished. Once it is complete, pause
    // drops out and suspension wins over completion, so the three flags together read as
    // suspended.
    const Case cases[] = {
        {false, false, false, ProgrammeRunState::active, false},
        {true, true, false, ProgrammeRunState::paused, false},
        {true, false, true, ProgrammeRunState::complete, false},
        {false, true, true, ProgrammeRunState::suspended, true},
        {true, true, true, ProgrammeRunState::suspended, true},
    };
    for (const auto& c : cases) {
        auto engine = engine_of(1);
        engine.paused = c.paused;
        engine.suspended = c.suspended;
        engine.complete = c.complete;
        // The reason is set whatever the flags are, so the builder has to drop it when another
        // status is shown. In the second case suspended is true, yet the view says paused and
        // gives no reason.
        engine.suspend_reason = SuspendReason::car_or_track;
        const auto view = build_programme_objective_view(engine);
        EXPECT_EQ(view.status, c.status);
        EXPECT_EQ(view.suspended_reason.has_value(), c.reason);
    }
}

TEST(ObjectiveView, StagesShowRunningFrozenOrPendingStatusesThenNotes) {
    auto engine = engine_of(4);
    engine.plan.stints[2].notes = {{"n1", "Tyres", true}, {"n2", "Fuel", false}};
    // This stint has frozen statuses but empty running and pending lists, as it was not run in
    // this session.
    engine.stints[0] = EngineStint{.state = StageState::done, .attempt = 1, .restored = CarriedRating::unrated,
                                   .frozen = std::vector{status("frozen", ObjectiveState::met)}};
    // Frozen and running statuses both exist here, and last_closed_stint decides for the running
    // ones. Its value 2 means stints[1], as open_run's stint 3 means stints[2].
    engine.stints[1].frozen = std::vector{status("frozen", ObjectiveState::missed)};
    engine.last_closed_stint = 2;  // judged in this session: its running statuses
    engine.open_run = EngineOpenRun{.stint = 3};
    engine.stage_index = 9;
    const auto view = build_programme_objective_view(engine);
    ASSERT_EQ(view.stages.size(), 4u);
    EXPECT_EQ(view.stages[0].carried, CarriedRating::unrated);
    EXPECT_EQ(view.stages[0].state, StageState::done);
    EXPECT_EQ(view.stages[0].objectives.front().id, "frozen");
    EXPECT_EQ(view.stages[1].objectives.front().id, "run");
    EXPECT_EQ(view.stages[2].objectives.front().id, "run");
    EXPECT_EQ(view.stages[3].objectives.front().id, "pending");
    // One running objective is followed by the two notes in plan order. A note becomes an entry of
    // kind and state manual and keeps its tick.
    ASSERT_EQ(view.stages[2].objectives.size(), 3u);
    EXPECT_EQ(view.stages[2].objectives[1], (ObjectiveStatus{.id = "n1", .role = StatusRole::note,
                                                             .kind = ObjectiveKind::manual, .label = "Tyres",
                                                             .state = ObjectiveState::manual, .ticked = true}));
    EXPECT_FALSE(view.stages[2].objectives[2].ticked);
    EXPECT_EQ(view.stage_index, 3);  // at most the last stage
    // The open run's stint has no summary, so there is no lap list to show.
    EXPECT_FALSE(view.run_laps.has_value());

    engine.stage_index = 2;  // two stints restored as done, no run yet
    EXPECT_EQ(build_programme_objective_view(engine).stage_index, 2);
}

TEST(ObjectiveView, RunBlockAndTheLastTwentyLaps) {
    auto engine = engine_of(2);
    engine.stage_index = 1;
    // The two counts add up to 4,294,967,300, five past the largest 32-bit value. Wrapping would
    // show 4 laps, so the sum must stop at 4,294,967,295.
    engine.open_run = EngineOpenRun{.stint = 2, .clean_laps_counted = 4'294'967'290, .pending_laps_counting = 10};
    // The excluded 89,000 lap must not pass for the last attempt. The figures come from the one
    // before it: not valid, and 91,000 - 90,000 = 1,000 ms over the frozen ideal, where the
    // excluded lap would give -1,000. A missing reference sets calibrating even though a delta is
    // present.
    engine.open_run->qualifying = EngineQualifying{
        .limit = 3,
        .attempts = {{.lap_ms = 90'500, .valid = true}, {.lap_ms = 91'000, .valid = false}, {.lap_ms = 89'000, .excluded = true}},
        .frozen_ideal_ms = 90'000,
        .delta_availability = DeltaAvailability::continuous,
        .reference_missing = true};
    StintRunSummary summary{.open = true, .driven = 23, .window_mean_s = 91.25, .current = CurrentLap{LapPhase::flying}};
    for (std::uint32_t lap = 1; lap <= 23; ++lap) {
        // Lap n takes 90,000 + n ms, so a time in the view tells which lap it came from.
        summary.laps.push_back(SummaryLap{.lap = lap, .ms = 90'000 + lap, .mark = LapMark::clean});
    }
    // The last lap loses its time. The writer then leaves the time out instead of writing null,
    // which the second text search below relies on.
    summary.laps.back().ms.reset();
    // Both lists hold lap numbers, not positions. Lap 4 is counted but outside the window, lap 22
    // is in both, and lap 23 is in the window but not counted.
    summary.counted = {4, 5, 22};
    summary.window = {22, 23};
    engine.stints[1].summary = summary;

    const auto view = build_programme_objective_view(engine);
    ASSERT_TRUE(view.run.has_value());
    EXPECT_EQ(view.run->stint, 2u);
    EXPECT_EQ(view.run->laps, 4'294'967'295u);
    EXPECT_EQ(view.run->qualifying, (QualifyingRun{.attempt = 3, .attempts = 3, .last_valid = false, .delta_ms = 1000,
                                                   .delta_availability = DeltaAvailability::continuous,
                                                   .calibrating = true}));
    ASSERT_TRUE(view.run_laps.has_value());
    // The first three of 23 laps fall away, so position 0 is lap 4 and position 18 is lap 22. The
    // driven count in the text remains 23.
    ASSERT_EQ(view.run_laps->laps.size(), 20u);
    EXPECT_EQ(view.run_laps->laps.front().ms, 90'004u);  // laps 4 to 23
    EXPECT_TRUE(view.run_laps->laps.front().counting);
    EXPECT_FALSE(view.run_laps->laps.front().in_window);
    EXPECT_TRUE(view.run_laps->laps[18].counting && view.run_laps->laps[18].in_window);

    const std::string text = write_programme_view(view);
    EXPECT_NE(text.find(R"("run":{"stint":2,"laps":4294967295,"qualifying":{"attempt":3,"attempts":3,"lastValid":false,"deltaMs":1000,"deltaAvailability":"continuous","calibrating":true}})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"({"mark":"clean","counting":false,"inWindow":true}],"driven":23,"windowMeanS":91.25,"current":{"phase":"flying"}})"),
              std::string::npos)
        << text;
}

TEST(ProgrammeViewJson, WritesEveryKeyInOrder) {
    // With preset false the origin is written as preparation, and a plan sync given just a fetch
    // time is written as offline.
    ProgrammeObjectiveView view{.plan = PlanSync{1'700'000'000'000},
                                .preset = false,
                                .title = "Quali prep",
                                .session_type = PracticeType::quali,
                                .status = ProgrammeRunState::suspended,
                                .suspended_reason = SuspendReason::car_or_track,
                                .stage_index = 0,
                                .on_miss = OnMiss::advance,
                                .verdict = StintVerdict{.scope = VerdictScope::stint, .met = 1, .total = 2,
                                                        .rating = VerdictRating::partial, .next = VerdictNext::retry},
                                .hold = HoldProgress{HoldAction::skip, 0.5}};
    // JSON has no infinity, so this target is written as null. Its key stays, as does that of the
    // unset value, so a gap in the measure does not change the object's shape.
    ObjectiveStatus measured{.id = "q", .kind = ObjectiveKind::qualifying, .label = "Quali", .state = ObjectiveState::broken,
                             .measure = ObjectiveProgress{.unit = MeasureUnit::lap_time,
                                                          .comparator = MeasureComparator::within,
                                                          .target = std::numeric_limits<double>::infinity(),
                                                          .target_high = 2.5,
                                                          .count = ProgressCount{1, 3}},
                             .broken_by = RunBreak::off_track,
                             .personal_best = true};
    // Leans on the defaults: state becomes pending, and the unset measure and break are written as
    // null, not left out.
    ObjectiveStatus bare{.id = "c", .role = StatusRole::condition, .kind = ObjectiveKind::incident_free, .label = "Clean"};
    view.stages.push_back(StageView{.id = "stint-1", .label = "Attempts", .state = StageState::interrupted, .attempt = 2,
                                    .objectives = {measured, bare}});
    // The unset run is written as null, but the unset lap list gets no key at all between run and
    // verdict. Moving a key in the writer breaks this comparison even when the JSON means the
    // same.
    EXPECT_EQ(write_programme_view(view),
              R"({"origin":"preparation","title":"Quali prep","sessionType":"quali","plan":{"state":"offline","fetchedAtMs":1700000000000},)"
              R"("status":"suspended","suspendedReason":"carOrTrack","stageIndex":0,"stages":[{"id":"stint-1","label":"Attempts","state":"interrupted","attempt":2,"objectives":[)"
              R"({"id":"q","role":"primary","kind":"qualifying","label":"Quali","state":"broken","onTarget":null,)"
              R"("measure":{"unit":"lapTime","comparator":"within","target":null,"targetHigh":2.5,"value":null,"count":{"done":1,"required":3}},)"
              R"("brokenBy":"offTrack","personalBest":true},)"
              R"({"id":"c","role":"condition","kind":"incidentFree","label":"Clean","state":"pending","onTarget":null,"measure":null,"brokenBy":null,"personalBest":false}],)"
              R"("carried":null}],"onMiss":"advance","run":null,)"
              R"("verdict":{"scope":"stint","met":1,"total":2,"rating":"partial","highlightId":null,"next":"retry"},"hold":{"action":"skip","progress":0.5}})");
}

}  // namespace
}  // namespace zv::programme_model
