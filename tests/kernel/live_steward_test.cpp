// The steward judging scripted laps frame by frame: each verdict with its
// reason, breaks and resets, the queue bound, native reports revising queued
// verdicts, the stint summary, the lap machine's take-over, and the kernel
// step over replayed frames that carry native readings.

#include "kernel/lap/live_steward.hpp"

#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kernel/kernel_step.hpp"
#include "kernel/lap/live_lap_machine.hpp"
#include "kernel/live_reads.hpp"
#include "kernel/live_analysis_worker.hpp"
#include "kernel/programme/program_engine_step.hpp"
#include "support/frame_replay.hpp"
#include "support/log_capture.hpp"

namespace zv::kernel {
namespace {

using Edit = std::function<void(live::NativeTimingBlock&, double t)>;

// Wraps a value as a reading with status 0, the status these tests use for an available one; they
// set status 2 to make a reading unavailable. Callers name T where a literal would deduce the
// wrong type: a plain 0 gives int, while the track limits and the count-lap flag are uint8_t.
template <class T>
live::NativeReading<T> native_ok(T value) {
    return {0, value};
}

// The counters are an array indexed by the number of the reason, so one slot holds the running
// total of verdicts that carry that reason. Revising a verdict has to move a count from one slot
// to another, which is what the tests check with this.
std::size_t outcome_count(const StewardState& state, StewardReason reason) {
    return state.counters[static_cast<std::size_t>(reason)];
}

// One simulated car: frames a second apart, full coverage, a count-lap flag
// of 2 reported one second into each lap.
struct StewardScript {
    // Carried from one feed to the next and changed in place by build_lap_verdict. Tests read the
    // open watch, the queue of verdicts and the counters straight from it.
    StewardState state;
    // The same epoch goes with each frame, so a reset seen in a script comes from the readings,
    // the run start or the dropped count and not from a change of epoch.
    ObservationEpoch epoch{1, 1, 1};

    // Builds a frame in which nothing is wrong: each reading available, coverages a and b true, no
    // invalidation, limits policed. A test then spoils just the field it is about, so the verdict
    // can be traced to that one change.
    static live::NativeTimingBlock block(double t, double start, std::int32_t lap) {
        live::NativeTimingBlock b;
        b.session_time = native_ok(t);
        b.lap_start = native_ok(start);
        b.native_lap = native_ok(lap);
        b.invalidated = native_ok(false);
        b.track_limits = native_ok<std::uint8_t>(0);
        b.coverage_a = native_ok(true);
        b.coverage_b = native_ok(true);
        b.exempt = native_ok(false);
        b.coverage_c = native_ok(false);
        b.limits_policed = true;
        b.game_in_menus = false;
        b.readings_complete = true;
        b.watched_car_present = true;
        b.watched_car = 3;
        b.driver_key = 7;
        // The exact comparison of doubles works because lap() steps by 1.0 from a start with a
        // whole number of seconds: for start 100 only the frame at 101 matches. A hand-made block
        // such as time 190.5 with start 189.9 carries no closure evidence.
        if (t == start + 1.0) {
            b.closure_evidence = true;
            b.reported_start = native_ok(start);
            b.count_lap = native_ok<std::uint8_t>(2);
        }
        return b;
    }

    // Puts the block in a fresh frame and observation and runs the steward on it once. The extra
    // arguments exist for the break tests: starts_run asks for a reset and dropped tells how many
    // observations were lost before this one.
    void feed(const live::NativeTimingBlock& b, bool starts_run = false, std::uint64_t dropped = 0,
              bool observed = true) {
        auto frame = std::make_shared<live::LiveFrame>();
        frame->step_observable = observed;
        frame->native_timing = b;
        live::LiveObservation observation;
        observation.frame = frame;
        observation.starts_run = starts_run;
        observation.dropped = dropped;
        build_lap_verdict(state, observation, epoch);
    }

    // Frames of `lap` from `start` (the frame that closes the previous lap) to before `end`.
    void lap(std::int32_t lap, double start, double end, const Edit& edit = {}) {
        // The range is half open: lap 2 from 100 to 190 feeds 100 to 189 and stays in progress.
        // Its verdict appears only when a frame of lap 3 is fed, which is why scripts end with a
        // short extra lap.
        for (double t = start; t < end; t += 1.0) {
            live::NativeTimingBlock b = block(t, start, lap);
            // The edit runs after the block is complete, so it can also change the count-lap flag.
            // Each frame starts from a new block, so an edit that acts only at 140 leaves the
            // frame at 141 untouched.
            if (edit) edit(b, t);
            feed(b);
        }
    }

