// The programme's per-lap step: the evaluation slots, counting published laps
// into an evaluation (lap bookkeeping, laps and best-lap objectives, the
// steward's judged-clean flag) and judging it over the lap machine's pace
// window. Lap numbers start at 11: a first lap is never clean.

#include "kernel/programme/program_lap_counting.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace zv::kernel {
namespace {

using Kind = ObjectiveEvent::Kind;

ClosedLapRecord timed_lap(std::uint32_t number, std::uint32_t time_ms) {
    ClosedLapRecord lap;
    lap.trace.resize(10);
    lap.lap_sequence_at_start = number;
    lap.derived_lap_time_ms = time_ms;
    lap.official_lap_time_ms = time_ms;
    lap.flags.started_at_line = true;
    lap.incidents = 0;
    lap.incidents_at_line = 0;
    lap.incidents_trustworthy = true;
    lap.judged_clean = true;
    return lap;
}

ProgrammeRunState run_with(std::vector<ProgrammeObjective> objectives) {
    ProgrammeRunState run;
    run.stint_objectives.push_back(std::move(objectives));
    return run;
}

StintEvaluation evaluation_for(const ProgrammeRunState& run, std::uint64_t stint = 0) {
    StintEvaluation e;
    e.stint_index = stint;
    e.run_number = 3;
    if (stint < run.stint_objectives.size()) e.progress.resize(run.stint_objectives[stint].size());
    return e;
}

TEST(ProgrammeEvaluationSlots, TakeAndStoreKeepAParkedSlotAddressable) {
    ProgrammeRunState run;
    EXPECT_FALSE(take_evaluation(run, EvaluationSlot::alternative));
    EXPECT_FALSE(run.parked_evaluation);

    run.current_evaluation = evaluation_for(run);
    EXPECT_TRUE(take_evaluation(run, EvaluationSlot::current));
    EXPECT_FALSE(run.current_evaluation);

    StintEvaluation parked = evaluation_for(run);
    parked.run_number = 9;
    run.parked_evaluation = parked;
    std::optional<StintEvaluation> taken = take_evaluation(run, EvaluationSlot::alternative);
    ASSERT_TRUE(taken);
    ASSERT_TRUE(run.parked_evaluation);
    EXPECT_EQ(run.parked_evaluation->stint_index, kPlaceholderStint);
    store_evaluation(run, EvaluationSlot::alternative, *taken);
    EXPECT_EQ(run.parked_evaluation->run_number, 9U);

    // The parked slot was emptied meanwhile (a flush): the evaluation is dropped, not revived.
    taken = take_evaluation(run, EvaluationSlot::alternative);
    run.parked_evaluation.reset();
    store_evaluation(run, EvaluationSlot::alternative, *taken);
    EXPECT_FALSE(run.parked_evaluation);
}

TEST(ProgrammeLapCounting, WaitingLapsAreTiedToTheRunAndCountedWhenPublished) {
    ProgrammeRunState run = run_with({});
    queue_waiting_lap(run, timed_lap(10, 90'000));
    EXPECT_FALSE(run.waiting_laps.back().tied);

    run.current_evaluation = evaluation_for(run);
    run.current_evaluation->skip_next_lap = true;
    queue_waiting_lap(run, timed_lap(11, 90'000));
    EXPECT_FALSE(run.waiting_laps.back().tied);
    EXPECT_FALSE(run.current_evaluation->skip_next_lap);
    queue_waiting_lap(run, timed_lap(12, 90'000));
    EXPECT_TRUE(run.waiting_laps.back().tied);
    EXPECT_EQ(run.waiting_laps.back().run_number, 3U);
    EXPECT_TRUE(run.waiting_laps.back().count_class.clean);

    // A lap nobody waits for counts nothing; a match drains the queue up to it.
    EXPECT_FALSE(count_published_lap(run, timed_lap(40, 90'000)).current);
    ClosedLapRecord other_trace = timed_lap(12, 90'000);
    other_trace.trace.resize(3);
    EXPECT_FALSE(count_published_lap(run, other_trace).current);
    const PublishedLapCount counted = count_published_lap(run, timed_lap(12, 90'000));
    EXPECT_TRUE(counted.current);
    EXPECT_TRUE(run.waiting_laps.empty());
    EXPECT_EQ(run.current_evaluation->lap_counter, 1U);

    // A lap of the parked evaluation's run is counted into it.
    queue_waiting_lap(run, timed_lap(13, 90'000));
    run.parked_evaluation = run.current_evaluation;
    run.current_evaluation->run_number = 4;
    const PublishedLapCount parked = count_published_lap(run, timed_lap(13, 90'000));
    EXPECT_TRUE(parked.parked);
    EXPECT_EQ(run.parked_evaluation->lap_counter, 2U);
    EXPECT_EQ(run.current_evaluation->lap_counter, 1U);

    for (std::uint32_t i = 0; i < 9; ++i) queue_waiting_lap(run, timed_lap(20 + i, 90'000));
    ASSERT_EQ(run.waiting_laps.size(), kWaitingLapCapacity);
    EXPECT_EQ(run.waiting_laps.front().lap_number, std::optional<std::uint32_t>(21));
}

TEST(ProgrammeLapCounting, EachLapIsCountedWithItsStatusDetailAndQueues) {
    ProgrammeRunState run = run_with({ProgrammeObjective{.kind = 2, .min_laps = 10, .consecutive = true}});
    StintEvaluation e = evaluation_for(run);
    e.judged_counting = true;

    count_programme_lap(run, e, timed_lap(11, 91'000));
    count_programme_lap(run, e, timed_lap(12, 90'000));
    EXPECT_EQ(e.lap_counter, 2U);
    EXPECT_EQ(e.clean_lap_count, 2U);
    EXPECT_EQ(e.best_clean_lap_ms, std::optional<std::uint32_t>(90'000));
    ASSERT_EQ(e.last_five.size(), 2U);
    EXPECT_EQ(e.last_five.back(), std::make_pair(2U, 90'000U));
    EXPECT_EQ(e.progress[0].current_run, 2U);
    ASSERT_EQ(e.lap_evidence.size(), 2U);
    EXPECT_EQ(e.lap_evidence[1].key, "0:12");
    EXPECT_EQ(e.lap_evidence[1].stint, "stint:0");
    EXPECT_TRUE(e.lap_evidence[1].clean);

    // Off track: not clean with a reason; the queue stays.
    ClosedLapRecord off = timed_lap(13, 95'000);
    off.flags.off_track_held = true;
    count_programme_lap(run, e, off);
    EXPECT_EQ(e.clean_laps.back().status, 1);
    EXPECT_EQ(e.clean_laps.back().detail, 0);

    // Not judged clean by the steward: excluded, the queue and the run restart.
    ClosedLapRecord unjudged = timed_lap(14, 90'500);
    unjudged.judged_clean = false;
    count_programme_lap(run, e, unjudged);
    EXPECT_TRUE(e.last_five.empty());
    EXPECT_EQ(e.progress[0].current_run, 0U);
    EXPECT_EQ(e.clean_laps.back().status, 2);
    EXPECT_EQ(e.clean_laps.back().detail, 6);

    // A lap through the pit lane, ending in it.
    ClosedLapRecord pit = timed_lap(15, 120'000);
    pit.flags.pit_lane_seen = true;
    pit.flags.in_pit_lane_last = true;
    count_programme_lap(run, e, pit);
    EXPECT_EQ(e.clean_laps.back().detail, 5);
    EXPECT_EQ(e.clean_laps.back().run_lap_index, 5U);
    EXPECT_EQ(e.clean_lap_count, 2U);

    // A stint the plan does not have counts nothing.
    StintEvaluation stray = evaluation_for(run, 4);
    EXPECT_TRUE(count_programme_lap(run, stray, timed_lap(16, 90'000)).empty());
    EXPECT_EQ(stray.lap_counter, 0U);
}

TEST(ProgrammeLapCounting, LapsAndBestLapObjectivesRaiseTheirEvents) {
    ProgrammeRunState run = run_with({
        ProgrammeObjective{.kind = 2, .min_laps = 2},
        ProgrammeObjective{.kind = 9, .role = 1, .target_mode = 0},
        ProgrammeObjective{.kind = 5, .role = 1, .attempt_limit = 3},
    });
    StintEvaluation e = evaluation_for(run);
    e.progress[2].lap_target_ms = 89'000;

    auto events = count_programme_lap(run, e, timed_lap(11, 90'000));
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind, Kind::progress);
    EXPECT_EQ(e.progress[1].lap_target_ms, std::optional<double>(89'800));
    EXPECT_EQ(e.progress[1].lap_target_from, std::optional<std::uint32_t>(11));
    EXPECT_FALSE(e.progress[1].met);
    EXPECT_EQ(e.attempt_count, 1);

    events = count_programme_lap(run, e, timed_lap(12, 88'900));
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0], (ObjectiveEvent{.kind = Kind::met, .objective = 0}));
    EXPECT_EQ(events[1], (ObjectiveEvent{.kind = Kind::met, .objective = 1}));
    EXPECT_EQ(events[2], (ObjectiveEvent{.kind = Kind::met, .objective = 2}));
    EXPECT_EQ(e.progress[2].best_lap_ms, std::optional<std::uint32_t>(88'900));

    // A lap out of the pit lane is no attempt; a met objective is met once.
    ClosedLapRecord out = timed_lap(13, 88'000);
    out.flags.started_in_pit_lane = true;
    events = count_programme_lap(run, e, out);
    EXPECT_EQ(e.attempt_count, 2);
    EXPECT_TRUE(events.empty());
}

TEST(ProgrammeLapCounting, FullListsDropTheOldestAndMarkTruncation) {
    ProgrammeRunState run = run_with({});
    StintEvaluation e = evaluation_for(run);
    e.judged_counting = true;
    for (std::uint32_t i = 1; i <= 257; ++i) count_programme_lap(run, e, timed_lap(i + 10, 90'000));
    EXPECT_EQ(e.clean_laps.size(), 256U);
    EXPECT_EQ(e.clean_laps.front().run_lap_index, 2U);
    EXPECT_TRUE(e.clean_laps_truncated);
    EXPECT_EQ(e.lap_evidence.size(), 256U);
    EXPECT_FALSE(e.evidence_complete);
    EXPECT_EQ(e.last_five.size(), 5U);
}

TEST(ProgrammeLapCounting, EvaluationJudgesOverTheLapMachinesPaceWindow) {
    ProgrammeRunState run = run_with({ProgrammeObjective{.kind = 0, .last_n = 3, .max_sigma_ms = 200}});
    run.current_evaluation = evaluation_for(run);
    LiveLapMachine machine;
    machine.stint_number = 1;
    const double times[] = {90.0, 90.1, 90.2, 95.0};
    for (std::uint32_t i = 0; i < 3; ++i) {
        machine.pace.records.push_back(PaceLapRecord{.lap_number = i + 11, .lap_time_s = times[i], .stint_number = 1});
        count_programme_lap(run, *run.current_evaluation, timed_lap(i + 11, static_cast<std::uint32_t>(times[i] * 1000)));
    }
    // A record of another stint is not in the window.
    machine.pace.records.push_back(PaceLapRecord{.lap_number = 9, .lap_time_s = times[3], .stint_number = 0});

    const auto events = evaluate_counted_lap(run, EvaluationSlot::current, machine);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0], (ObjectiveEvent{.kind = Kind::met, .objective = 0}));
    ASSERT_TRUE(run.current_evaluation);
    const ObjectiveProgress& p = run.current_evaluation->progress[0];
    EXPECT_EQ(p.count, 3U);
    ASSERT_TRUE(p.value);
    EXPECT_NEAR(*p.value, 0.1, 1e-9);
    ASSERT_TRUE(p.window);
    EXPECT_EQ(p.window->run_lap_indexes, (std::vector<std::uint32_t>{1, 2, 3}));

    // Nothing in the slot: nothing judged.
    run.parked_evaluation.reset();
    EXPECT_TRUE(evaluate_counted_lap(run, EvaluationSlot::alternative, machine).empty());
}

}  // namespace
}  // namespace zv::kernel
