/*
 * Feeds hand-built run snapshots to the programme trigger family tick by tick and compares the
 * call-out keys and payloads that come back. running_plan and run_start build the snapshots, a
 * test alters a copy where it needs to, and ProgrammeFixture::tick puts it in the context and
 * evaluates the triggers. The family remembers earlier ticks, so the order of ticks within a test
 * matters: a run has to be counted first, and later snapshots are judged against the ones before.
 * The last test calls first_open_objective_summary directly, without a fixture.
 */
#include "callouts/program_triggers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callouts/triggers.hpp"
#include "scheduler_fixture.hpp"

namespace zv::callouts {
namespace {

using testing::SchedulerFixture;

// A plan of two stints of clean laps; the first is running.
ProgrammeRunSnapshot running_plan(std::uint32_t laps_done, std::uint32_t laps_required = 12) {
    // The required laps go in twice, as the count to reach and as the target value, so a test that
    // passes another laps_required moves both.
    ProgrammeObjectiveState laps{"laps", false, 1, 1, 0, laps_done, laps_required,
                                 ProgrammeTargetState{double(laps_required), std::nullopt, 1}, std::nullopt, 0, 1};
    // The target 92.5 and the closing focus code 5 are what the stage-complete test expects to
    // read back as the next stint's objective.
    ProgrammeObjectiveState pace{"pace", false, 0, 2, 1, std::nullopt, 0,
                                 ProgrammeTargetState{92.5, std::nullopt, 0}, std::nullopt, 0, 5};
    ProgrammeRunSnapshot s;
    s.plan_id = "plan-1";
    s.stages = {{"s1", true, 1, {laps}}, {"s2", false, 1, {pace}}};
    s.current = ProgrammeCurrentStage{1, 1};
    // The index counts from 0 while the current stage's number counts from 1, so a test that moves
    // on to the second stage has to change both.
    s.stage_index = 0;
    return s;
}

// The same plan before a stage is current: status 0 and no lap count, which is not the same as a
// count of 0. Ticked after a run under way, it makes the family count a new run.
ProgrammeRunSnapshot run_start() {
    ProgrammeRunSnapshot s = running_plan(0);
    s.current.reset();
    s.stages[0].objectives[0].status = 0;
    s.stages[0].objectives[0].counted.reset();
    return s;
}

struct ProgrammeFixture : SchedulerFixture {
    ProgrammeFixture() {
        scheduler.triggers.families[static_cast<std::size_t>(TriggerFamilyId::programme)] = make_programme_family();
        // The base fixture's context is a race, session type 2, in which this family raises
        // nothing.
        context.session_type = 0;
    }
    // Evaluates the triggers without the scheduler step, so the keys are what was raised, in the
    // order it was raised. The pending result is overwritten on each call: one handed over for one
    // tick is gone on the next unless it is passed again.
    std::vector<std::string> tick(const ProgrammeRunSnapshot& run,
                                  std::optional<ProgrammeStageResult> result = std::nullopt) {
        context.programme.run = run;
        context.programme.pending_result = std::move(result);
        std::vector<std::string> keys;
        last = evaluate_callout_triggers(scheduler.triggers, now(), context, scheduler);
        for (const CalloutCandidate& c : last) keys.push_back(c.key);
        return keys;
    }
    // Kept after the call for payload checks. The next tick replaces it, so a reference into a
    // payload holds only until then.
    std::vector<CalloutCandidate> last;
};

using Keys = std::vector<std::string>;

TEST(ProgrammeCallouts, StageStartThenProgressEveryFiveLapsBelowTheTarget) {
    ProgrammeFixture f;
    EXPECT_EQ(f.tick(run_start()), Keys{});  // a new run: its first tick only counts it
    // g7c3 matches the fixture's identity {7, 3, 0}, a1 is the first counted run and r1 the first
    // stage.
    EXPECT_EQ(f.tick(running_plan(0)), Keys{"PROGRAM_STAGE_START-g7c3-a1-r1"});
    const auto& start = std::get<ProgramStageStart>(f.last[0].payload);
    EXPECT_EQ(start.stint, 1);
    EXPECT_EQ(start.attempt, 1);
    EXPECT_EQ(start.focus, 1);
    EXPECT_EQ(start.target.form, 0);
    EXPECT_EQ(start.target.value, 12.0);
    EXPECT_EQ(f.last[0].urgency, 3);

    struct Step {
        std::uint32_t laps;
        std::uint32_t required;
        Keys keys;
    };
    // 5 and 10 are multiples of five below 12 and speak once; 10 a second time is silent, and so
    // is 12 of 15, which is no multiple.
    const Step steps[] = {
        {4, 12, {}},
        {5, 12, {"PROGRAM_PROGRESS-g7c3-a1-r1-o0-p5-c1"}},
        {9, 12, {}},
        {10, 12, {"PROGRAM_PROGRESS-g7c3-a1-r1-o0-p10-c1"}},
        {10, 12, {}},
        {12, 15, {}},
        {15, 15, {}},  // not below the target
    };
    for (const Step& s : steps) EXPECT_EQ(f.tick(running_plan(s.laps, s.required)), s.keys) << s.laps;
}

TEST(ProgrammeCallouts, ObjectiveMetRunBrokenAndStageComplete) {
    ProgrammeFixture f;
    f.tick(run_start());
    f.tick(running_plan(3));
    ProgrammeRunSnapshot broken = running_plan(0);
    broken.stages[0].objectives[0].status = 4;
    broken.stages[0].objectives[0].reason = 1;
    // The snapshot already says 0 laps, so the 3 in the key and in the payload has to come from
    // the tick before.
    EXPECT_EQ(f.tick(broken), Keys{"PROGRAM_RUN_BROKEN-g7c3-a1-r1-o0-b1-l3"});
    const auto& b = std::get<ProgramRunBroken>(f.last[0].payload);
    EXPECT_EQ(b.laps, 3u);
    EXPECT_EQ(b.required, 12u);
    EXPECT_EQ(b.reason, 1);

    f.tick(running_plan(11));
    ProgrammeRunSnapshot met = running_plan(12);
    met.stages[0].objectives[0].status = 2;
    met.complete = ProgrammeStageCompleteRecord{{0, 0, true, 1, 2}, "done-1"};
    // The twelfth lap raises both on one tick, the objective ahead of the stage it completes.
    EXPECT_EQ(f.tick(met), (Keys{"PROGRAM_OBJECTIVE_MET-g7c3-a1-r1-o0-met", "PROGRAM_STAGE_COMPLETE-g7c3-a1-v1"}));
    EXPECT_EQ(std::get<ProgramObjectiveMet>(f.last[0].payload).value, 12.0);
    const auto& complete = std::get<ProgramStageComplete>(f.last[1].payload);
    ASSERT_TRUE(complete.next.has_value());  // the next stint's pace target
    EXPECT_EQ(complete.next->focus, 5);
    EXPECT_EQ(complete.next->value, 92.5);
    EXPECT_EQ(f.tick(met), Keys{});  // the same record again
}

TEST(ProgrammeCallouts, AHandedOverResultIsAnnouncedOnceAndComesFirst) {
    ProgrammeFixture f;
    f.tick(run_start());
    f.tick(running_plan(4));
    const ProgrammeStageResult result{1, 0, "result-1", {1, 1, false, 0, 2}};
    // Going from 4 to 5 laps makes a progress call-out due on the same tick, which is what lets
    // the order show.
    EXPECT_EQ(f.tick(running_plan(5), result),
              (Keys{"PROGRAM_STAGE_COMPLETE-g7c3-a1-v1", "PROGRAM_PROGRESS-g7c3-a1-r1-o0-p5-c1"}));
    EXPECT_EQ(f.tick(running_plan(5), result), Keys{});
}

TEST(ProgrammeCallouts, ARunStartedAgainIsANewRun) {
    ProgrammeFixture f;
    f.tick(run_start());
    EXPECT_EQ(f.tick(running_plan(0)), Keys{"PROGRAM_STAGE_START-g7c3-a1-r1"});
    f.tick(running_plan(2));
    f.tick(run_start());  // re-activated: a new run number
    EXPECT_EQ(f.tick(running_plan(0)), Keys{"PROGRAM_STAGE_START-g7c3-a2-r1"});
    ProgrammeRunSnapshot other = running_plan(1);
    other.plan_id = "plan-2";
    // A changed plan id is enough for a new run, with no run_start in between; this is the third.
    EXPECT_EQ(f.tick(other), Keys{});
    EXPECT_EQ(f.tick(running_plan(1)), Keys{});  // and back: a fourth run, counted only
    ProgrammeRunSnapshot next = running_plan(1);
    next.current->number = 2;
    next.stage_index = 1;
    next.stages[1].marked = true;
    // The run number is 4 because the switch to plan-2 and the return from it were both counted.
    EXPECT_EQ(f.tick(next), Keys{"PROGRAM_STAGE_START-g7c3-a4-r2"});
}

TEST(ProgrammeCallouts, NothingOutsidePracticeOrInTheQuietPhases) {
    for (const std::uint8_t session : {1, 2}) {
        ProgrammeFixture f;
        f.context.session_type = session;
        f.tick(run_start());
        EXPECT_EQ(f.tick(running_plan(0)), Keys{});
        EXPECT_EQ(f.tick(running_plan(5)), Keys{});
    }
    ProgrammeFixture f;
    f.tick(run_start());
    ProgrammeRunSnapshot paused = running_plan(0);
    paused.phase = 1;
    EXPECT_EQ(f.tick(paused), Keys{});
    // The stage start that fell in phase 1 is not made up for: the next tick raises the progress
    // alone.
    EXPECT_EQ(f.tick(running_plan(5)), Keys{"PROGRAM_PROGRESS-g7c3-a1-r1-o0-p5-c1"});
    f.context.programme.run.reset();
    EXPECT_TRUE(evaluate_callout_triggers(f.scheduler.triggers, f.now(), f.context, f.scheduler).empty());
}

TEST(ProgrammeCallouts, TheFirstOpenObjectiveSummary) {
    ProgrammeObjectiveState closed{"a", true, 1, 1, 0, 0, 5, ProgrammeTargetState{5, std::nullopt, 1}, {}, 0, 1};
    // A second bound, here 0.4, makes the summary a range, form 1. The closed objective listed
    // before it is passed over.
    ProgrammeObjectiveState range{"b", false, 1, 2, 2, {}, 0, ProgrammeTargetState{0.2, 0.4, 3}, {}, 0, 3};
    const auto s = first_open_objective_summary({closed, range});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->form, 1);
    EXPECT_EQ(s->upper, 0.4);
    EXPECT_EQ(s->comparison, 3);
    EXPECT_EQ(s->focus, 3);
    ProgrammeObjectiveState untargeted = range;
    // A target that is not a number counts as no target: form 2, with 255 as the comparison.
    untargeted.target = ProgrammeTargetState{std::nan(""), std::nullopt, 0};
    EXPECT_EQ(first_open_objective_summary({untargeted})->form, 2);
    EXPECT_EQ(first_open_objective_summary({untargeted})->comparison, 255);
    EXPECT_FALSE(first_open_objective_summary({closed}).has_value());
}

}  // namespace
}  // namespace zv::callouts