    // Needs a non-empty queue. New verdicts go to the back, and later reports revise the entry
    // there, so the same call can give a different reason after another feed.
    const StewardLapEvidence& newest() const { return state.queue.back().evidence; }
};

// One fault applied to lap 2 and the verdict it must lead to. An empty edit means the lap is left
// as the script builds it.
struct RuleCase {
    const char* name;
    Edit edit;
    StewardValidity validity;
    StewardReason reason;
    // The off-track label is separate from the validity: a lap counted without time is invalid,
    // yet its label stays "unknown" because that says nothing about leaving the track.
    const char* label;
};

// Lap 1 only leads in, so that the start of lap 2 is observed; the edit then acts on lap 2 alone,
// and the first frame of lap 3 closes it.
TEST(StewardVerdict, EachRuleGivesItsVerdictReasonAndLabel) {
    // Two rows differ only in how long the flag lasts. Up from 100 to 102 and down from 103, it
    // does not cost lap 2 its validity; up for the whole lap, it does. For coverage a single bad
    // frame at 140 is enough to make the whole lap unknown.
    const RuleCase cases[] = {
        {"clean lap", {}, StewardValidity::valid, StewardReason::native_closure_confirmed, "clean"},
        {"flag rises", [](auto& b, double t) { b.invalidated.value = t >= 150; }, StewardValidity::invalid,
         StewardReason::observed_invalidation, "dirty"},
        {"flag carried over the line", [](auto& b, double) { b.invalidated.value = true; }, StewardValidity::invalid,
         StewardReason::observed_invalidation, "dirty"},
        {"flag cleared early", [](auto& b, double t) { b.invalidated.value = t < 103; }, StewardValidity::valid,
         StewardReason::native_closure_confirmed, "clean"},
        {"track limits rise", [](auto& b, double t) { b.track_limits.value = t >= 140 ? 1 : 0; },
         StewardValidity::invalid, StewardReason::track_limits_exceeded, "dirty"},
        {"count unavailable once", [](auto& b, double t) { if (t == 140) b.track_limits.status = 2; },
         StewardValidity::unknown, StewardReason::coverage_unavailable, "unknown"},
        {"stale frame", [](auto& b, double t) { if (t == 140) b.interval_class = 2; }, StewardValidity::unknown,
         StewardReason::coverage_unavailable, "unknown"},
        {"counted without time", [](auto& b, double) { if (b.count_lap.available()) b.count_lap.value = 1; },
         StewardValidity::invalid, StewardReason::native_count_rejected, "unknown"},
        {"count flag never seen", [](auto& b, double) { b.count_lap.status = 2; }, StewardValidity::unknown,
         StewardReason::native_closure_unattributed, "unknown"},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        StewardScript s;
        s.lap(1, 0.0, 100.0);
        s.lap(2, 100.0, 190.0, c.edit);
        // One frame at 190 is enough: it has the new lap number and the new start together, so lap
        // 2 ends at exactly 190.
        s.lap(3, 190.0, 191.0);
        ASSERT_EQ(s.state.queue.size(), 2U);
        const StewardLapEvidence& v = s.newest();
        EXPECT_EQ(v.policy, "steward-lap-validity-v2");
        EXPECT_EQ(v.lap, 2);
        EXPECT_EQ(v.lap_start_s, 100.0);
        EXPECT_EQ(v.lap_end_s, 190.0);
        EXPECT_EQ(v.validity, c.validity);
        EXPECT_EQ(v.reason, c.reason);
        EXPECT_EQ(v.off_track, c.label);
        // Exactly one, because the verdict of lap 1 goes to start_not_observed, a reason that no
        // row expects.
        EXPECT_EQ(outcome_count(s.state, c.reason), 1U);
    }
}

// The first lap fed has no earlier lap before it, so its start cannot be confirmed and a clean run
// through it proves nothing. An invalidation seen on the way is proof by itself, so the second
// script gets a definite reason despite the same unobserved start.
TEST(StewardVerdict, ALapJoinedMidwayIsUnknownUnlessSeenInvalid) {
    StewardScript s;
    s.lap(1, 0.0, 100.0, [](auto& b, double) { b.lap_start.value = 0.0; });
    s.lap(2, 100.0, 101.0);
    EXPECT_EQ(s.newest().validity, StewardValidity::unknown);
    EXPECT_EQ(s.newest().reason, StewardReason::start_not_observed);
    EXPECT_FALSE(s.state.queue.back().vouched);

    StewardScript seen;
    seen.lap(1, 0.0, 100.0, [](auto& b, double t) { b.invalidated.value = t >= 50; });
    seen.lap(2, 100.0, 101.0);
    EXPECT_EQ(seen.newest().reason, StewardReason::observed_invalidation);
}

// The lap number and the lap start can change in different frames. The number alone closes the
// lap, with the session time of that frame as its provisional end, and the new watch remembers
// that its start is still to come.
TEST(StewardVerdict, ALapCountedBeforeItsNewStartIsClosedAndCorrectedLater) {
    StewardScript s;
    s.lap(1, 0.0, 100.0);
    s.lap(2, 100.0, 190.0);
    // The lap number moves on at 190 while the start still reads 100.
    s.feed(StewardScript::block(190.0, 100.0, 3));
    ASSERT_EQ(s.state.queue.size(), 2U);
    EXPECT_EQ(s.newest().lap_end_s, 190.0);
    ASSERT_TRUE(s.state.watch);
    EXPECT_TRUE(s.state.watch->start_pending);
    // The new start arrives: the verdict's end and the watch's start move to it.
    s.feed(StewardScript::block(190.5, 189.9, 3));
    // The entry already in the queue is corrected in place, from 190.0 to 189.9. Native reports
    // are matched against the start and end of a verdict, so both the old end and the new start
    // have to follow the native boundary.
    EXPECT_EQ(s.newest().lap_end_s, 189.9);
    EXPECT_FALSE(s.state.watch->start_pending);
    EXPECT_EQ(s.state.watch->lap_start, 189.9);
}

struct BreakCase {
    const char* name;
    std::function<void(StewardScript&)> disrupt;
    // True when the disrupting frame has usable readings, so a new watch opens from it; false when
    // the readings themselves are unusable and there is nothing to watch.
    bool watch_left;
};

// Each case starts from lap 2 in progress, last frame at 119, with the verdict of lap 1 queued.
// That makes 121 a plain step forward, so only the named disturbance can cause the break, while
// 110 is a step back.
TEST(StewardVerdict, BreaksAndBadReadingsDropWatchAndQueueWithoutFailing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const BreakCase cases[] = {
        {"lap number jumps by two", [](auto& s) { s.feed(StewardScript::block(121, 121, 4)); }, true},
        {"session time goes back", [](auto& s) { s.feed(StewardScript::block(110, 100, 2)); }, true},
        {"reset request", [](auto& s) { s.feed(StewardScript::block(121, 100, 2), true); }, true},
        {"dropped observations", [](auto& s) { s.feed(StewardScript::block(121, 100, 2), false, 3); }, true},
        {"NaN session time",
         [nan](auto& s) {
             auto b = StewardScript::block(121, 100, 2);
             b.session_time.value = nan;
             s.feed(b);
         },
         false},
        {"infinite lap start",
         [inf](auto& s) {
             auto b = StewardScript::block(121, 100, 2);
             b.lap_start.value = inf;
             s.feed(b);
         },
         false},
        {"lap start after the session time", [](auto& s) { s.feed(StewardScript::block(121, 130, 2)); }, false},
        {"no watched car",
         [](auto& s) {
             auto b = StewardScript::block(121, 100, 2);
             b.watched_car = -1;
             s.feed(b);
         },
         false},
    };
    for (const BreakCase& c : cases) {
        SCOPED_TRACE(c.name);
        StewardScript s;
        s.lap(1, 0.0, 100.0);
        s.lap(2, 100.0, 120.0);
        ASSERT_EQ(s.state.queue.size(), 1U);
        s.state.closure_log.push_back({});
        // Taken before the break to show that a break is not an outcome: it adds no count, and
        // dropping the queued verdict of lap 1 does not take back the count it already made.
        const StewardCounters before = s.state.counters;
        c.disrupt(s);
        EXPECT_TRUE(s.state.queue.empty());
        EXPECT_EQ(s.state.watch.has_value(), c.watch_left);
        if (s.state.watch) {
            // A watch opened after a break joins its lap unseen, even where the frame's time
            // equals its lap start, as in the jump to lap 4. Otherwise that lap could be called
            // valid without its beginning being known.
            EXPECT_FALSE(s.state.watch->start_observed);
        }
        EXPECT_EQ(s.state.counters, before);
    }

    // Without a native block nothing is judged and the policing facts are unknown.
    StewardScript s;
    s.lap(1, 0.0, 10.0);
    ASSERT_EQ(s.state.limits_policed, std::optional<bool>(true));
    build_lap_verdict(s.state, live::LiveObservation{}, s.epoch);
    EXPECT_FALSE(s.state.watch);
    // On an optional this checks that it is empty, not that it holds false. Keeping the last true
    // would go on reporting a fact the steward no longer has a reading for.
    EXPECT_FALSE(s.state.limits_policed);
    EXPECT_FALSE(s.state.game_in_menus);
}

TEST(StewardVerdict, TheNinthVerdictDropsTheOldest) {
    StewardScript s;
    // Lap n runs from 10n to 10n + 10, so each lap starts where the one before ended and no break
    // occurs. Lap 10 is still open at the end, which leaves nine verdicts for eight places: lap 1
    // goes, laps 2 to 9 stay.
    for (std::int32_t lap = 1; lap <= 10; ++lap) s.lap(lap, lap * 10.0, lap * 10.0 + 10.0);
    ASSERT_EQ(s.state.queue.size(), 8U);
    EXPECT_EQ(s.state.queue.front().evidence.lap, 2);
    EXPECT_EQ(s.state.queue.back().evidence.lap, 9);
}

TEST(StewardVerdict, StintSummaryLogsCountsSinceTheBaselineAndResets) {
    struct SummaryCase {
        std::uint32_t valid;
        std::uint32_t unvouched;
        bool verdicts_line;
        bool error_line;
    };
    // The first row has 3 unvouched laps out of 5 and raises the error line. The second has 3 out
    // of 4, a larger share, and does not, so the number of verdicts matters as well as the share.
    // The last row has nothing new and logs nothing.
    const SummaryCase cases[] = {{2, 3, true, true}, {1, 3, true, false}, {0, 0, false, false}};
    for (const SummaryCase& c : cases) {
        StewardState state;
        state.counters[static_cast<std::size_t>(StewardReason::native_closure_confirmed)] = 10 + c.valid;
        // Ten earlier valid laps lie below the baseline and must not count for this stint: with 12
        // in the counter, 12 - 10 = 2 are new. Without the subtraction the last row would log a
        // line for laps already summarised.
        state.baseline[static_cast<std::size_t>(StewardReason::native_closure_confirmed)] = 10;
        state.counters[static_cast<std::size_t>(StewardReason::coverage_unavailable)] = c.unvouched;
        state.queue.push_back({});
        // The capture has to exist before the summary runs, and each row makes its own, so lines
        // from one row cannot satisfy the next.
        test::LogCapture log("info");
        summarise_steward_stint(state);
        EXPECT_EQ(log.contains("LMU steward verdicts for the observation"), c.verdicts_line);
        EXPECT_EQ(log.contains("LMU steward could not vouch for most laps"), c.error_line);
        // The baseline is raised to the counters instead of the counters being cleared, so the
        // next stint counts from zero while the running totals survive.
        EXPECT_EQ(state.baseline, state.counters);
        EXPECT_TRUE(state.queue.empty());
    }
}

TEST(StewardVerdict, UnpolicedLapsAreMarkedAndCountedOnce) {
    StewardScript s;
    s.lap(1, 0.0, 100.0);
    s.lap(2, 100.0, 105.0, [](auto& b, double) { b.limits_policed = false; });
    // Five unpoliced frames leave two marks: one on the verdict of lap 1, which the frame at 100
    // closes, and one on the watch of lap 2. The counter still moves by just one.
    EXPECT_TRUE(s.state.watch->judged_unpoliced);
    EXPECT_TRUE(s.state.queue.back().judged_unpoliced);
    EXPECT_EQ(s.state.counters[kJudgedUnpolicedCounter], 1U);
    // Rig qualified is never set: the verdict itself stays.
    EXPECT_EQ(s.newest().validity, StewardValidity::unknown);
}

TEST(StewardVerdict, SnapshotWritesWatchVerdictsAndCounters) {
    StewardScript s;
    // Before any frame the lap is null and the currentInvalidated key is missing altogether. With
    // a watch whose flags are not judged yet the key is present and null, so a reader must tell
    // absent, null and true or false apart.
    EXPECT_EQ(steward_snapshot_json(s.state)["currentLap"], nullptr);
    EXPECT_FALSE(steward_snapshot_json(s.state).contains("currentInvalidated"));
    EXPECT_EQ(steward_snapshot_json(s.state)["limitsPoliced"], nullptr);
    s.lap(1, 0.0, 100.0);
    s.lap(2, 100.0, 190.0);
    s.lap(3, 190.0, 200.0, [](auto& b, double t) { b.invalidated.value = t >= 195; });
    const core::Json snapshot = steward_snapshot_json(s.state);
    EXPECT_EQ(snapshot["currentLap"], 3);
    EXPECT_EQ(snapshot["currentInvalidated"], true);
    ASSERT_EQ(snapshot["recent"].size(), 2U);
    // The whole object is compared, so an added or renamed key fails here too. The list runs from
    // oldest to newest, which puts lap 2 at index 1, and the native time is null because no report
    // gave one.
    EXPECT_EQ(snapshot["recent"][1], (core::Json{{"policy", "steward-lap-validity-v2"},
                                                 {"lap", 2},
                                                 {"lapStartS", 100.0},
                                                 {"lapEndS", 190.0},
                                                 {"validity", "valid"},
                                                 {"reason", "nativeClosureConfirmed"},
                                                 {"nativeTimeMs", nullptr},
                                                 {"offTrack", "clean"}}));
    EXPECT_EQ(snapshot["recent"][0]["reason"], "startNotObserved");
    EXPECT_EQ(snapshot["offTrackMeasured"], true);
    EXPECT_EQ(snapshot["rigQualified"], false);
    // The counter of native_closure_confirmed is written under "valid", while the verdict itself
    // spells the reason "nativeClosureConfirmed". Zero counters are written as well, so the number
    // of keys does not depend on what happened.
    EXPECT_EQ(snapshot["outcomes"]["valid"], 1);
    EXPECT_EQ(snapshot["outcomes"]["startNotObserved"], 1);
    EXPECT_EQ(snapshot["outcomes"]["judgedUnpoliced"], 0);
    EXPECT_EQ(snapshot["outcomes"].size(), 10U);
    EXPECT_EQ(snapshot["limitsPoliced"], true);
    EXPECT_EQ(snapshot["gameInMenus"], false);
}

TEST(StewardVerdict, TheLapValidityDiagnosticsNeverWaitAndKeepEveryKey) {
    AnalysisKernel kernel(*KernelState::build(64));
    // A JSON null means the read succeeded and there was nothing to show. An empty optional,
    // expected further down, means the kernel was busy, so the two must not be treated alike.
    EXPECT_EQ(try_read_lap_validity_diagnostics(kernel), core::Json(nullptr)) << "no lap and no verdict";

    // A lap in progress whose invalidation was not judged yet.
    StewardState steward;
    steward.watch.emplace();
    steward.watch->native_lap = 4;
    {
        // The inner block limits how long the mutex is held: it covers the change to the state and
        // the attempt from the other thread, and is released before the read that must succeed.
        std::lock_guard lock(kernel.mutex());
        kernel.state().lap_machine.steward = steward;
        // The attempt is made on another thread because a thread that tries a standard
        // non-recursive mutex it already owns has undefined behaviour. If the read did wait, get()
        // would never return, since this thread holds the lock until the block ends.
        EXPECT_FALSE(std::async(std::launch::async, [&] { return try_read_lap_validity_diagnostics(kernel); }).get())
            << "the kernel's holder is not waited for";
    }
    const auto picture = try_read_lap_validity_diagnostics(kernel);
    ASSERT_TRUE(picture);
    ASSERT_TRUE(picture->is_object());
    // Keys are gathered in the order they are written and compared as a list, so a changed order
    // fails as well as a missing key.
    std::vector<std::string> keys;
    for (const auto& [key, value] : picture->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"currentLap", "currentInvalidated", "recent", "offTrackMeasured",
                                              "rigQualified", "outcomes", "limitsPoliced", "gameInMenus"}));
    EXPECT_EQ((*picture)["currentLap"], 4);
    EXPECT_EQ((*picture)["currentInvalidated"], nullptr) << "neither flag of the lap in progress is set";
    EXPECT_EQ((*picture)["rigQualified"], false);
}

