// Programme lap evaluation: the programme's class of a closed lap, the laps
// objective's count per lap, and the judging of consistency and qualifying
// objectives over the last-five queue and the lap machine's pace window.

#include "kernel/programme/program_lap_evaluation.hpp"

#include <gtest/gtest.h>

namespace zv::kernel {
namespace {

using Kind = ObjectiveEvent::Kind;

// Checks how a closed lap gets its class, and how classes and pace windows then move an
// objective's progress. The class cases start from the clean lap built here and change at most two
// fields, so a different result comes from that change or from the case's switches. The laps test
// feeds classes in turn into one progress object, so the order of its calls matters. The judging
// tests fill a stint evaluation by hand, pass it with a canned pace window to judge_counted_laps,
// and read both the returned events and the progress written back, which carries over into the
// next call.
ClosedLapRecord clean_lap() {
    ClosedLapRecord lap;
    lap.trace.resize(10);
    lap.lap_sequence_at_start = 3;
    lap.derived_lap_time_ms = 90'000;
    lap.flags.started_at_line = true;
    lap.incidents = 0;
    lap.incidents_at_line = 0;
    lap.incidents_trustworthy = true;
    lap.lap_number = 4;
    return lap;
}

TEST(ProgrammeLapClass, CleanExcludedAndReasonByCase) {
    struct Case {
        const char* name;
        std::function<void(ClosedLapRecord&)> change;
        bool incident_rule;
        // While this is set, the clean verdict passed in matters too: the third case leaves the
        // lap untouched, yet a false judged_clean makes it excluded. The first case passes the
        // same false verdict without effect, because the switch is off.
        bool judged_counting;
        bool judged_clean;
        LapCountClass expected;
    };
    const std::vector<Case> cases = {
        {"clean, plain counting", [](ClosedLapRecord&) {}, false, false, false, {true, false, 5}},
        {"clean, judged clean", [](ClosedLapRecord&) {}, true, true, true, {true, false, 5}},
        {"clean by class, not judged clean", [](ClosedLapRecord&) {}, false, true, false, {false, true, 5}},
        {"untrustworthy incidents under the incident rule",
         [](ClosedLapRecord& l) { l.incidents_trustworthy = false; }, true, true, true, {false, true, 5}},
        {"untrustworthy incidents with an impact", [](ClosedLapRecord& l) {
             // Doubtful incidents alone give an excluded lap with reason 5, as in the case before.
             // An impact on top lifts the exclusion and sets reason 4, whereas a lap that has seen
             // the pit lane stays excluded with that same reason, as a later case shows.
             l.incidents_trustworthy = false;
             l.impact_count = 1;
         }, true, true, true, {false, false, 4}},
        {"late incident under the incident rule", [](ClosedLapRecord& l) { l.incidents = 2; }, true, true, true,
         {false, false, 5}},
        {"incident at the line", [](ClosedLapRecord& l) { l.incidents_at_line = 1; }, false, false, false,
         {false, false, 3}},
        {"off track held", [](ClosedLapRecord& l) { l.flags.off_track_held = true; }, false, false, false,
         {false, false, 1}},
        {"caution held", [](ClosedLapRecord& l) { l.flags.caution_held = true; }, false, true, true,
         {false, false, 2}},
        {"not sim clean", [](ClosedLapRecord& l) { l.official_flagged = true; }, false, false, false,
         {false, false, 3}},
        {"pit lane seen with an impact", [](ClosedLapRecord& l) {
             l.flags.pit_lane_seen = true;
             l.impact_count = 2;
         }, false, true, true, {false, true, 4}},
        {"broken trace", [](ClosedLapRecord& l) { l.flags.trace_broken = true; }, false, true, true,
         {false, true, 5}},
    };
    for (const Case& c : cases) {
        ClosedLapRecord lap = clean_lap();
        c.change(lap);
        EXPECT_EQ(count_lap_class(c.incident_rule, c.judged_counting, lap, c.judged_clean), c.expected) << c.name;
    }
}

TEST(ProgrammeLapsObjective, CountsMeetsOnceAndReportsBrokenRuns) {
    const LapCountClass clean{true, false, 5};
    const LapCountClass off_track{false, false, 1};
    const LapCountClass unclean_no_reason{false, false, 5};
    ObjectiveProgress p;
    EXPECT_EQ(update_laps_objective(p, 0, 0, 3, true, 1, clean),
              (ObjectiveEvent{.kind = Kind::progress, .objective = 0, .count = 1, .required = 3}));
    EXPECT_EQ(update_laps_objective(p, 0, 0, 3, true, 2, clean),
              (ObjectiveEvent{.kind = Kind::progress, .objective = 0, .count = 2, .required = 3}));
    // An unclean lap with reason 5 neither extends nor breaks the run: no event comes back, and
    // the break on lap 4 still reports a run length of 2.
    EXPECT_EQ(update_laps_objective(p, 0, 0, 3, true, 3, unclean_no_reason), std::nullopt);
    EXPECT_EQ(update_laps_objective(p, 0, 0, 3, true, 4, off_track),
              (ObjectiveEvent{.kind = Kind::run_broken, .objective = 0, .reason = 1, .run_length = 2}));
    EXPECT_EQ(p.current_run, 0U);
    EXPECT_EQ(p.last_break, 1U);
    EXPECT_EQ(update_laps_objective(p, 0, 0, 3, true, 5, clean),
              (ObjectiveEvent{.kind = Kind::progress, .objective = 0, .count = 1, .required = 3}))
        << "the run starts over, and its first lap is news again";
    EXPECT_FALSE(p.last_break);
    // The result goes unchecked, but the call is needed: it brings the new run to 2, so that lap 7
    // makes 3 and meets the objective.
    update_laps_objective(p, 0, 0, 3, true, 6, clean);
    EXPECT_EQ(update_laps_objective(p, 0, 0, 3, true, 7, clean), (ObjectiveEvent{.kind = Kind::met, .objective = 0}));
    EXPECT_EQ(update_laps_objective(p, 0, 0, 3, true, 8, clean), std::nullopt) << "met only once";
    EXPECT_EQ(update_laps_objective(p, 0, 0, 3, true, 9, off_track), std::nullopt) << "a met objective is not broken";
    EXPECT_FALSE(p.last_break);
    // Counting goes on after the objective is met. Laps 1, 2, 5, 6, 7 and 8 make six clean laps,
    // and laps 5 to 8 form the longest run, one more than required. The last lap index stays at 8
    // after the off-track lap 9.
    EXPECT_EQ(p.clean_laps, 6U);
    EXPECT_EQ(p.longest_run, 4U);
    EXPECT_EQ(p.last_lap_index, 8U);

    ObjectiveProgress condition;
    EXPECT_EQ(update_laps_objective(condition, 1, 1, 5, false, 1, clean), std::nullopt) << "conditions report no progress";
}

// A pace input that answers one window whatever it is asked.
ProgrammePaceInput fixed_window(ProgrammePaceWindow window, std::vector<std::uint32_t> outliers = {}) {
    // The lambda holds its own copy of the window, so a temporary argument is fine, and a later
    // change to the caller's window shows only after another call of fixed_window.
    return ProgrammePaceInput{.outlier_laps = std::move(outliers),
                              .window = [window](std::uint32_t, std::optional<std::uint32_t>) { return window; }};
}

// The progress list must be sized up front, since judging passes over an objective that has no
// slot in it.
StintEvaluation evaluation_for(std::size_t objectives) {
    StintEvaluation e;
    e.stint_index = 0;
    e.run_number = 1;
    e.progress.resize(objectives);
    return e;
}

TEST(ProgrammeJudging, LastFiveConsistencyNeedsFiveLapsAndDividesByFive) {
    const ProgrammeObjective objective{.kind = 3, .max_sigma_pct = 1.0, .max_pace_delta_pct = 2.0};
    StintEvaluation e = evaluation_for(1);
    e.frozen_baseline_ms = 100'000;
    for (std::uint32_t i = 1; i <= 4; ++i) e.last_five.emplace_back(i, 100'000 + i * 100);
    // The window is empty and the objective is still met below, because this kind takes its laps
    // from last_five and not from the pace input.
    const auto unused = fixed_window({});
    EXPECT_EQ(judge_counted_laps(e, {objective}, std::nullopt, unused),
              (std::vector<ObjectiveEvent>{{.kind = Kind::progress, .objective = 0, .count = 4, .required = 5}}));
    EXPECT_FALSE(e.progress[0].value);
    EXPECT_FALSE(e.progress[0].met);

    e.last_five.emplace_back(5, 100'500);  // 100.1 .. 100.5 s
    const auto events = judge_counted_laps(e, {objective}, std::nullopt, unused);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0], (ObjectiveEvent{.kind = Kind::met, .objective = 0}));
    ASSERT_TRUE(e.progress[0].value);
    // The mean is 100300 ms and the deviations are -200, -100, 0, 100 and 200, whose squares sum
    // to 100000. Divided by 5, the root is about 141.4 ms; dividing by 4 would give about 158.1
    // ms.
    EXPECT_NEAR(*e.progress[0].value, std::sqrt(100'000.0 / 5) / 1000.0, 1e-12) << "squares summed over 5, not 4";
    EXPECT_NEAR(*e.progress[0].target, 1.0, 1e-12);
    EXPECT_EQ(e.progress[0].window->run_lap_indexes, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_NEAR(*e.progress[0].window->mean_s, 100.3, 1e-9);
}

TEST(ProgrammeJudging, PercentThresholdUsesTheBestCleanLapAndThePaceLimitOnlyTheBaseline) {
    const ProgrammePaceWindow window{.count = 5, .spread_s = 0.8, .mean_s = 100.5, .lap_numbers = {3, 4, 5, 6, 7}};
    ProgrammeObjective objective{.kind = 1, .last_n = 5, .max_sigma_pct = 1.0};

    StintEvaluation e = evaluation_for(1);
    e.best_clean_lap_ms = 100'000;
    EXPECT_EQ(judge_counted_laps(e, {objective}, std::nullopt, fixed_window(window)).front().kind, Kind::met);
    EXPECT_NEAR(*e.progress[0].target, 1.0, 1e-12) << "1 % of the best clean lap, without a run baseline";

    objective.max_pace_delta_pct = 5.0;
    StintEvaluation without_baseline = evaluation_for(1);
    without_baseline.best_clean_lap_ms = 100'000;
    const auto events = judge_counted_laps(without_baseline, {objective}, std::nullopt, fixed_window(window));
    EXPECT_FALSE(without_baseline.progress[0].met) << "the pace limit needs the run baseline";
    EXPECT_EQ(events, (std::vector<ObjectiveEvent>{{.kind = Kind::progress, .objective = 0, .count = 5, .required = 5}}));

    StintEvaluation with_baseline = evaluation_for(1);
    with_baseline.best_clean_lap_ms = 100'000;
    // A 99 s baseline puts the 5 % pace limit at 103.95 s, which the mean of 100.5 s keeps. The
    // spread of 0.8 s was already within its limit of 1.0 s, so the baseline alone turns progress
    // into met.
    EXPECT_EQ(judge_counted_laps(with_baseline, {objective}, 99'000, fixed_window(window)).front().kind, Kind::met);
}

TEST(ProgrammeJudging, MetOnceThenOnlyABetterMetRecord) {
    const ProgrammeObjective objective{.kind = 0, .last_n = 3, .max_sigma_ms = 500};
    StintEvaluation e = evaluation_for(1);
    // Pace windows name laps by lap_number, while progress names them by run_lap_index. These
    // entries supply the translation, so 5, 6 and 7 come out as 1, 2 and 3.
    e.clean_laps = {{.lap_number = 5, .run_lap_index = 1}, {.lap_number = 6, .run_lap_index = 2},
                    {.lap_number = 7, .run_lap_index = 3}};
    ProgrammePaceWindow window{.count = 3, .spread_s = 0.4, .mean_s = 90.0, .lap_numbers = {5, 6, 7}};
    EXPECT_EQ(judge_counted_laps(e, {objective}, std::nullopt, fixed_window(window)).size(), 1U);
    EXPECT_EQ(e.progress[0].met_record->window->run_lap_indexes, (std::vector<std::uint32_t>{1, 2, 3}));

    // A spread of 0.45 s would still meet the 500 ms limit, but it is worse than the recorded 0.4
    // s, so neither the record nor the best value moves. The 0.3 s further down replaces both,
    // again without a second event.
    window.spread_s = 0.45;
    EXPECT_TRUE(judge_counted_laps(e, {objective}, std::nullopt, fixed_window(window)).empty());
    EXPECT_DOUBLE_EQ(e.progress[0].met_record->value, 0.4);
    EXPECT_DOUBLE_EQ(*e.progress[0].best, 0.4);
    window.spread_s = 0.3;
    EXPECT_TRUE(judge_counted_laps(e, {objective}, std::nullopt, fixed_window(window)).empty());
    EXPECT_DOUBLE_EQ(e.progress[0].met_record->value, 0.3);
    EXPECT_DOUBLE_EQ(*e.progress[0].best, 0.3);
}

TEST(ProgrammeJudging, QualifyingAgainstTheRunBaselineAndOutlierMarks) {
    const ProgrammeObjective objective{.kind = 8, .attempts = 2, .max_delta_pct = 1.0};
    StintEvaluation e = evaluation_for(1);
    // With the gate at 6, the three laps cover the cases for outlier marks: lap 5 comes too early,
    // lap 6 is clean and on the gate, and lap 7 has status 1. The pace input names all three, and
    // only lap 6 is marked.
    e.first_lap_gate = 6;
    e.clean_laps = {{.lap_number = 5, .run_lap_index = 1}, {.lap_number = 6, .run_lap_index = 2},
                    {.lap_number = 7, .run_lap_index = 3, .status = 1, .detail = 0}};
    const ProgrammePaceWindow window{.count = 2, .spread_s = std::nullopt, .mean_s = 100.9, .lap_numbers = {6, 7}};

    EXPECT_TRUE(judge_counted_laps(e, {objective}, std::nullopt, fixed_window(window, {5, 6, 7})).size() == 1U);
    EXPECT_FALSE(e.progress[0].met) << "no run baseline, no target";
    EXPECT_FALSE(e.progress[0].target);
    EXPECT_FALSE(e.clean_laps[0].outlier) << "before the gate";
    EXPECT_TRUE(e.clean_laps[1].outlier);
    EXPECT_FALSE(e.clean_laps[2].outlier) << "only clean laps are marked";

    EXPECT_EQ(judge_counted_laps(e, {objective}, 100'000, fixed_window(window)).front().kind, Kind::met);
    // The baseline of 100 s plus 1 % gives 101.0 s, and the mean of 100.9 s is within it. The
    // window carries no spread, which this kind does not need.
    EXPECT_NEAR(*e.progress[0].target, 101.0, 1e-9);
    EXPECT_EQ(e.progress[0].window->run_lap_indexes, (std::vector<std::uint32_t>{2, 3}));
    EXPECT_FALSE(e.clean_laps[1].outlier) << "marks follow the pace records";
}

TEST(ProgrammeJudging, PlaceholderAndObjectivesBeyondTheProgressListAreNotJudged) {
    const ProgrammeObjective objective{.kind = 0, .last_n = 3, .max_sigma_ms = 500};
    const auto window = fixed_window({.count = 3, .spread_s = 0.1, .mean_s = 90.0, .lap_numbers = {}});
    StintEvaluation placeholder = evaluation_for(1);
    placeholder.stint_index = kPlaceholderStint;
    EXPECT_TRUE(judge_counted_laps(placeholder, {objective}, std::nullopt, window).empty());
    EXPECT_FALSE(placeholder.progress[0].met);

    StintEvaluation short_progress = evaluation_for(1);
    // Two objectives share one progress slot, so the first yields an event and the second is
    // passed over instead of being written past the end of the list.
    const auto events = judge_counted_laps(short_progress, {objective, objective}, std::nullopt, window);
    EXPECT_EQ(events.size(), 1U);
}

}  // namespace
}  // namespace zv::kernel
