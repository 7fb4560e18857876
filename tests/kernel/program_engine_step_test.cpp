// The programme engine inside the kernel: opening a run with its evaluation,
// parking a finished evaluation while its last lap waits for the official
// time, flushing parked before current, the objective events turned into
// closed-run records, the lap being driven, and the session's laps with their
// sectors becoming the ideal a run freezes.

#include "kernel/programme/program_engine_step.hpp"

#include <gtest/gtest.h>

#include "kernel/kernel_step.hpp"
#include "kernel/programme/program_actions.hpp"
#include "support/frame_replay.hpp"
#include "support/log_capture.hpp"

namespace zv::kernel {
namespace {

using programme_model::CloseReason;

programme_model::PlannedStint stint_of(std::uint8_t index, programme_model::Measure measure) {
    return programme_model::PlannedStint{.index = index,
                                 .id = "s" + std::to_string(index),
                                 .label = "Stint",
                                 .primary = {"p" + std::to_string(index), "Primary", std::move(measure)}};
}

ProgrammeRunState installed(std::vector<programme_model::PlannedStint> stints) {
    auto engine = programme_model::build_programme_engine(programme_model::ProgrammeActivation{
        .activation_id = "act",
        .car_key = "iracing:car:1",
        .plan = programme_model::ProgramPlan{.origin = programme_model::PresetOrigin{"p"},
                                     .title = "T",
                                     .session_type = programme_model::PracticeType::fp1,
                                     .stints = std::move(stints)}});
    EXPECT_TRUE(engine.has_value());
    return programme_run_state(std::move(*engine));
}

std::size_t stint_results(const ProgrammeRunState& run) {
    return static_cast<std::size_t>(std::ranges::count_if(
        run.closed_runs, [](const ClosedRunRecord& r) { return std::holds_alternative<StintResult>(r); }));
}

TEST(ProgrammeEngineStep, PlanObjectivesGetTheLapMachinesCodes) {
    programme_model::PlannedStint consistency = stint_of(
        1, programme_model::ConsistencyV1{{.last_n = 5, .max_sigma_pct = 1, .max_pace_delta_pct = 2}});
    consistency.conditions = {{"l", "Laps", programme_model::LapsV2{{.min_laps = 4}}}};
    ProgrammeRunState run = installed({consistency, stint_of(2, programme_model::ConsistencyV2{{.max_sigma_pct = 1,
                                                                                     .max_pace_delta_pct = 2}})});
    ASSERT_EQ(run.stint_objectives.size(), 2u);
    ASSERT_EQ(run.stint_objectives[0].size(), 3u);  // primary, the condition, the pace condition
    EXPECT_EQ(run.stint_objectives[0][0].kind, 1);
    EXPECT_EQ(run.stint_objectives[0][1].kind, 6);
    EXPECT_EQ(run.stint_objectives[0][2].kind, 10);
    EXPECT_EQ(run.stint_objectives[1][0].kind, 3);
    EXPECT_EQ(run.stint_objective_kinds, (std::vector<std::uint8_t>{1, 3}));
    EXPECT_TRUE(is_staged_plan(run));
}

TEST(ProgrammeEngineStep, AFinishedEvaluationWaitsForItsLastLapThenCloses) {
    ProgrammeRunState run = installed({stint_of(1, programme_model::LapsV1{{.min_laps = 2}})});
    run.last_frame_time = 10;
    ASSERT_TRUE(open_programme_run(run, false));
    ASSERT_TRUE(run.current_evaluation);
    EXPECT_FALSE(open_programme_run(run, true));  // one run at a time
    const std::uint32_t number = run.current_evaluation->run_number;

    run.waiting_laps.push_back(WaitingLap{.lap_number = 4, .tied = true, .run_number = number});
    finalise_current_evaluation(run, CloseReason::pit_road);
    ASSERT_TRUE(run.parked_evaluation);
    EXPECT_DOUBLE_EQ(run.parked_deadline, 10 + kParkedEvaluationSeconds);
    EXPECT_EQ(stint_results(run), 0u);
    EXPECT_TRUE(run.engine.run.has_value());  // the engine's run stays open while parked

    finalise_current_evaluation(run, CloseReason::garage);  // nothing current: the parked one stays
    EXPECT_TRUE(run.parked_evaluation);

    commit_alternative_evaluation(run);
    EXPECT_FALSE(run.parked_evaluation);
    ASSERT_EQ(stint_results(run), 1u);
    const auto& stored = std::get<StintResult>(run.closed_runs.back()).run;
    EXPECT_EQ(stored.close_reason, storage::ProgramCloseReason::pit_road);
    EXPECT_EQ(stored.outcome, storage::ProgramOutcome::interrupted);  // no laps: no verdict
    EXPECT_FALSE(run.engine.run.has_value());
}

TEST(ProgrammeEngineStep, FlushClosesParkedThenCurrentAndForgetsWaitingLaps) {
    ProgrammeRunState run = installed({stint_of(1, programme_model::LapsV1{{.min_laps = 2}})});
    ASSERT_TRUE(open_programme_run(run, false));
    run.waiting_laps.push_back(WaitingLap{.lap_number = 4, .tied = true, .run_number = 77});
    flush_pending_evaluation(run, CloseReason::suspended);
    EXPECT_FALSE(run.current_evaluation);
    EXPECT_TRUE(run.waiting_laps.empty());
    ASSERT_EQ(stint_results(run), 1u);
    EXPECT_EQ(std::get<StintResult>(run.closed_runs.back()).run.close_reason, storage::ProgramCloseReason::suspended);
    // The stint stays current and can be driven again.
    EXPECT_TRUE(open_programme_run(run, false));
    EXPECT_EQ(run.current_evaluation->run_number, 2u);
}

TEST(ProgrammeEngineStep, ObjectiveEventsBecomeRecordsAndMetEventsReachTheEngine) {
    test::LogCapture log;
    ProgrammeRunState run = installed({stint_of(1, programme_model::LapsV1{{.min_laps = 2, .consecutive = true}})});
    ASSERT_TRUE(open_programme_run(run, false));
    programme_model::drain_programme_events(run.engine);
    StintEvaluation& evaluation = *run.current_evaluation;
    evaluation.progress[0].value = 2;
    emit_run_events(run, evaluation,
                    {ObjectiveEvent{.kind = ObjectiveEvent::Kind::met, .objective = 0},
                     ObjectiveEvent{.kind = ObjectiveEvent::Kind::run_broken, .objective = 0, .reason = 1,
                                    .run_length = 3},
                     ObjectiveEvent{.kind = ObjectiveEvent::Kind::progress, .objective = 0, .count = 1, .required = 2},
                     ObjectiveEvent{.kind = ObjectiveEvent::Kind::met, .objective = 5}});
    ASSERT_EQ(run.closed_runs.size(), 3u);
    EXPECT_EQ(closed_run_kind(run.closed_runs[0]), kObjectiveStatusRecord);
    EXPECT_EQ(closed_run_kind(run.closed_runs[1]), kRunBrokenRecord);
    EXPECT_EQ(std::get<EngineRunRecord>(run.closed_runs[1]).content["runLength"], 3);
    EXPECT_EQ(closed_run_kind(run.closed_runs[2]), kProgressRecord);
    EXPECT_TRUE(log.contains("[programme] run of laps broken stint=1 run=1 rating=p1 met=1 total=3")) << log.text();
    const auto events = programme_model::drain_programme_events(run.engine);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<programme_model::ObjectiveMetEvent>(events[0]).item_id, "p1");
}

TEST(ProgrammeEngineStep, StoredEvidenceCarriesEachLapsOwnVerdictAndIncidentCoverage) {
    programme_model::ClosedStintRecord record{.stint_number = 2, .run = 7, .reason = CloseReason::pit_road, .rating = 0};
    record.evidence = programme_model::EvidenceInputs{.policy_version = "preparation-v2.1", .combo = core::Json(nullptr)};
    record.laps = {{.lap = 4, .ms = 90'000, .valid = true, .clean = false, .out_lap = true},
                   {.lap = 5, .ms = 89'000, .valid = true, .clean = true, .incidents = 0, .incidents_complete = true}};
    const storage::ClosedProgramRun stored = closed_program_run(record, programme_model::ProgramPlan{});
    EXPECT_EQ(stored.outcome, storage::ProgramOutcome::perfect);
    EXPECT_EQ(stored.stint_index, 2);
    ASSERT_TRUE(stored.evidence.has_value());
    ASSERT_EQ(stored.evidence->laps.size(), 2u);
    const storage::EvidenceLap& out = stored.evidence->laps[0];
    EXPECT_TRUE(out.outlap);
    EXPECT_EQ(out.valid, false);  // timed, but not clean
    EXPECT_EQ(out.incidents_coverage, "unknown");
    const storage::EvidenceLap& clean = stored.evidence->laps[1];
    EXPECT_EQ(clean.valid, true);
    EXPECT_EQ(clean.off_track, "clean");
    EXPECT_EQ(clean.incidents_delta, 0);
    EXPECT_EQ(clean.incidents_coverage, "complete");
    EXPECT_EQ(clean.lap_id, "7:5");
}

// The replay's frames are iRacing car 12 on track 34.
ProgrammeRunState for_combo(const char* car) {
    auto engine = programme_model::build_programme_engine(programme_model::ProgrammeActivation{
        .activation_id = std::string("act-") + car,
        .car_key = std::string("iracing:car:") + car,
        .combo = core::Json{{"sim", "iracing"}, {"carId", car}, {"trackId", "34"}, {"layoutId", nullptr}},
        .plan = programme_model::ProgramPlan{.origin = programme_model::PresetOrigin{"p"},
                                     .title = "T",
                                     .session_type = programme_model::PracticeType::fp1,
                                     .stints = {stint_of(1, programme_model::LapsV1{{.min_laps = 2}})}}});
    EXPECT_TRUE(engine.has_value());
    return programme_run_state(std::move(*engine));
}

TEST(ProgrammeEngineStep, AnotherCarSuspendsTheProgrammeAndAnotherSessionClosesTheRun) {
    test::LogCapture log;
    KernelState kernel = *KernelState::build(64);
    test::FrameReplay replay;
    const auto frames = [&](int count, bool in_pit, std::int32_t session = 0) {
        for (int i = 0; i < count; ++i) {
            step_analysis_kernel(kernel, replay.next([&](live::LiveFrame& f) {
                f.on_pit_road = in_pit;
                f.session_num = session;
            }));
        }
    };
    replace_programme_run(kernel, for_combo("99"));
    frames(30, true);
    frames(40, false);
    EXPECT_TRUE(kernel.programme->engine.suspended);
    EXPECT_EQ(kernel.programme->engine.run_counter, 0u);  // no run opens while suspended
    EXPECT_TRUE(log.contains("[programme] suspended reason=1")) << log.text();

    replace_programme_run(kernel, for_combo("12"));
    frames(30, true);
    frames(40, false);
    ASSERT_TRUE(kernel.programme->engine.run.has_value());
    EXPECT_FALSE(kernel.programme->engine.suspended);
    frames(1, false, 1);
    EXPECT_FALSE(kernel.programme->engine.run.has_value());
    ASSERT_FALSE(kernel.programme_settlement.retained.empty());  // no writer: held for retry
    EXPECT_EQ(kernel.programme_settlement.retained.back().close_reason, "contextChange");

    // Out of the world (iRacing's garage) the run closes as a garage close.
    frames(30, true, 1);
    frames(40, false, 1);
    ASSERT_TRUE(kernel.programme->engine.run.has_value());
    step_analysis_kernel(kernel, replay.next([](live::LiveFrame& f) {
        f.session_num = 1;
        f.track_surface = live::kSurfaceNotInWorld;
    }));
    EXPECT_FALSE(kernel.programme->engine.run.has_value());
    EXPECT_EQ(kernel.programme_settlement.retained.back().close_reason, "garage");
}


TEST(ProgrammeEngineStep, TheLapBeingDrivenCarriesItsPhaseItsBreakAndItsIdealDifference) {
    KernelState kernel = *KernelState::build(64);
    test::FrameReplay replay({.frames_per_lap = 60});  // a lap a second
    const auto frames = [&](int count, bool in_pit, bool off_track = false) {
        for (int i = 0; i < count; ++i) {
            step_analysis_kernel(kernel, replay.next([&](live::LiveFrame& f) {
                f.on_pit_road = in_pit;
                if (off_track) f.track_surface = 1;
            }));
        }
    };
    const auto current = [&] {
        const auto& summary = kernel.programme->engine.stints[0].summary;
        return summary ? summary->current : std::nullopt;
    };
    const auto ideal_difference = [&] { return kernel.programme->current_evaluation->live_ideal_diff_ms; };
    replace_programme_run(kernel, installed({stint_of(1, programme_model::LapsV1{{.min_laps = 9}})}));
    frames(30, true);
    frames(2, false);  // out of the pit lane, halfway round: the run opens on its out lap
    ASSERT_TRUE(kernel.programme->current_evaluation.has_value());
    EXPECT_EQ(current(), programme_model::CurrentLap{programme_model::LapPhase::out_lap});
    // An ideal of a lap 300 ms long, a point every hundredth of it.
    programme_model::FrozenIdeal ideal;
    for (int i = 0; i <= 100; ++i) ideal.points.push_back({i / 100.0, i * 3.0});
    kernel.programme->engine.run->ideal = ideal;
    frames(1, false);
    EXPECT_FALSE(ideal_difference().has_value());  // an out lap is not compared

    frames(30, false);  // over the line: a flying lap
    EXPECT_EQ(current(), programme_model::CurrentLap{programme_model::LapPhase::flying});
    frames(4, false);
    ASSERT_TRUE(ideal_difference().has_value());
    // The replay's lap takes a second: 700 ms a lap slower than the ideal.
    const double fraction = replay.last()->frame->lap_fraction.f32();
    EXPECT_NEAR(static_cast<double>(*ideal_difference()), fraction * 700, 1.0);
    EXPECT_EQ(kernel.programme->engine.run->live_ideal_diff_ms, ideal_difference());

    frames(14, false, true);  // off track for more than 0.2 s
    EXPECT_EQ(current(), (programme_model::CurrentLap{programme_model::LapPhase::flying, programme_model::RunBreak::off_track}));
    frames(40, false);  // the next lap starts without a break
    EXPECT_EQ(current(), programme_model::CurrentLap{programme_model::LapPhase::flying});
    const auto view = programme_model::build_programme_objective_view(kernel.programme->engine);
    ASSERT_TRUE(view.run_laps && view.run_laps->current);
    EXPECT_EQ(view.run_laps->current->phase, programme_model::LapPhase::flying);
}


// A consecutive run of laps that a lap off track breaks shows as broken, with
// what broke it and the run starting over at 0; the next counted lap is news
// again, and once met the objective stays met whatever breaks later.
TEST(ProgrammeEngineStep, ABrokenRunOfLapsShowsWhatBrokeItUntilTheNextCountedLap) {
    KernelState kernel = *KernelState::build(64);
    test::FrameReplay replay({.frames_per_lap = 60});
    const auto frames = [&](int count, bool in_pit, bool off_track = false) {
        for (int i = 0; i < count; ++i) {
            step_analysis_kernel(kernel, replay.next([&](live::LiveFrame& f) {
                f.on_pit_road = in_pit;
                if (off_track) f.track_surface = 1;
            }));
        }
    };
    const auto primary = [&] { return kernel.programme->engine.stints[0].running.at(0); };
    replace_programme_run(kernel, installed({stint_of(1, programme_model::LapsV1{{.min_laps = 3, .consecutive = true}})}));
    frames(30, true);
    frames(30 + 2 * 60 + 10, false);  // the out lap, then two laps from the line
    ASSERT_TRUE(primary().measure);
    EXPECT_EQ(primary().state, programme_model::ObjectiveState::in_progress);
    EXPECT_EQ(primary().measure->value, 2);

    frames(14, false, true);  // off track for more than 0.2 s
    frames(46 + 10, false);
    programme_model::ObjectiveStatus broken = primary();
    EXPECT_EQ(broken.state, programme_model::ObjectiveState::broken);
    EXPECT_EQ(broken.broken_by, programme_model::RunBreak::off_track);
    EXPECT_EQ(broken.on_target, false);
    EXPECT_EQ(broken.measure->value, 0);
    EXPECT_EQ(broken.measure->count, (programme_model::ProgressCount{0, 3}));

    frames(60, false);
    EXPECT_EQ(primary().state, programme_model::ObjectiveState::in_progress);
    EXPECT_FALSE(primary().broken_by);
    EXPECT_EQ(primary().measure->value, 1) << "the run being driven, not the best run of 2";
    frames(2 * 60, false);
    EXPECT_EQ(primary().state, programme_model::ObjectiveState::met);
}

// A clean lap of three sectors from the line, its trace running evenly through each sector.
ClosedLapRecord clean_lap(std::uint32_t number, std::vector<std::uint32_t> sectors) {
    ClosedLapRecord lap;
    lap.lap_sequence_at_start = number;
    lap.flags.started_at_line = true;
    lap.stint_number = 1;
    double start_ms = 0;
    for (std::size_t s = 0; s < sectors.size(); ++s) {
        for (int i = s == 0 ? 0 : 1; i <= 100; ++i) {
            const double within = i / 100.0;
            lap.trace.push_back(LiveTracePoint{.lap_time = (start_ms + within * sectors[s]) / 1000,
                                               .lap_fraction = static_cast<float>((s + within) / sectors.size())});
        }
        start_ms += sectors[s];
    }
    lap.derived_lap_time_ms = lap.official_lap_time_ms = static_cast<std::uint32_t>(start_ms);
    lap.sector_times.emplace();
    for (const std::uint32_t ms : sectors) lap.sector_times->push_back(SectorTime{true, ms});
    lap.judged_clean = true;
    lap.incidents = lap.incidents_at_line = 0u;
    lap.incidents_trustworthy = true;
    return lap;
}

// The installed programme takes three clean laps of this session (90.0, 90.0
// and 89.95 s, best sectors 89.75 s) and then `more`, in car 1 on track 5.
void drive_session_laps(KernelState& kernel, std::vector<ClosedLapRecord> more = {}) {
    live::SessionIdentityDto identity;
    identity.car = live::IdentityPart::known("iracing:car:1");
    identity.track = live::IdentityPart::known("iracing:track:5");
    LapMachineInput input;
    input.identity = &identity;
    input.closed_laps = {clean_lap(2, {29'900, 30'100, 30'000}), clean_lap(3, {30'100, 29'900, 30'000}),
                         clean_lap(4, {30'000, 30'000, 29'950})};
    for (ClosedLapRecord& lap : more) input.closed_laps.push_back(std::move(lap));
    advance_programme_step(*kernel.programme, kernel.lap_machine, input);
}

TEST(ProgrammeEngineStep, TheSessionsCleanLapsWithSectorsFreezeAnIdealTraceAtTheNextRun) {
    KernelState kernel = *KernelState::build(64);
    kernel.frame_analysis.split_points = std::vector{1.0 / 3, 2.0 / 3};
    replace_programme_run(kernel, installed({stint_of(1, programme_model::BestLapV2{.ideal_conditions = programme_model::IdealConditions::any})}));
    ProgrammeRunState& run = *kernel.programme;
    ASSERT_EQ(run.engine.sector_fractions, (std::vector{0.0, 1.0 / 3, 2.0 / 3}));

    ClosedLapRecord unproven = clean_lap(5, {29'000, 29'000, 29'000});
    unproven.incidents.reset();  // no incident reading: not proven clean enough to be an ideal
    drive_session_laps(kernel, {unproven});
    EXPECT_EQ(run.engine.traces.size(), 3u);
    ASSERT_TRUE(run.engine.any_population.winners.has_value());
    // Lap 5 wins every sector, but without its trace no ideal can be drawn from it.
    ASSERT_TRUE(open_programme_run(run, false));
    EXPECT_FALSE(run.engine.run->ideal.has_value());
    flush_pending_evaluation(run, CloseReason::deactivated);

    run.engine.live_laps.pop_back();
    programme_model::refresh_programme_baseline(run.engine);
    ASSERT_TRUE(open_programme_run(run, false));
    ASSERT_TRUE(run.engine.run->ideal.has_value());
    const programme_model::FrozenIdeal& ideal = *run.engine.run->ideal;
    EXPECT_EQ(ideal.points.front(), (programme_model::IdealPoint{0.0, 0.0}));
    EXPECT_EQ(ideal.points.back(), (programme_model::IdealPoint{1.0, 89'750.0}));  // the best of each sector
    EXPECT_EQ(ideal.ideal_digest.size(), 64u);
    EXPECT_NEAR(*programme_model::ideal_time_at(ideal, 1.0 / 3), 29'900.0, 1.0);
}

// Session laps of 90.0, 90.0 and 89.95 s whose best sectors make an ideal of
// 89.75 s: a version-2 fast lap aims at the tolerance beyond halfway, never
// slower than the best lap; the run shows its targets from the moment it opens.
TEST(ProgrammeEngineStep, ARunShowsItsTargetsFromItsOpenAndAFastLapIsNeverSlowerThanTheBest) {
    struct Case {
        double tolerance_ms;
        double target_ms;
    };
    for (const Case c : {Case{50, 89'900}, Case{1'000, 89'950}}) {
        SCOPED_TRACE(c.tolerance_ms);
        KernelState kernel = *KernelState::build(64);
        kernel.frame_analysis.split_points = std::vector{1.0 / 3, 2.0 / 3};
        programme_model::PlannedStint stint = stint_of(
            1, programme_model::BestLapV2{.tolerance_ms = c.tolerance_ms, .ideal_conditions = programme_model::IdealConditions::any});
        stint.conditions = {{"l", "Laps", programme_model::LapsV2{{.min_laps = 4}}},
                            {"s", "Spread", programme_model::ConsistencyV1{{.last_n = 3, .max_sigma_ms = 400}}}};
        replace_programme_run(kernel, installed({stint}));
        ProgrammeRunState& run = *kernel.programme;
        drive_session_laps(kernel);

        ASSERT_TRUE(open_programme_run(run, false));
        EXPECT_EQ(run.current_evaluation->progress[0].lap_target_ms, std::optional(c.target_ms));
        const auto& running = run.engine.stints[0].running;
        ASSERT_EQ(running.size(), 3u);
        const double targets[] = {c.target_ms / 1000, 4, 0.4};
        const std::optional<double> values[] = {std::nullopt, 0, std::nullopt};  // no lap yet, none of 4 laps
        for (std::size_t i = 0; i < running.size(); ++i) {
            SCOPED_TRACE(running[i].id);
            ASSERT_TRUE(running[i].measure);
            EXPECT_NEAR(running[i].measure->target, targets[i], 1e-9);
            EXPECT_EQ(running[i].measure->value, values[i]);
            EXPECT_EQ(running[i].state, programme_model::ObjectiveState::pending);
        }
    }
}

// Without a lap to take a percentage of, a spread has no target: it shows as
// unmeasurable rather than against a target of 0, running and once skipped,
// while the skipped stage's other objectives keep the targets they waited with.
TEST(ProgrammeEngineStep, ObjectivesWithoutATargetAreUnmeasurableAndASkippedStageKeepsItsTargets) {
    programme_model::PlannedStint stint = stint_of(1, programme_model::ConsistencyV1{{.last_n = 3, .max_sigma_pct = 0.5}});
    stint.conditions = {{"l", "Laps", programme_model::LapsV2{{.min_laps = 4}}},
                        {"s", "Spread", programme_model::ConsistencyV1{{.last_n = 3, .max_sigma_ms = 400}}}};
    ProgrammeRunState run = installed({stint, stint_of(2, programme_model::LapsV1{{.min_laps = 2}})});
    ASSERT_TRUE(open_programme_run(run, false));

    struct Expected {
        programme_model::ObjectiveState state;
        std::optional<double> target;  // none: no measure
    };
    const auto check = [](const std::vector<programme_model::ObjectiveStatus>& statuses, const std::vector<Expected>& expected) {
        ASSERT_EQ(statuses.size(), expected.size());
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            SCOPED_TRACE(statuses[i].id);
            EXPECT_EQ(statuses[i].state, expected[i].state);
            ASSERT_EQ(statuses[i].measure.has_value(), expected[i].target.has_value());
            if (expected[i].target) {
                EXPECT_NEAR(statuses[i].measure->target, *expected[i].target, 1e-9);
            }
        }
    };
    using programme_model::ObjectiveState;
    check(run.engine.stints[0].running, {{ObjectiveState::unmeasurable, std::nullopt},
                                         {ObjectiveState::pending, 4},
                                         {ObjectiveState::pending, 0.4}});

    ASSERT_TRUE(act_on_programme_run(run, StageAction::skip));
    ASSERT_TRUE(run.engine.stints[0].frozen);
    check(*run.engine.stints[0].frozen, {{ObjectiveState::unmeasurable, std::nullopt},
                                         {ObjectiveState::missed, 4},
                                         {ObjectiveState::missed, 0.4}});
}

TEST(ProgrammeEngineStep, ReplayedLapsCarryTheSimulatorsSectorsIntoTheSessionLaps) {
    KernelState kernel = *KernelState::build(64);
    test::FrameReplay replay({.frames_per_lap = 120});  // two seconds a lap
    auto quarters = std::make_shared<const std::vector<double>>(std::vector{0.25, 0.5, 0.75});
    std::vector<ClosedLapRecord> published;
    const auto frames = [&](int count, bool in_pit, std::shared_ptr<const std::vector<double>> split_points) {
        for (int i = 0; i < count; ++i) {
            step_analysis_kernel(kernel, replay.next([&](live::LiveFrame& f) {
                f.on_pit_road = in_pit;
                f.sector_split_points = split_points;
            }));
            for (const ClosedLapRecord& lap : kernel.frame_analysis.published) published.push_back(lap);
        }
    };
    replace_programme_run(kernel, installed({stint_of(1, programme_model::LapsV1{{.min_laps = 9}})}));
    frames(60, true, quarters);
    EXPECT_EQ(kernel.programme->engine.sector_fractions, (std::vector{0.0, 0.25, 0.5, 0.75}));
    frames(60 + 3 * 120 + 10, false, quarters);  // the out lap, then three laps from the line

    const std::vector<SectorTime> quarter_laps(4, SectorTime{true, 500});
    ASSERT_GE(published.size(), 4u);
    EXPECT_NE(published[0].sector_times, quarter_laps);  // the out lap began in the pit lane
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(published[i].sector_times, quarter_laps) << i;
    const programme_model::ProgrammeEngine& engine = kernel.programme->engine;
    ASSERT_EQ(engine.live_laps.size(), 3u);
    EXPECT_EQ(engine.live_laps.back().sector_ms, (std::vector<std::uint32_t>(4, 500)));
    ASSERT_TRUE(engine.own_population.winners.has_value());
    EXPECT_EQ(engine.own_population.ideal_ms, 2000u);

    // New split points void the lap they change in; a programme installed now learns them.
    auto thirds = std::make_shared<const std::vector<double>>(std::vector{1.0 / 3, 2.0 / 3});
    published.clear();
    frames(110, false, thirds);
    frames(130, false, thirds);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].sector_times, (std::vector<SectorTime>(3)));
    EXPECT_TRUE(std::ranges::all_of(*published[1].sector_times, [](const SectorTime& t) { return t.valid; }));
    EXPECT_EQ(kernel.programme->engine.sector_fractions, (std::vector{0.0, 1.0 / 3, 2.0 / 3}));
    replace_programme_run(kernel, installed({stint_of(1, programme_model::LapsV1{{.min_laps = 9}})}));
    EXPECT_EQ(kernel.programme->engine.sector_fractions, (std::vector{0.0, 1.0 / 3, 2.0 / 3}));

    frames(10, false, nullptr);  // no split points: no sector timing
    EXPECT_FALSE(kernel.programme->engine.sector_fractions.has_value());
}

}  // namespace
}  // namespace zv::kernel