// ---- native reports -----------------------------------------------------------------

StewardVerdictEntry judged_entry(double start, double end, StewardValidity validity, StewardReason reason) {
    // Makes a queued verdict directly, for tests of the report functions that need no frames. Such
    // an entry was never counted, so a test that checks counters has to set them up itself.
    StewardVerdictEntry entry;
    entry.evidence.lap = 5;
    entry.evidence.lap_start_s = start;
    entry.evidence.lap_end_s = end;
    entry.evidence.validity = validity;
    entry.evidence.reason = reason;
    // The label is derived from the validity and reason by the same function the steward code
    // offers, so an entry cannot start with a label that contradicts its verdict.
    entry.evidence.off_track = off_track_label(validity, reason);
    entry.vouched = true;
    return entry;
}

TEST(StewardClosureReports, AttributionByStartWindowAndIndex) {
    StewardLapEvidence v;
    v.lap = 5;
    v.lap_start_s = 100.0;
    v.lap_end_s = 183.43;
    struct Case {
        std::optional<double> closure;
        std::optional<double> start;
        std::optional<std::int32_t> index;
        std::int32_t offset;
        // The first value is 1 for a report of this lap, 0 for one of the next lap and 2 for
        // neither. The second tells whether the lap index is exactly the expected one, lap + 1 -
        // offset: 6 for lap 5 with offset 0, and 5 with offset 1.
        ClosureMatch want;
    };
    // The lap runs from 100.0 to 183.43. A closure at 186.44 is 3.01 s after the end and just
    // misses the window, and a start of 100.3 is 0.3 s off. A missing index prevents a match even
    // though closure time and start both fit.
    const Case cases[] = {
        {184.0, 100.1, 6, 0, {1, true}},       // this lap, exact index
        {184.0, 100.1, 5, 0, {1, false}},      // one less is plausible, not exact
        {184.0, 100.1, 5, 1, {1, true}},       // offset 1 expects the lap itself
        {184.0, 183.5, 6, 0, {0, true}},       // starts at the verdict's end: the next lap's report
        {186.44, 100.0, 6, 0, {2, true}},      // more than 3 s after the end
        {183.0, 100.0, 6, 0, {2, true}},       // before the end
        {184.0, 100.3, 6, 0, {2, true}},       // start off by more than 0.25 s
        {184.0, std::nullopt, 6, 0, {2, true}},
        {std::numeric_limits<double>::quiet_NaN(), 100.0, 6, 0, {2, true}},
        {184.0, 100.0, std::nullopt, 0, {2, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(attribute_native_closure(v, c.closure, c.start, c.index, c.offset), c.want)
            << c.closure.value_or(-1) << " " << c.start.value_or(-1) << " " << c.index.value_or(-1);
    }
}

TEST(StewardClosureReports, OfficialTimeWithinFiftyMillisecondsIsAccepted) {
    StewardVerdictEntry entry = judged_entry(100.0, 183.43, StewardValidity::valid, StewardReason::native_closure_confirmed);
    // The lap lasted 83.43 s by its start and end. A reported 83.50 is 0.07 s away and is not
    // stored; 83.456 is 0.026 s away and is. Storing the time of a lap that is already valid
    // changes no outcome, so the answer is still kNoRevision.
    EXPECT_EQ(apply_native_time_report(entry, NativeReportKind::time, 83.50f, true), kNoRevision);
    EXPECT_FALSE(entry.evidence.native_time_ms);
    EXPECT_EQ(apply_native_time_report(entry, NativeReportKind::time, 83.456f, true), kNoRevision);
    EXPECT_EQ(entry.evidence.native_time_ms, std::optional<std::uint32_t>(83456));
    for (const float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        // A copy with the stored time cleared, since the entry already holds 83456 ms from the
        // accepted report and would otherwise hide whether a bad value was refused.
        StewardVerdictEntry other = entry;
        other.evidence.native_time_ms.reset();
        apply_native_time_report(other, NativeReportKind::time, bad, true);
        EXPECT_FALSE(other.evidence.native_time_ms);
    }
    EXPECT_EQ(apply_native_time_report(entry, NativeReportKind::none, 83.43f, true), kNoRevision);
}

TEST(StewardClosureReports, WithheldThenOfficialTimeMovesTheCountersBack) {
    StewardState state;
    state.counters[static_cast<std::size_t>(StewardReason::native_closure_confirmed)] = 1;
    StewardVerdictEntry entry = judged_entry(100.0, 183.43, StewardValidity::valid, StewardReason::native_closure_confirmed);
    // Not exact: nothing.
    EXPECT_EQ(apply_native_time_report(entry, NativeReportKind::withheld, 0.0f, false), kNoRevision);
    std::uint8_t answer = apply_native_time_report(entry, NativeReportKind::withheld, 0.0f, true);
    // The order matters: the report is applied first, so the entry already carries its new reason
    // when the count is moved. The answer supplies the outcome to take the count from, and an
    // answer kept from an earlier report would move the wrong one.
    move_outcome(state.counters, answer, entry.evidence.reason);
    EXPECT_EQ(entry.evidence.validity, StewardValidity::invalid);
    EXPECT_EQ(entry.evidence.reason, StewardReason::time_withheld);
    EXPECT_EQ(entry.evidence.off_track, "unknown");
    EXPECT_TRUE(entry.closure_reported);
    EXPECT_EQ(outcome_count(state, StewardReason::time_withheld), 1U);
    EXPECT_EQ(outcome_count(state, StewardReason::native_closure_confirmed), 0U);
    // A second withheld revision of an invalid verdict changes nothing.
    EXPECT_EQ(revise_verdict_time_withheld(entry), kNoRevision);

    // An official time proves that the lap was timed after all, so it undoes the withheld verdict.
    // It has to pass the same closeness check: 83.44 against a span of 83.43 is 0.01 s off.
    answer = apply_native_time_report(entry, NativeReportKind::time, 83.44f, true);
    move_outcome(state.counters, answer, entry.evidence.reason);
    EXPECT_EQ(entry.evidence.validity, StewardValidity::valid);
    EXPECT_EQ(entry.evidence.reason, StewardReason::native_closure_confirmed);
    EXPECT_EQ(entry.evidence.off_track, "clean");
    EXPECT_EQ(entry.evidence.native_time_ms, std::optional<std::uint32_t>(83440));
    EXPECT_EQ(outcome_count(state, StewardReason::time_withheld), 0U);
    EXPECT_EQ(outcome_count(state, StewardReason::native_closure_confirmed), 1U);

    // An exempt lap is never withheld.
    StewardVerdictEntry exempt = judged_entry(0, 80, StewardValidity::valid, StewardReason::native_closure_confirmed);
    exempt.exempt = true;
    EXPECT_EQ(revise_verdict_time_withheld(exempt), kNoRevision);
}

// A report frame one second after the line of lap 2 (start 100, line 190).
live::NativeTimingBlock report_after_line(double reported_start, std::int32_t index, float lap_time) {
    // The plain block at 191 with start 190 already carries closure evidence, but for lap 3. The
    // fields below overwrite it to describe whichever lap the caller names by its start, closed at
    // 190.5, half a second after the line.
    live::NativeTimingBlock b = StewardScript::block(191.0, 190.0, 3);
    b.closure_evidence = true;
    b.closure_time = native_ok(190.5);
    b.reported_start = native_ok(reported_start);
    b.reported_lap_index = native_ok(index);
    b.native_lap_time = native_ok(lap_time);
    b.count_lap = native_ok<std::uint8_t>(2);
    return b;
}

TEST(StewardClosureReports, ReportsAfterTheLineReviseTheNewestVerdict) {
    // A late count-lap flag 1 rejects a valid lap, unless it is exempt.
    for (const bool exempt : {false, true}) {
        StewardScript s;
        s.lap(1, 0.0, 100.0);
        // Only the frame at 150 can be exempt, yet that protects the lap at its end, so the
        // exemption is remembered for the whole lap.
        s.lap(2, 100.0, 190.0, [exempt](auto& b, double t) { if (t == 150) b.exempt = native_ok(exempt); });
        s.feed(StewardScript::block(190.0, 190.0, 3));
        // Copied before the late report arrives, because the report may rewrite the reason in the
        // queue. It serves both as the value an exempt lap must keep and as the counter that a
        // rejected lap must leave.
        const StewardReason judged = s.newest().reason;
        live::NativeTimingBlock late = report_after_line(100.0, 2, 90.0f);
        late.count_lap.value = 1;
        s.feed(late);
        if (exempt) {
            EXPECT_EQ(s.newest().reason, judged);
        } else {
            EXPECT_EQ(s.newest().validity, StewardValidity::invalid);
            EXPECT_EQ(s.newest().reason, StewardReason::native_count_rejected);
            EXPECT_EQ(outcome_count(s.state, StewardReason::native_count_rejected), 1U);
            EXPECT_EQ(outcome_count(s.state, judged), 0U);
        }
        // Holds for both rounds: the reported 90.0 s equals 190 - 100, and the time is stored even
        // when the same report rejects the lap.
        EXPECT_EQ(s.newest().native_time_ms, std::optional<std::uint32_t>(90000));
    }

    // A report of the next lap (its start at this lap's end) neither confirms nor rejects.
    StewardScript next;
    next.lap(1, 0.0, 100.0);
    next.lap(2, 100.0, 190.0, [](auto& b, double) { b.count_lap.status = 2; });
    next.feed(StewardScript::block(190.0, 190.0, 3));
    ASSERT_EQ(next.newest().reason, StewardReason::native_closure_unattributed);
    // This frame and the next report share session time 191. An equal time is not a step back, so
    // the queue survives and the second report still finds its verdict.
    next.feed(report_after_line(190.0, 2, 90.0f));
    EXPECT_EQ(next.newest().reason, StewardReason::native_closure_unattributed);
    // The same report for the lap itself confirms the vouched lap.
    next.feed(report_after_line(100.0, 2, 90.0f));
    EXPECT_EQ(next.newest().reason, StewardReason::native_closure_confirmed);
    EXPECT_EQ(outcome_count(next.state, StewardReason::native_closure_unattributed), 0U);
    EXPECT_EQ(outcome_count(next.state, StewardReason::native_closure_confirmed), 1U);

    // A frame without full coverage withdraws the vouched flags.
    live::NativeTimingBlock uncovered = StewardScript::block(191.0, 190.0, 3);
    uncovered.closure_evidence = true;
    uncovered.coverage_a = native_ok(false);
    next.feed(uncovered);
    for (const auto& entry : next.state.queue) EXPECT_FALSE(entry.vouched);
}

TEST(StewardClosureReports, LoggedReportsAreReplayedForTheVerdictTheyDescribe) {
    StewardScript s;
    s.lap(1, 0.0, 100.0);
    s.lap(2, 100.0, 189.0);
    // The withheld report arrives before the steward sees the line.
    live::NativeTimingBlock early = StewardScript::block(189.5, 100.0, 2);
    early.closure_evidence = true;
    early.closure_time = native_ok(189.8);
    early.reported_start = native_ok(100.0);
    early.reported_lap_index = native_ok(2);
    early.time_withheld = native_ok(true);
    // The closure time is after the watch's last session time when the lap closes.
    s.feed(early);
    // The report cannot be applied yet, as lap 2 has no verdict. It waits in the log, and is the
    // only entry there although the frame at 101 carried closure evidence too.
    ASSERT_EQ(s.state.closure_log.size(), 1U);
    // Closes lap 2 with its end at 189.6. The logged closure at 189.8 is then 0.2 s after the end
    // and its start of 100 matches, so the report is replayed at once and the verdict is withheld
    // without any further frame.
    s.feed(StewardScript::block(189.7, 189.6, 3));
    EXPECT_EQ(s.newest().lap, 2);
    EXPECT_EQ(s.newest().reason, StewardReason::time_withheld);
    EXPECT_TRUE(s.state.queue.back().closure_reported);
    EXPECT_EQ(outcome_count(s.state, StewardReason::time_withheld), 1U);
    // The count ends under the withheld reason alone, so a lap revised while it is being closed is
    // not counted twice.
    EXPECT_EQ(outcome_count(s.state, StewardReason::native_closure_confirmed), 0U);
}

// ---- the lap machine's take-over ------------------------------------------------------

ClosedLapRecord steward_closed_lap(std::uint32_t lap_number) {
    ClosedLapRecord lap;
    // This number ties the record to a verdict: record 2 is matched with the evidence of lap 2.
    lap.lap_sequence_at_start = lap_number;
    lap.flags.started_at_line = true;
    return lap;
}

TEST(StewardLapMachine, CurrentLapCodeAndVerdictTakeOver) {
    LiveLapMachine machine;
    StewardScript s;
    s.lap(1, 0.0, 100.0);
    s.lap(2, 100.0, 190.0);
    s.lap(3, 190.0, 200.0, [](auto& b, double t) { b.invalidated.value = t >= 195; });
    // The machine gets its own copy of the scripted state. What it does to the queue afterwards
    // shows in machine.steward and not in the script.
    machine.steward = s.state;

    LapMachineInput input;
    input.timing = TimingTag::elapsed_present;
    input.lap_number = 3;
    input.closed_laps.push_back(steward_closed_lap(2));
    advance_live_lap_machine(machine, input);
    // The call writes the code back into its input. The input's lap 3 is the lap under watch and
    // its flag went up at 195, so the mark is given while the lap is still being driven; the input
    // for lap 4 finds no matching watch.
    EXPECT_EQ(input.steward_code, 0);
    EXPECT_EQ(machine.current_lap_class, LapClass::off_track);
    EXPECT_TRUE(machine.steward.queue.back().processed);

    // Without a watch of the lap being driven there is no mark.
    LapMachineInput other;
    other.timing = TimingTag::elapsed_present;
    other.lap_number = 4;
    advance_live_lap_machine(machine, other);
    EXPECT_EQ(other.steward_code, kNoStewardMark);

    ClosedLapRecord record = steward_closed_lap(2);
    apply_verdict(record, machine.steward.queue.back().evidence, true);
    EXPECT_TRUE(record.judged_clean);
    ASSERT_TRUE(record.steward_verdict);
    EXPECT_EQ(record.steward_verdict->reason, StewardReason::native_closure_confirmed);
    ClosedLapRecord broken = steward_closed_lap(2);
    // A valid verdict does not make a record clean by itself: with a broken trace the lap is not
    // judged clean, whatever the steward found.
    broken.flags.trace_broken = true;
    apply_verdict(broken, machine.steward.queue.back().evidence, true);
    EXPECT_FALSE(broken.judged_clean);
    ClosedLapRecord dirty = steward_closed_lap(2);
    // A copy, so that making the evidence invalid leaves the verdict in the queue as it was.
    StewardLapEvidence invalid = machine.steward.queue.back().evidence;
    invalid.validity = StewardValidity::invalid;
    invalid.reason = StewardReason::track_limits_exceeded;
    invalid.off_track = "dirty";
    apply_verdict(dirty, invalid, true);
    EXPECT_TRUE(dirty.flags.off_track_held);
    EXPECT_TRUE(dirty.official_flagged);
}

TEST(StewardLapMachine, AReportedClosureWithoutTimeIsWithheldOnceAtTakeOver) {
    LiveLapMachine machine;
    StewardScript s;
    s.lap(1, 0.0, 100.0);
    s.lap(2, 100.0, 190.0);
    s.lap(3, 190.0, 195.0);
    // Sets up a closure that was reported while no official time was stored. The verdict is still
    // valid at this point and changes only when the machine takes the lap over.
    s.state.queue.back().closure_reported = true;
    machine.steward = s.state;
    const StewardCounters before = machine.steward.counters;

    // The second pass offers the same closed lap again. The entry is marked processed by then, so
    // it is not revised again; otherwise the counters would move twice for one lap.
    for (int pass = 0; pass < 2; ++pass) {
        LapMachineInput input;
        input.closed_laps.push_back(steward_closed_lap(2));
        advance_live_lap_machine(machine, input);
    }
    const StewardVerdictEntry& entry = machine.steward.queue.back();
    EXPECT_TRUE(entry.processed);
    EXPECT_EQ(entry.evidence.reason, StewardReason::time_withheld);
    EXPECT_EQ(outcome_count(machine.steward, StewardReason::time_withheld), 1U);
    EXPECT_EQ(outcome_count(machine.steward, StewardReason::native_closure_confirmed),
              before[static_cast<std::size_t>(StewardReason::native_closure_confirmed)] - 1);
}

// ---- through the kernel step ----------------------------------------------------------

// Native readings that follow the replayed frames: the lap starts when the
// replay's lap number moves, the count-lap flag is reported just after.
struct NativeFollower {
    // Starts at -1 so that the first replayed frame counts as a lap change and sets the start.
    std::int32_t lap = -1;
    double start = 0.0;

    void operator()(live::LiveFrame& frame) {
        const double t = frame.frame_clock;
        const std::int32_t now = frame.lap_number.i32();
        // The first frame with a new number supplies the start, so the lap number and the lap
        // start change together and the start is never later than the session time, which the
        // steward would refuse.
        if (now != lap) {
            lap = now;
            start = t;
        }
        live::NativeTimingBlock b = StewardScript::block(t, start, now);
        // Set in each frame, because replay times need not fall exactly one second after the
        // start, the only moment at which the block would add this evidence by itself.
        b.closure_evidence = true;
        b.reported_start = native_ok(start);
        b.count_lap = native_ok<std::uint8_t>(2);
        frame.native_timing = b;
    }
};

TEST(StewardReplay, TheKernelStepJudgesReplayedLapsDeterministically) {
    // Builds a new kernel state, replay and follower on each call, so two runs share nothing and
    // can be compared value by value.
    auto run = [](const test::FrameReplay::Edit& bad) {
        KernelState state = *KernelState::build(64);
        test::FrameReplay replay;
        NativeFollower follow;
        for (int i = 0; i < 130; ++i) {
            step_analysis_kernel(state, replay.next([&](live::LiveFrame& f) {
                follow(f);
                // The damage comes after the follower, which would otherwise overwrite it with a
                // good block. It lasts for the five frames 70 to 74, and the good readings after
                // it show whether the steward recovers.
                if (bad && i >= 70 && i < 75) bad(f);
            }));
        }
        return state.lap_machine.steward;
    };
    const StewardState clean = run({});
    EXPECT_GE(clean.queue.size(), 4U);
    EXPECT_GE(outcome_count(clean, StewardReason::native_closure_confirmed), 4U);
    // Just one, for the lap the replay begins with. Each later lap starts in view of the steward.
    EXPECT_EQ(outcome_count(clean, StewardReason::start_not_observed), 1U);
    const StewardState again = run({});
    EXPECT_EQ(again.counters, clean.counters);
    ASSERT_EQ(again.queue.size(), clean.queue.size());
    for (std::size_t i = 0; i < clean.queue.size(); ++i) EXPECT_EQ(again.queue[i].evidence, clean.queue[i].evidence);

    // Readings that go bad mid-lap (NaN, time running backwards, a lost block) never fail the step.
    const test::FrameReplay::Edit bad_edits[] = {
        [](live::LiveFrame& f) { f.native_timing->session_time.value = std::numeric_limits<double>::quiet_NaN(); },
        [](live::LiveFrame& f) { f.native_timing->session_time.value -= 50.0; },
        [](live::LiveFrame& f) { f.native_timing.reset(); },
        [](live::LiveFrame& f) { f.native_timing->native_lap.value += 1; },
    };
    for (const auto& edit : bad_edits) {
        const StewardState broken = run(edit);
        // A break drops the watch and the queue but not the counters, so the check reads the
        // counter and not the queue. The bound below says that damaged input must not produce more
        // confirmed laps than the undamaged run.
        EXPECT_GE(outcome_count(broken, StewardReason::native_closure_confirmed), 2U);
        EXPECT_LT(outcome_count(broken, StewardReason::native_closure_confirmed),
                  outcome_count(clean, StewardReason::native_closure_confirmed) + 1);
    }
}


// The laps the stewards vouch for, timed through the simulator's sectors,
// become the session's ideal: a run opened after three of them freezes it.
// An iRacing lap must also show a trustworthy count of no incidents.
TEST(StewardReplay, VouchedLapsTimedBySectorsFreezeTheProgrammesIdealAtTheNextRun) {
    struct Case {
        const char* label;
        const char* car_key;
        std::optional<std::uint32_t> incidents;  // the frames' incident count
        bool frozen;
    };
    const Case cases[] = {
        // Le Mans Ultimate counts no incidents natively: the stewards' word is enough.
        {"lmu", "lmu:car:1", std::nullopt, true},
        {"iracing without incidents", "iracing:car:12", 0u, true},
        {"iracing without a count", "iracing:car:12", std::nullopt, false},
    };
    for (const Case& c : cases) {
        KernelState state = *KernelState::build(64);
        // 120 frames in two seconds means 60 frames a second, and a lap time of 2000 ms, which the
        // checks on the ideal rely on.
        test::FrameReplay replay({.frames_per_lap = 120});  // two seconds a lap
        // Lives outside the lambda that feeds frames, so the current lap and its start carry over
        // between the calls for pit and track.
        NativeFollower follow;
        // Three split points divide the lap into four sectors. One shared vector serves all
        // frames.
        const auto quarters = std::make_shared<const std::vector<double>>(std::vector{0.25, 0.5, 0.75});
        const auto frames = [&](int count, bool in_pit) {
            for (int i = 0; i < count; ++i) {
                step_analysis_kernel(state, replay.next([&](live::LiveFrame& f) {
                    follow(f);
                    f.sector_split_points = quarters;
                    f.on_pit_road = in_pit;
                    f.incident_count = c.incidents;
                }));
            }
        };
        auto engine = programme_model::build_programme_engine(programme_model::ProgrammeActivation{
            .activation_id = "act-ideal",
            .car_key = c.car_key,
            .plan = programme_model::ProgramPlan{
                .origin = programme_model::PresetOrigin{"p"},
                .title = "T",
                .session_type = programme_model::PracticeType::fp1,
                .stints = {programme_model::PlannedStint{
                    .index = 1, .id = "s1", .label = "Best",
                    .primary = {"p1", "Best lap",
                                programme_model::BestLapV2{.ideal_conditions = programme_model::IdealConditions::any}}}}}});
        // Checked before the engine is moved out below, as dereferencing a failed result is not
        // allowed.
        ASSERT_TRUE(engine.has_value()) << engine.error();
        // Installed before the first frame, so the run opens with no laps behind it and therefore
        // without an ideal.
        replace_programme_run(state, programme_run_state(std::move(*engine)));

        // Sixty frames in the pit lane and sixty of the out lap make up one lap of 120 frames, so
        // the five laps that follow begin at the line.
        frames(60, true);
        // The out lap, then five laps from the line: a judging programme holds
        // each lap for its late window, so the fifth close publishes the fourth.
        frames(60 + 5 * 120, false);
        // A reference to the engine inside the state, not a copy, so the checks after the next
        // frames see the second run.
        const programme_model::ProgrammeEngine& held = state.programme->engine;
        ASSERT_TRUE(held.run.has_value()) << c.label;
        EXPECT_FALSE(held.run->ideal.has_value()) << c.label;  // the run opened before any lap was driven
        // Without a trustworthy incident count no lap is kept as a trace. There is nothing to
        // build an ideal from, so the second run is not driven for this case.
        if (!c.frozen) {
            EXPECT_TRUE(held.traces.empty()) << c.label;
            continue;
        }
        EXPECT_GE(held.traces.size(), 3u) << c.label;
        ASSERT_TRUE(held.any_population.winners.has_value()) << c.label;

        // A lap in the pit lane ends the first run, and the ten frames on track open the second.
        // The ideal is fixed at that opening, from the laps kept so far.
        frames(120, true);
        frames(10, false);  // out of the pit lane again: the next run
        ASSERT_TRUE(held.run.has_value());
        EXPECT_EQ(held.run->run, 2u);
        ASSERT_TRUE(held.run->ideal.has_value()) << c.label;
        // The last point lies at the end of the lap, position 1.0, and carries the full time: 120
        // frames at 60 a second are 2000 ms. The run's baseline must hold the same figure.
        EXPECT_EQ(held.run->ideal->points.back(), (programme_model::IdealPoint{1.0, 2000.0}));
        ASSERT_TRUE(held.run->baseline.has_value());
        EXPECT_EQ(held.run->baseline->ideal_ms, 2000u);
    }
}

}  // namespace
}  // namespace zv::kernel
