// The session programme card's contract: each rule by the path and text of
// its violation, from one valid view changed a member at a time, and that a
// violation seen on every tick is logged once.

#include "readout/frame/programme_card.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace zv::readout {
namespace {

// A measured objective that keeps the rules on its own. It has a measure because its state is
// neither manual nor unmeasurable, and no high target because the comparator is not within.
StageObjective objective(std::string id, ObjectiveRole role) {
    StageObjective o;
    o.id = std::move(id);
    o.role = role;
    o.kind = ObjectiveKind::laps;
    o.label = "Ten laps";
    o.state = ObjectiveState::in_progress;
    o.measure = ObjectiveMeasure{};
    o.measure->comparator = MeasureComparator::at_least;
    o.measure->target = 10;
    return o;
}

// These changes belong together. The manual kind demands the note role, the manual state and no
// measure, so leaving one out would make the base view invalid. Only a note may be ticked, so the
// valid view covers that here.
StageObjective note() {
    StageObjective o = objective("note", ObjectiveRole::note);
    o.kind = ObjectiveKind::manual;
    o.state = ObjectiveState::manual;
    o.measure.reset();
    o.ticked = true;
    return o;
}

// Many values sit right on a limit, so that a case can cross it with one small change: 20 run
// laps, two conditions, attempt 3 of 3, 2 met of 2, and a hold at 1.0. Moving one away from its
// edge would stop the matching case from failing.
ProgrammeView valid_view() {
    ProgrammeView view;
    view.title = "Long run";
    // This is 2^53 - 1, the last accepted fetch time; the case below adds one. From 2^53 on, a
    // double can no longer tell every integer from its neighbour.
    view.plan = PlanSync{9'007'199'254'740'991};
    ProgrammeStage stage;
    stage.id = "stage-1";
    stage.label = "Base pace";
    stage.state = StageState::active;
    stage.attempt = 1;
    // The positions matter: cases change index 0 as the primary and index 1 as a condition, and
    // the expected paths contain those indexes.
    stage.objectives = {objective("laps", ObjectiveRole::primary), objective("pace", ObjectiveRole::condition),
                        objective("fuel", ObjectiveRole::condition), note()};
    view.stages = {stage};
    RunLap lap;
    lap.ms = 90'000;
    // The optional has to be given a value before its members are set through the arrow; the same
    // holds for the run and the verdict below.
    view.run_laps.emplace();
    view.run_laps->open = true;
    view.run_laps->laps.assign(20, lap);
    view.run_laps->driven = 20;
    // Agrees with the laps above: twenty of 90,000 ms average 90.0 s.
    view.run_laps->window_mean_s = 90.0;
    QualifyingRun qualifying;
    qualifying.attempt = 3;
    qualifying.attempts = 3;
    // A delta needs both the lap availability set below and a run that is not calibrating. Two
    // cases each take one of these away and expect the delta to be refused.
    qualifying.delta_ms = -250;
    qualifying.delta_availability = QualifyingDeltaAvailability::lap;
    view.run.emplace();
    view.run->qualifying = qualifying;
    view.verdict.emplace();
    view.verdict->met = 2;
    view.verdict->total = 2;
    view.verdict->highlight_id = "laps";
    view.hold = HoldPrompt{HoldAction::skip, 1.0};
    return view;
}

// Returns a reference into the view, so a change made through it stays in the view being checked.
// It relies on there being a first stage with a first objective.
StageObjective& first(ProgrammeView& view) { return view.stages[0].objectives[0]; }

TEST(ProgrammeCard, EachRuleNamesTheMemberItFailsOn) {
    // The base must pass, or a case could report a violation it did not cause. The streamed
    // message is evaluated only when the assertion fails, so the empty optional is not
    // dereferenced on success.
    ASSERT_EQ(check_programme_view(valid_view()), std::nullopt) << check_programme_view(valid_view())->display();
    struct Case {
        const char* what;
        // A std::function rather than a plain function pointer, because some of the changes
        // capture locals of the test.
        std::function<void(ProgrammeView&)> change;
        // The whole text of the violation: the member's path with its indexes, a colon, then the
        // rule.
        const char* display;
    };
    // One character past the limit of 96. It is captured by reference, so it must outlive the
    // table.
    const std::string title97(97, 't');
    // Some changes break several rules at once, yet the check reports a single violation, so the
    // expected text also pins which rule is tested first. Reordering the checks can fail a case
    // here although each rule still holds.
    const Case cases[] = {
        {"21 run laps", [](ProgrammeView& v) { v.run_laps->laps.push_back({}); },
         "program.runLaps.laps: more than 20 entries"},
        {"a zero lap time", [](ProgrammeView& v) { v.run_laps->laps[3].ms = 0; },
         "program.runLaps.laps[3].ms: a positive lap time"},
        {"an infinite window mean", [](ProgrammeView& v) { v.run_laps->window_mean_s = INFINITY; },
         "program.runLaps.windowMeanS: a positive finite mean"},
        {"no stage", [](ProgrammeView& v) { v.stages.clear(); }, "program.stages: fewer than 1 entries"},
        {"seven stages", [](ProgrammeView& v) { v.stages.resize(7, v.stages[0]); },
         "program.stages: more than 6 entries"},
        {"nine objectives", [](ProgrammeView& v) { v.stages[0].objectives.resize(9, note()); },
         "program.stages[0].objectives: more than 8 entries"},
        {"a manual objective as primary",
         [](ProgrammeView& v) {
             // The state is still in_progress and the measure still present, which a manual kind
             // forbids too. The role is what gets reported, so it is checked before them.
             first(v).kind = ObjectiveKind::manual;
         },
         "program.stages[0].objectives[0].role: a note exactly when the kind is manual"},
        {"a non-finite target", [](ProgrammeView& v) { first(v).measure->value = std::numeric_limits<double>::quiet_NaN(); },
         "program.stages[0].objectives[0].measure.value: expected a finite number"},
        {"atMost with a high target", [](ProgrammeView& v) { first(v).measure->target_high = 12; },
         "program.stages[0].objectives[0].measure.targetHigh: present exactly when the comparator is within"},
        {"within without a high target",
         [](ProgrammeView& v) { first(v).measure->comparator = MeasureComparator::within; },
         "program.stages[0].objectives[0].measure.targetHigh: present exactly when the comparator is within"},
        {"manual state of a measured kind", [](ProgrammeView& v) { first(v).state = ObjectiveState::manual; },
         "program.stages[0].objectives[0].state: manual exactly when the kind is manual"},
        {"unmeasurable with a measure", [](ProgrammeView& v) { first(v).state = ObjectiveState::unmeasurable; },
         "program.stages[0].objectives[0].measure: absent exactly for manual and unmeasurable"},
        {"broken without its reason", [](ProgrammeView& v) { first(v).state = ObjectiveState::broken; },
         "program.stages[0].objectives[0].brokenBy: present exactly when the state is broken"},
        {"a ticked primary", [](ProgrammeView& v) { first(v).ticked = true; },
         "program.stages[0].objectives[0].ticked: only a note is ticked"},
        {"a blank id of spaces and a byte-order mark", [](ProgrammeView& v) { first(v).id = " \t\xEF\xBB\xBF\xE3\x80\x80"; },
         "program.stages[0].objectives[0].id: must not be empty"},
        {"a label of 97 characters", [](ProgrammeView& v) { v.stages[0].objectives[1].label = std::string(97, 'l'); },
         "program.stages[0].objectives[1].label: longer than 96 characters"},
        {"two primaries", [](ProgrammeView& v) { v.stages[0].objectives[1].role = ObjectiveRole::primary; },
         "program.stages[0].objectives: a stint has exactly one primary objective"},
        {"no primary", [](ProgrammeView& v) { first(v).role = ObjectiveRole::condition; },
         "program.stages[0].objectives: a stint has exactly one primary objective"},
        {"three conditions",
         [](ProgrammeView& v) { v.stages[0].objectives.push_back(objective("c3", ObjectiveRole::condition)); },
         "program.stages[0].objectives: at most 2 conditions"},
        {"attempt 0", [](ProgrammeView& v) { v.stages[0].attempt = 0; },
         "program.stages[0].attempt: attempts count from 1"},
        {"carried on an active stage", [](ProgrammeView& v) { v.stages[0].carried = CarriedRating::perfect; },
         "program.stages[0].carried: only on a done stage"},
        {"a stage id of 65 characters", [](ProgrammeView& v) { v.stages[0].id = std::string(65, 's'); },
         "program.stages[0].id: longer than 64 characters"},
        {"stage index at the count", [](ProgrammeView& v) { v.stage_index = 1; },
         "program.stageIndex: outside the stages"},
        {"suspended without a reason", [](ProgrammeView& v) { v.status = ProgrammeRunState::suspended; },
         "program.suspendedReason: present exactly when the status is suspended"},
        {"a reason while active", [](ProgrammeView& v) { v.suspended_reason = SuspendedReason::car_or_track; },
         "program.suspendedReason: present exactly when the status is suspended"},
        {"a title of 97 characters", [&](ProgrammeView& v) { v.title = title97; },
         "program.title: longer than 96 characters"},
        {"a fetch time past 2^53 - 1", [](ProgrammeView& v) { v.plan = PlanSync{9'007'199'254'740'992}; },
         "program.plan.fetchedAtMs: outside 0..9007199254740991"},
        {"more met than counted", [](ProgrammeView& v) { v.verdict->met = 3; },
         "program.verdict: met must be within 0..total, total ≥ 1"},
        {"nothing counted", [](ProgrammeView& v) {
             // met goes to 0 as well, so that it stays within the total and only the demand for a
             // total of at least 1 can fail.
             v.verdict->met = 0;
             v.verdict->total = 0;
         },
         "program.verdict: met must be within 0..total, total ≥ 1"},
        {"a blank highlight", [](ProgrammeView& v) { v.verdict->highlight_id = ""; },
         "program.verdict.highlightId: must not be empty"},
        {"eleven attempts", [](ProgrammeView& v) { v.run->qualifying->attempts = 11; },
         "program.run.qualifying.attempt: attempt must be within the qualifying attempt limit"},
        {"an attempt past the limit", [](ProgrammeView& v) { v.run->qualifying->attempt = 4; },
         "program.run.qualifying.attempt: attempt must be within the qualifying attempt limit"},
        {"a delta while unavailable",
         [](ProgrammeView& v) { v.run->qualifying->delta_availability = QualifyingDeltaAvailability::unavailable; },
         "program.run.qualifying.deltaMs: present exactly with a measured lap delta"},
        {"a delta while calibrating", [](ProgrammeView& v) { v.run->qualifying->calibrating = true; },
         "program.run.qualifying.deltaMs: a safe measured delta requires a frozen ideal"},
        {"a delta of 2^53", [](ProgrammeView& v) { v.run->qualifying->delta_ms = -9'007'199'254'740'992; },
         "program.run.qualifying.deltaMs: a safe measured delta requires a frozen ideal"},
        {"progress 1.01", [](ProgrammeView& v) { v.hold->progress = 1.01; }, "program.hold.progress: outside 0..1"},
        {"progress NaN", [&](ProgrammeView& v) { v.hold->progress = std::numeric_limits<double>::quiet_NaN(); },
         "program.hold.progress: expected a finite number"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh view, so no change leaks into the next.
        ProgrammeView view = valid_view();
        c.change(view);
        const auto found = check_programme_view(view);
        // Stops the test here, since the next line reads through the optional.
        ASSERT_TRUE(found) << c.what;
        EXPECT_EQ(found->display(), c.display) << c.what;
    }

    // Characters, not bytes: 96 multi-byte letters pass; U+0085 is visible text.
    ProgrammeView wide = valid_view();
    // Each letter takes two bytes. After the next line drops the eight characters of the old
    // title, 96 characters in 192 bytes remain: at the limit by characters, but twice over it by
    // bytes.
    for (int i = 0; i < 96; ++i) wide.title += "\xC3\xA9";
    wide.title = wide.title.substr(std::string("Long run").size());
    // Two bytes for the single character U+0085. It passes as an id, whereas the tab, byte-order
    // mark and U+3000 in the blank id case count as empty.
    wide.stages[0].id = "\xC2\x85";
    EXPECT_EQ(check_programme_view(wide), std::nullopt);
}

// The record of logged violations outlives a single call and is not handed in by the test. Another
// test in the same process that logged this same violation first would upset the count of 1.
TEST(ProgrammeCard, AViolationIsLoggedOnceAmongTheLastSixteen) {
    test::LogCapture log;
    ProgrammeView broken = valid_view();
    broken.stages[0].id = std::string(65, 's');
    EXPECT_TRUE(programme_card_may_show(valid_view()));
    EXPECT_FALSE(programme_card_may_show(broken));
    // The card stays hidden on the repeat; only the log line is held back.
    EXPECT_FALSE(programme_card_may_show(broken));
    const std::string line =
        "the session programme view failed its contract; the card is hidden error=\"program.stages[0].id: longer than 64 characters\"";
    EXPECT_EQ(log.count(line), 1u);
    // Sixteen other distinct violations push it out; then it is logged again.
    for (std::size_t i = 0; i < 16; ++i) {
        // Lap i differs in each round, so the paths run from laps[0].ms to laps[15].ms and make
        // sixteen distinct texts. The view's twenty laps keep the index in range.
        ProgrammeView view = valid_view();
        view.run_laps->laps[i].ms = 0;
        EXPECT_FALSE(programme_card_may_show(view));
    }
    EXPECT_FALSE(programme_card_may_show(broken));
    // The capture still holds the first line, so a second logging brings the total to 2.
    EXPECT_EQ(log.count(line), 2u);
}

}  // namespace
}  // namespace zv::readout
