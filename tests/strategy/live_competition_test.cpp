// The competition update as the worker runs it over replayed frames: fuel at
// the line over continuous laps, a fuel stop, a pit visit from entry to exit,
// and the resets by epoch, transport drops and identity.

#include "kernel/scoring/live_competition.hpp"

#include "kernel/fuel/fuel_pit_json.hpp"
#include "kernel/fuel/fuel_pit_observations.hpp"
#include "strategy/live_strategy_run.hpp"
#include "strategy_policy_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>
#include <memory>

#include "kernel_replay_fixture.hpp"

namespace zv::strategy {
namespace {

// Fuel falls by 0.01 l per tick unless a stop put some back.
struct CompetitionRun {
    // The state carries over from frame to frame. refuelled and in_pit are read again for each
    // frame, so a test changes them between calls to frames() to stage a stop or a pit visit.
    kernel::LiveCompetitionState state;
    test::FrameReplay replay;
    double refuelled = 0.0;
    bool in_pit = false;

    // The extra edit runs last, so it overrides the gate values, pit flag and fuel set here.
    void frames(int count, const test::FrameReplay::Edit& extra = {}) {
        for (int i = 0; i < count; ++i) {
            kernel::update_live_competition(state, replay.next([&](live::LiveFrame& frame) {
                test::under_competition_gate(frame);
                frame.on_pit_road = in_pit;
                // Worked out from the tick instead of summed up, so the level doesn't depend on
                // how a test splits its frames into calls. A lap of 20 ticks burns 0.2 l.
                const double fuel = 50.0 - 0.01 * static_cast<double>(frame.tick) + refuelled;
                frame.fuel_amount = live::ChannelCheck::valid_f32(static_cast<float>(fuel));
                if (extra) extra(frame);
            }));
        }
    }
    const kernel::LiveCompetitionRecord& record() const { return state.record; }
};

TEST(LiveCompetition, ContinuousLapsLeaveFuelLapsAtTheLine) {
    CompetitionRun run;
    // A fuel lap needs a reading at both of its lines, so four crossings give three laps and the
    // stretch before tick 20 is not counted.
    run.frames(81);  // lines at ticks 20, 40, 60 and 80
    const auto laps = run.record().fuel_laps.laps();
    ASSERT_EQ(laps.size(), 3U);
    for (const auto& lap : laps) EXPECT_NEAR(lap.consumed_l, 0.2, 1e-4);
    EXPECT_EQ(laps.back().lap, 4U);
    EXPECT_TRUE(run.record().anchor_present);
    EXPECT_TRUE(run.record().limitations.codes().empty());
    EXPECT_EQ(run.state.largest_serial, 81U);
}

TEST(LiveCompetition, FuelStopEmptiesTheLapsAndCountsTheRefuel) {
    CompetitionRun run;
    run.frames(61);
    ASSERT_EQ(run.record().fuel_laps.size(), 2U);
    // The fuel jumps between two neighbouring frames with in_pit still false, so the rise alone
    // has to mark the refuel.
    run.refuelled = 20.0;
    run.frames(1);
    EXPECT_EQ(run.record().fuel_laps.size(), 0U);
    EXPECT_EQ(run.record().refuel_count, 1U);
    EXPECT_EQ(run.record().refuel_state, kernel::kRefuelSeen);
    EXPECT_TRUE(run.record().limitations.contains(kernel::CompetitionLimitation::FuelIncreased));
    // The lap from tick 60 to 80 contains the refuel and is left out. The line at 80 starts
    // afresh, and 80 to 100 and 100 to 120 are the two laps counted.
    run.frames(60);  // two full laps after the stop are observed again
    EXPECT_EQ(run.record().fuel_laps.size(), 2U);
}

TEST(LiveCompetition, PitVisitLeavesOnePassageWithItsClockBrackets) {
    CompetitionRun run;
    run.frames(10);
    // The real entry lies somewhere between the last frame off pit road and the first one on it,
    // so both times are kept as bounds. The exit is bracketed the same way.
    const double entry_lower = *run.replay.last()->frame->session_time;
    run.in_pit = true;
    run.frames(1);
    const double entry_upper = *run.replay.last()->frame->session_time;
    run.frames(30);
    const double exit_lower = *run.replay.last()->frame->session_time;
    run.in_pit = false;
    run.frames(1);
    const double exit_upper = *run.replay.last()->frame->session_time;
    const auto passages = kernel::pit_passages_of(run.state);
    ASSERT_EQ(passages.size(), 1U);
    const auto& p = passages[0];
    EXPECT_EQ(p.evidence, "observedPitBooleanTransitions");
    EXPECT_EQ(p.entry_lower_s, entry_lower);
    EXPECT_EQ(p.entry_upper_s, entry_upper);
    EXPECT_EQ(p.exit_lower_s, exit_lower);
    EXPECT_EQ(p.exit_upper_s, exit_upper);
    // The shortest possible stay runs from the latest entry to the earliest exit, the longest from
    // the earliest entry to the latest exit.
    EXPECT_DOUBLE_EQ(p.duration_lower_s, exit_lower - entry_upper);
    EXPECT_DOUBLE_EQ(p.duration_upper_s, exit_upper - entry_lower);
    // Checked before more frames run, while the latest serial is still that of the exit frame.
    EXPECT_EQ(p.serial, run.state.latest_serial);
    EXPECT_TRUE(p.coverage_verified);
    run.frames(5);
    EXPECT_EQ(kernel::pit_passages_of(run.state).size(), 1U);  // the entry was consumed
}

TEST(LiveCompetition, UnknownPitStateBreaksTheVisit) {
    CompetitionRun run;
    run.frames(5);
    run.in_pit = true;
    run.frames(5);
    // One unknown frame discards the entry seen before it. The pit frames that follow show no
    // change from off to on, so the exit at the end has no entry to pair with. Joining the two
    // halves would claim a continuous visit that was not observed.
    run.frames(1, [](live::LiveFrame& f) { f.pit_road_tag = live::SignalTag::unknown; });
    run.frames(5);
    run.in_pit = false;
    run.frames(2);
    EXPECT_TRUE(kernel::pit_passages_of(run.state).empty());
    EXPECT_TRUE(run.record().limitations.contains(kernel::CompetitionLimitation::TrackOrPitUnknown));
}

TEST(LiveCompetition, TransportDropResetsInsideTheRecord) {
    CompetitionRun run;
    run.frames(61);
    const auto resets = run.record().reset_count;
    // By now the run holds two laps and an anchor. Both must go, because a fuel difference across
    // lost frames can't be trusted to describe one continuous lap.
    run.replay.drop_before_next(3);
    run.frames(1);
    EXPECT_EQ(run.record().fuel_laps.size(), 0U);
    EXPECT_FALSE(run.record().anchor_present);
    EXPECT_EQ(run.record().last_reset_reason, std::uint8_t{5});
    EXPECT_TRUE(run.record().limitations.contains(kernel::CompetitionLimitation::TransportGap));
    // The record stays; only the cleared refuel tracking counts as a reset.
    EXPECT_EQ(run.record().reset_count, resets + 1);
    // The serial goes from 61 straight to 62 in spite of the drop, so the gap can't be recognised
    // from the serials.
    EXPECT_EQ(run.state.largest_serial, 62U);
}

TEST(LiveCompetition, NewStampReplacesTheRecordAndAStaleOneIsIgnored) {
    CompetitionRun run;
    run.frames(41);
    const auto resets = run.record().reset_count;
    // Held as a copy, so it keeps its older context revision after the source is lost.
    const auto old_message = *run.replay.last();
    const live::SinkContext lost = run.replay.lose_source();
    // The context by itself is enough to start a new epoch: the laps go and the reset count rises
    // without a new frame arriving.
    kernel::update_live_competition(run.state, lost);
    EXPECT_EQ(run.record().reset_count, resets + 1);
    EXPECT_EQ(run.record().fuel_laps.size(), 0U);
    EXPECT_EQ(run.state.epoch->context_revision, lost.context_revision);

    kernel::update_live_competition(run.state, old_message);  // an older context revision
    EXPECT_EQ(run.record().reset_count, resets + 1);
    // Had the late message been accepted, its frame would show up here and the old epoch would be
    // back.
    EXPECT_FALSE(run.state.latest);
}

TEST(LiveCompetition, AnotherSessionIdentityReplacesTheRecord) {
    CompetitionRun run;
    run.frames(41);
    const auto resets = run.record().reset_count;
    // value_or covers a frame without a session number. The reset count outlives the replaced
    // record, which is why it is compared with its earlier value.
    run.frames(1, [](live::LiveFrame& f) { f.session_num = f.session_num.value_or(0) + 1; });
    EXPECT_EQ(run.record().reset_count, resets + 1);
    EXPECT_EQ(run.record().fuel_laps.size(), 0U);
}

// 500 is the snapshot revision that the observations and their windows are expected to report.
live::LiveStatusDto status_of_run(const CompetitionRun& run) { return test::published_status_of(run.replay, 500); }

// The run must have produced a frame, since "now" is that frame's published stamp plus age_us. The
// state is copied in, so collecting leaves the run's own record untouched.
std::optional<kernel::FuelPitObservations> collect_for_run(CompetitionRun& run, const live::LiveStatusDto& status,
                                                   std::uint64_t age_us = 0) {
    kernel::SharedLiveCompetition shared;
    shared.state = run.state;
    return kernel::collect_fuel_pit_observations(shared, status, run.replay.last()->frame->published_stamp_us + age_us);
}

TEST(FuelPitObservations, CarryTheRecordsLapsPassagesAndFuelReadings) {
    CompetitionRun run;
    run.frames(81);
    run.in_pit = true;
    run.frames(10);
    run.in_pit = false;
    // 45.5 l is below the roughly 49 l reached at this tick, so it reads as burn. A higher value
    // would count as a refuel and empty the three windows checked below.
    run.frames(2, [](live::LiveFrame& f) {
        f.fuel_amount = live::ChannelCheck::valid_f32(45.5F);
        f.fuel_capacity = live::ChannelCheck::valid_f32(90.0F);
    });
    const auto observations = collect_for_run(run, status_of_run(run), 1'500);
    ASSERT_TRUE(observations);
    EXPECT_EQ(observations->algorithm, "divuved-native-fuel-pit-observations-v1");
    EXPECT_EQ(observations->snapshot_revision, 500U);
    EXPECT_EQ(observations->telemetry_freshness.age_ms, 2U);  // rounded up
    EXPECT_FALSE(observations->suspended);
    ASSERT_EQ(observations->windows.size(), 3U);
    EXPECT_EQ(observations->windows[0].snapshot_revision, 500U);
    EXPECT_NEAR(*observations->mean_consumption.value, 0.2, 1e-4);
    EXPECT_EQ(observations->pit_passages.size(), 1U);
    ASSERT_TRUE(observations->tank_fill_ratio.value);
    EXPECT_NEAR(*observations->tank_fill_ratio.value, 45.5 / 90.0, 1e-6);
    EXPECT_EQ(observations->pit_current.status, live::ChannelStatus::measured);
    // The pit flag is carried as a number here, 0.0 for off pit road; the JSON turns it into
    // false.
    EXPECT_EQ(observations->pit_current.value, 0.0);
}

TEST(FuelPitObservations, MoreFuelThanCapacityGivesNoRatio) {
    CompetitionRun run;
    run.frames(3, [](live::LiveFrame& f) {
        // 95 / 90 is above 1 and can't be a fill level, so the ratio is withheld while the fuel
        // reading itself is passed on as it came.
        f.fuel_amount = live::ChannelCheck::valid_f32(95.0F);
        f.fuel_capacity = live::ChannelCheck::valid_f32(90.0F);
    });
    const auto observations = collect_for_run(run, status_of_run(run));
    ASSERT_TRUE(observations);
    EXPECT_FALSE(observations->tank_fill_ratio.value);
    EXPECT_EQ(observations->current_fuel, 95.0F);
}

TEST(FuelPitObservations, AnOldFrameIsSuspended) {
    CompetitionRun run;
    run.frames(61);
    // The age is measured at collection: 1,200,000 µs make 1,200 ms, which expires the frame even
    // though the status still reports its telemetry as fresh.
    const auto observations = collect_for_run(run, status_of_run(run), 1'200'000);
    ASSERT_TRUE(observations);
    EXPECT_EQ(observations->telemetry_freshness.age_ms, 1200U);
    EXPECT_TRUE(observations->telemetry_freshness.expired);
    EXPECT_TRUE(observations->suspended);
    EXPECT_EQ(observations->limitations.back(), kernel::CompetitionLimitation::SourceStale);
    // Suspension withholds the ratio and the mean and gives the stale source as the reason, so old
    // figures don't pass for current ones.
    EXPECT_FALSE(observations->tank_fill_ratio.value);
    EXPECT_FALSE(observations->mean_consumption.value);
    EXPECT_EQ(observations->mean_consumption.reason, kernel::CompetitionLimitation::SourceStale);
    EXPECT_EQ(observations->windows.size(), 2U);  // the windows are still listed
}

TEST(FuelPitObservations, AStatusOfAnotherScopeOrWithoutFreshTelemetryGetsNone) {
    CompetitionRun run;
    run.frames(21);
    struct Case {
        const char* name;
        std::function<void(live::LiveStatusDto&)> edit;
    };
    const Case cases[] = {
        {"another generation", [](live::LiveStatusDto& s) { ++s.generation; }},
        {"another context revision", [](live::LiveStatusDto& s) { ++s.context_revision; }},
        {"another simulator", [](live::LiveStatusDto& s) { s.selected_source = live::SimulatorKind::lmu; }},
        {"another adapter", [](live::LiveStatusDto& s) { s.session->adapter.id = "other"; }},
        {"no freshness", [](live::LiveStatusDto& s) { s.freshness.reset(); }},
        {"telemetry expired", [](live::LiveStatusDto& s) { s.freshness->telemetry.expired = true; }},
        {"telemetry untracked", [](live::LiveStatusDto& s) { s.freshness->telemetry.state = live::LeaseState::untracked; }},
    };
    // The unedited status is accepted, which proves that the refusals below come from their edits.
    ASSERT_TRUE(collect_for_run(run, status_of_run(run)));
    for (const auto& c : cases) {
        auto status = status_of_run(run);
        c.edit(status);
        EXPECT_FALSE(collect_for_run(run, status)) << c.name;
    }
    // collect_for_run adds an unsigned age and so can't place "now" before the frame; this case
    // calls the collector directly.
    kernel::SharedLiveCompetition shared;
    shared.state = run.state;
    const auto stamp = run.replay.last()->frame->published_stamp_us;
    EXPECT_FALSE(kernel::collect_fuel_pit_observations(shared, status_of_run(run), stamp - 1)) << "frame newer than now";
}

TEST(FuelPitObservations, JsonKeepsItsKeysNullsAndEmptyLists) {
    CompetitionRun run;
    run.frames(3);
    auto observations = collect_for_run(run, status_of_run(run));
    ASSERT_TRUE(observations);
    // These edits come after collection. The mean was already worked out without any laps, so it
    // stays unavailable below in spite of the added window.
    observations->session_limits.reset();
    // The end fuel is NaN, which JSON can't express, so it must be written as null.
    observations->windows.push_back(kernel::NativeFuelWindow{7, kernel::kCompetitionFuelLapMethod, 20, kernel::FuelEstimate{2.0, {}}, 12.0,
                                                     std::numeric_limits<double>::quiet_NaN(), 9});
    const core::Json json = kernel::fuel_pit_observations_json(*observations);
    // Compared as a list, so the order of the keys counts as well as their names.
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    const std::vector<std::string> expected{"schemaVersion", "sim", "generation", "contextRevision",
                                            "snapshotRevision", "algorithm", "policy", "telemetryFreshness",
                                            "sessionFreshness", "adapter", "nativeContinuity", "coherence", "fuel",
                                            "pitCurrent", "pitObservations", "interruptedWindows", "sessionLimits",
                                            "limitations"};
    EXPECT_EQ(keys, expected);
    // A part without a value keeps its key with null, and an empty list stays a list, so readers
    // find the same keys either way.
    EXPECT_TRUE(json["sessionLimits"].is_null());
    EXPECT_EQ(json["pitObservations"], core::Json::array());
    // Compared as written text, which also fixes the key order and the form of numbers such as
    // 2.0.
    EXPECT_EQ(core::write_json(json["fuel"]["eligibleLapWindows"]),
              R"([{"lapCounter":7,"population":"observedContinuousOnTrackOutsidePitOfficialValidityUnknown",)"
              R"("observedSamples":20,"consumedLitres":{"origin":"derived","value":2.0},"startFuelLitres":12.0,)"
              R"("endFuelLitres":null,"snapshotRevision":9}])");
    EXPECT_EQ(json["fuel"]["meanConsumptionLitresPerLap"],
              core::Json({{"origin", "unavailable"}, {"reason", "insufficientObservations"}}));
    EXPECT_EQ(json["fuel"]["energyPlanning"], "applicabilityUnverified");
    EXPECT_EQ(json["fuel"]["refuelEvent"], "notPublished");
    EXPECT_EQ(json["pitCurrent"], core::Json({{"status", "measured"}, {"value", false}}));
}

// The live side of a strategy run over a replay: the kernel and the record
// fed the same frames, the published status of the last one.
struct StrategyRunRig {
    // The run keeps a state of its own beside the shared one in competition. Both receive the same
    // messages, but the strategy run reads the shared one.
    CompetitionRun run;
    std::shared_ptr<kernel::AnalysisKernel> kernel = std::make_shared<kernel::AnalysisKernel>(kernel::testing::replay_kernel());
    std::shared_ptr<kernel::SharedLiveCompetition> competition = std::make_shared<kernel::SharedLiveCompetition>();
    std::uint64_t publication = 7;
    std::optional<live::LiveStatusDto> status;
    int reads_left = 100;

    void frames(int count) {
        for (int i = 0; i < count; ++i) {
            // One frame at a time, because last() gives just the newest message; a bigger step
            // would leave the kernel and the shared record with gaps.
            run.frames(1);
            const auto& message = *run.replay.last();
            kernel::step_analysis_kernel(kernel->state(), message);
            kernel::update_live_competition(competition->state, message);
        }
        // Taken after the last frame, so status, kernel and record describe the same moment. Tests
        // that want a mismatch edit the status afterwards.
        status = status_of_run(run);
    }
    // The callbacks capture this, so the rig has to outlive the side and stay where it is. Changes
    // to publication, status or reads_left reach a side that was made earlier.
    StrategyLiveSide side() {
        StrategyLiveSide s;
        s.publication = [this] { return publication; };
        s.now_us = [this] { return run.replay.last()->frame->published_stamp_us + 100; };
        s.read_status = [this]() -> std::optional<live::LiveStatusDto> {
            // The count is tested before it drops: with 1 left the first read succeeds and the
            // second returns nothing.
            if (reads_left-- <= 0) return std::nullopt;
            return status;
        };
        s.kernel = kernel;
        s.competition = competition;
        return s;
    }
    // Runs on the replay's clock, so the deadline doesn't depend on how fast the test executes.
    // Zero seconds ahead means a budget that is already used up.
    telemetry::ReadBudget budget(std::chrono::seconds ahead = std::chrono::seconds(2)) {
        telemetry::ReadBudget b;
        b.clock = &run.replay.clock();
        b.deadline = run.replay.clock().monotonic_now() + ahead;
        return b;
    }
};

TEST(LiveStrategyRun, GathersTheLiveStateAndComputesTwice) {
    StrategyRunRig rig;
    rig.frames(61);
    auto policy = testing::valid_strategy_policy();
    policy.tank = TankExplicitLitres{60.0};
    const auto output = run_live_strategy_evaluation(rig.side(), 7, policy, rig.budget());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->frame, *rig.status);
    EXPECT_EQ(output->result.reason, StrategyReason::none) << strategy_reason_text(output->result.reason);
    ASSERT_TRUE(output->result.plan);
    EXPECT_EQ(output->computed_at_us, rig.run.replay.last()->frame->published_stamp_us + 100);
    EXPECT_EQ(output->result.telemetry_freshness.state, live::LeaseState::tracked);
    EXPECT_EQ(rig.reads_left, 97);  // the first read and one before each computation
}

TEST(LiveStrategyRun, FailsWhenTheLiveStateMovesOrTheBudgetEnds) {
    const auto policy = testing::valid_strategy_policy();
    {
        StrategyRunRig rig;
        rig.frames(5);
        // The caller expects publication 6 while the live side stands at 7, so the evaluation must
        // not go ahead.
        EXPECT_EQ(run_live_strategy_evaluation(rig.side(), 6, policy, rig.budget()).error(), StrategyRunFailure::moved);
    }
    {
        StrategyRunRig rig;
        rig.frames(5);
        EXPECT_EQ(run_live_strategy_evaluation(rig.side(), 7, policy, rig.budget(std::chrono::seconds(0))).error(),
                  StrategyRunFailure::budget);
    }
    {
        StrategyRunRig rig;
        rig.frames(5);
        rig.reads_left = 1;  // the stability read fails
        EXPECT_EQ(run_live_strategy_evaluation(rig.side(), 7, policy, rig.budget()).error(),
                  StrategyRunFailure::unreadable);
    }
    {
        StrategyRunRig rig;
        rig.frames(5);
        auto side = rig.side();
        auto& rig_ref = rig;
        // The first read returns the matching status and later ones a higher context revision, as
        // if the epoch changed during the run. The call counter lives in the lambda, hence
        // mutable.
        side.read_status = [&rig_ref, calls = 0]() mutable -> std::optional<live::LiveStatusDto> {
            auto status = *rig_ref.status;
            if (++calls > 1) ++status.context_revision;
            return status;
        };
        EXPECT_EQ(run_live_strategy_evaluation(side, 7, policy, rig.budget()).error(), StrategyRunFailure::moved);
    }
    {
        // A kernel already in a later epoch than the status.
        StrategyRunRig rig;
        rig.frames(5);
        --rig.status->context_revision;
        EXPECT_EQ(run_live_strategy_evaluation(rig.side(), 7, policy, rig.budget()).error(), StrategyRunFailure::moved);
    }
}

TEST(LiveStrategyRun, LimitedNativeFramesGivePartialBracketsForThePolicy) {
    StrategyRunRig rig;
    // Swapped in before any frame is made, so the kernel and both records see one sequence with
    // unknown continuity from its start.
    rig.run.replay = test::FrameReplay([] {
        test::FrameReplaySettings settings;
        settings.continuity_known = false;
        return settings;
    }());
    for (int i = 0; i < 121; ++i) {
        // rig.frames() takes no edit, so its steps are repeated here and the status is set by hand
        // after the loop.
        rig.run.frames(1, [](live::LiveFrame& f) { f.coherence = live::GuardState::limited; });
        const auto& message = *rig.run.replay.last();
        kernel::step_analysis_kernel(rig.kernel->state(), message);
        kernel::update_live_competition(rig.competition->state, message);
    }
    rig.status = status_of_run(rig.run);
    auto policy = testing::valid_strategy_policy();
    policy.consumption = ConsumptionPartialObservedLast{3};
    const auto output = run_live_strategy_evaluation(rig.side(), 7, policy, rig.budget());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->result.reason, StrategyReason::none) << strategy_reason_text(output->result.reason);
    EXPECT_EQ(output->result.consumption_population, "partialObservedFuelBracketsUnknownTrackAndContinuity");
    ASSERT_TRUE(output->result.plan);
    // 20 ticks at 0.01 l make 0.2 l per lap, and the margin of 0.03 l equals three ticks of burn.
    EXPECT_NEAR(output->result.plan->consumption_litres_per_lap, 0.2, 0.03);
}

TEST(LiveStrategyRun, AStaleSourceIsComputedWithoutKernelEvidence) {
    StrategyRunRig rig;
    rig.frames(21);
    // Just the status changes; the kernel still holds its 21 frames. Staleness is not a failed
    // run: an output comes back, and its result carries the reason.
    rig.status->state.kind = live::LiveStateKind::stale;
    const auto output = run_live_strategy_evaluation(rig.side(), 7, testing::valid_strategy_policy(), rig.budget());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->result.reason, StrategyReason::source_stale);
}

}  // namespace
}  // namespace zv::strategy
