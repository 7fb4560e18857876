// The live lap machine driven by the kernel step over replayed frames: the
// reference chosen from closed laps, the running and frozen delta against it,
// pace across a pit stop, bad input, and determinism.

#include "kernel/lap/live_lap_machine.hpp"
#include "kernel/live_reads.hpp"

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kernel/kernel_step.hpp"
#include "kernel/live_analysis_worker.hpp"
#include "live_lap_fixture.hpp"
#include "support/frame_replay.hpp"

namespace zv::kernel {
namespace {

using test::FrameReplay;

// Frames per lap: points 1 % of a lap apart, close enough for the reference grid.
constexpr int kLap = 100;
// Two laps closed and timed, the third one under way.
constexpr int kMidLap3 = 2 * kLap + 25;

// Pairs a kernel state with the replay that feeds it, so that both advance together. Frames go
// through the whole kernel step, so closed laps, stints and timing reach the machine from the
// kernel and not from hand-built input as in the fixture.
struct Driven {
    KernelState state = *KernelState::build(64);
    FrameReplay replay{test::FrameReplaySettings{.frames_per_lap = kLap}};

    // Returns the live machine inside the state. A reference kept by a test follows later frames,
    // so values needed for a before-and-after comparison have to be copied first.
    LiveLapMachine& machine() { return state.lap_machine; }
    // Takes a message as it is, for those that do not come from `next`, such as a repeated frame
    // or the loss of the source.
    void step(const live::SinkMessage& input) { step_analysis_kernel(state, input); }
    void frames(int count, const FrameReplay::Edit& edit = {}) {
        for (int i = 0; i < count; ++i) step(replay.next(edit));
    }
};

// The car 10 % behind the replay's steady pace.
void slower(live::LiveFrame& frame) {
    // Only the position is scaled; the time is left alone. A car that should be at 0.50 reports
    // 0.45 with the same elapsed time, so it shows as behind a reference that runs at the steady
    // pace.
    frame.lap_fraction = live::ChannelCheck::valid_f32(frame.lap_fraction.f32() * 0.9f);
}
void in_pit_lane(live::LiveFrame& frame) { frame.on_pit_road = true; }

// Everything the machine publishes, doubles in their exact hexadecimal form.
std::string published_outputs(const LiveLapMachine& m) {
    std::ostringstream out;
    // Default stream formatting keeps six significant digits and could print two slightly
    // different doubles alike. With the exact form, comparing the strings compares the values.
    out << std::hexfloat;
    const auto optional = [&](const std::optional<double>& v) {
        // An absent value prints as a dash, so it cannot be mistaken for a delta of zero.
        if (v) out << *v << ','; else out << "-,";
    };
    out << "ref " << m.summary.digest << ' ' << m.summary.revision << ' ' << static_cast<int>(m.summary.quality) << ' '
        << m.reference.candidates.size() << ' ' << m.reference.stint_number << ';';
    out << "delta " << static_cast<int>(m.delta.availability) << ' ' << static_cast<int>(m.delta.reason) << ' '
        << static_cast<int>(m.delta.trend) << ' ';
    optional(m.delta.delta);
    for (const DeltaSegment& s : m.delta.segments) {
        // Status and detail are converted to int because a stream prints a character-sized integer
        // as a character, not as a number.
        out << '[' << s.entered << ' ' << int{s.delta.status} << ' ' << int{s.delta.detail} << ' ' << s.delta.value << ']';
    }
    m.delta.log.for_each([&](const SegmentLogEntry& e) { out << e.zone_delta << ','; });
    // Without a frozen lap nothing is written, so two runs that disagree on whether one is held
    // already differ in the text.
    if (m.frozen) {
        out << "frozen " << m.frozen->lap_number << ' ' << m.frozen->lap_time_ms << ' ' << m.frozen->final_delta << ' '
            << m.frozen->expiry << ';';
    }
    for (const PaceLapRecord& r : m.pace.records) {
        out << "pace " << r.stint_number << ' ' << r.index_in_stint << ' ' << r.pace_group << ' '
            << static_cast<int>(r.status) << ' ' << static_cast<int>(r.lap_class) << ' ' << r.lap_time_s << ';';
    }
    for (const StintPaceSummary& s : m.pace.summaries) out << "stint " << s.laps << ' ' << s.pace_s << ' ' << s.best_s << ';';
    out << "cue " << static_cast<int>(m.cue.phase) << ' ' << static_cast<int>(m.cue.published) << ' '
        << static_cast<int>(m.current_lap_class) << ";stint " << m.stint_number << ' ' << m.laps_in_stint;
    return out.str();
}

TEST(LiveLapMachine, ClosedLapsChooseTheReferenceAndTheDeltaRunsAgainstIt) {
    Driven run;
    run.frames(2 * kLap + 2);  // lap 1 began mid-lap; lap 2 closed at the line and was timed
    LiveLapMachine& m = run.machine();
    ASSERT_TRUE(m.reference.selected);
    // 1,667 ms for 100 frames means the replay runs at about 60 frames a second. The frame counts
    // that stand for seconds further down rely on this.
    EXPECT_EQ(m.reference.selected->lap.lap_time_ms, 1'667u);
    EXPECT_EQ(m.reference.selected->lap.lap_number, 2u);
    EXPECT_EQ(m.reference.quality, ReferenceQuality::strict);
    EXPECT_EQ(m.summary.kind, ReferenceKind::session_best);
    EXPECT_TRUE(m.summary.present);
    EXPECT_EQ(m.summary.digest, m.reference.selected->digest);
    // The pace part keeps the reference time in seconds, taken from the same 1,667 ms.
    EXPECT_EQ(m.pace.reference_lap_time_s, 1.667);
    ASSERT_EQ(m.pace.records.size(), 2u);
    EXPECT_EQ(m.pace.records[0].status, PaceStatus::excluded);  // FirstLap
    EXPECT_EQ(m.pace.records[1].status, PaceStatus::counts);
    EXPECT_FALSE(m.frozen);  // there was no reference when lap 2 reached the line

    // Lap 3 runs 10 % short of the reference's distance at every moment.
    run.frames(kLap - 2, slower);
    // 202 frames and 98 more make 300, which leaves the car one frame short of the line with lap 3
    // still running.
    EXPECT_EQ(m.delta.availability, DeltaAvailability::continuous);
    ASSERT_TRUE(m.delta.delta);
    // Near the end of the lap the car has covered 10 % less than the reference, worth roughly 0.16
    // s of a 1.667 s lap. The bound is far below that, so it tests the sign and not the smoothing.
    EXPECT_GT(*m.delta.delta, 0.01);
    // The lap began before the reference came: its first segment is not timed, the second is.
    EXPECT_EQ(m.delta.segments[0].delta.status, 4);
    EXPECT_TRUE(m.delta.segments[1].delta.measured());
    EXPECT_GT(m.delta.segments[1].delta.value, 0.0);

    run.frames(1, slower);  // the line
    ASSERT_TRUE(m.frozen);
    EXPECT_EQ(m.frozen->lap_number, 3u);
    // The running delta was clearly positive a frame ago, yet the final one is near zero: it
    // compares lap times, and lap 3 took as many frames as lap 2. The tolerance leaves room for
    // one millisecond of rounding.
    EXPECT_NEAR(m.frozen->final_delta, 0.0, 0.0015);  // the same time to the millisecond
    const double expiry = m.frozen->expiry;
    run.frames(1);  // its official time: the same, nothing moves
    EXPECT_EQ(m.frozen->expiry, expiry);
    EXPECT_EQ(m.pace.records.size(), 3u);
    // 240 frames are about 4 s, the length of the hold. More laps close in that time and may
    // freeze results of their own, so the check below asks whether lap 3's result is gone, not
    // whether nothing is frozen.
    run.frames(4 * 60);  // the hold ends
    EXPECT_FALSE(m.frozen && m.frozen->lap_number == 3u);
}

TEST(LiveLapMachine, PitExitEndsTheStintWithItsSummary) {
    Driven run;
    run.frames(7 * kLap + 5);  // laps 1 to 7 closed; 2 to 7 count
    LiveLapMachine& m = run.machine();
    // Copied, because `m` refers to the live machine and its stint number changes at the pit exit.
    const std::uint32_t stint = m.stint_number;
    // Counts the closed laps of the stint, including lap 1, which is excluded from pace. The
    // summary below therefore has 6 laps where this has 7.
    EXPECT_EQ(m.laps_in_stint, 7u);
    run.frames(3, in_pit_lane);
    // The stint changes on the first frame off the pit road, not on entry: the three frames before
    // this one still belong to the old stint.
    run.frames(1);  // out of the pit lane: a new stint
    EXPECT_EQ(m.stint_number, stint + 1);
    EXPECT_EQ(m.laps_in_stint, 0u);
    ASSERT_EQ(m.pace.summaries.size(), 1u);
    EXPECT_EQ(m.pace.summaries[0].laps, 6u);
    // The six counted laps share the same time, so the pace equals the lap time and the spread is
    // zero. The tolerances cover floating-point rounding in the calculation.
    EXPECT_NEAR(m.pace.summaries[0].pace_s, 1.667, 1e-9);
    EXPECT_TRUE(m.pace.summaries[0].spread.measured());
    EXPECT_NEAR(m.pace.summaries[0].spread.value, 0.0, 1e-12);
    // Stint best would now have no lap; session best keeps the reference.
    EXPECT_TRUE(m.reference.selected);
}

TEST(LiveLapMachine, ATrackLengthRebuildsTheReferenceInMetres) {
    Driven run;
    run.frames(2 * kLap + 2);
    LiveLapMachine& m = run.machine();
    ASSERT_TRUE(m.reference.selected);
    // Digest and revision are copied before the track length arrives, since the selected reference
    // is replaced in the same step that brings it.
    const std::string digest = m.reference.selected->digest;
    const std::uint64_t revision = m.reference.revision;
    // Without a track length the reference and the braking set work in lap fractions alone.
    EXPECT_FALSE(m.reference.selected->length_known);
    EXPECT_FALSE(m.braking_set->metric);

    auto block = std::make_shared<live::ScoringBlock>();
    block->track_length_m = live::ChannelCheck::valid_f32(2'000.0f);
    const std::shared_ptr<const live::ScoringBlock> scoring = block;
    run.frames(1, [&](live::LiveFrame& f) { f.scoring_block = scoring; });
    ASSERT_TRUE(m.reference.selected);
    EXPECT_TRUE(m.reference.selected->length_known);
    // The grid step is 5 m, or 0.0025 of a 2,000 m lap. That makes 400 steps and 401 cells, since
    // both ends of the lap have one.
    EXPECT_EQ(m.reference.selected->cells.size(), static_cast<std::size_t>(std::ceil(1.0 / (5.0 / 2'000.0))) + 1);
    EXPECT_NE(m.reference.selected->digest, digest);
    // The rebuild counts as a single change although the grid, its digest and the braking set all
    // change with it.
    EXPECT_EQ(m.reference.revision, revision + 1);
    ASSERT_TRUE(m.braking_set);
    EXPECT_TRUE(m.braking_set->metric);
    EXPECT_EQ(m.braking_set->summaries.size(), 1u);  // the replay brakes over the last third
    // The lap under way keeps comparing with the grid it began with; the next lap takes the new one.
    EXPECT_EQ(m.summary.digest, digest);
    EXPECT_EQ(m.delta.grid->digest, digest);
    // 203 frames have run, so 100 more pass the line at frame 301. That is where the delta, the
    // published summary and the cue move to the new grid together.
    run.frames(kLap);
    EXPECT_EQ(m.summary.digest, m.reference.selected->digest);
    EXPECT_EQ(m.delta.grid, m.reference.selected);
    EXPECT_EQ(m.delta.windows.size(), 1u);
    EXPECT_EQ(m.cue.set, m.braking_set);

    // The same length again changes nothing.
    run.frames(1, [&](live::LiveFrame& f) { f.scoring_block = scoring; });
    EXPECT_EQ(m.reference.revision, revision + 1);
}

TEST(LiveLapMachine, StintPaceIsReadWithoutWaiting) {
    // The kernel object adds the mutex that guards the state, which the plain state used by the
    // other tests does not need.
    AnalysisKernel kernel(*KernelState::build(64));
    FrameReplay replay{test::FrameReplaySettings{.frames_per_lap = kLap}};
    PaceFrameIdentity identity;
    {
        // The inner scope gives the mutex back before the reads below. They would otherwise find
        // the kernel busy and return no pace.
        std::lock_guard lock(kernel.mutex());
        for (int i = 0; i < 4 * kLap + 2; ++i) step_analysis_kernel(kernel.state(), replay.next());
        // The identity is copied under the lock. A reader hands it back to show which car and
        // track it is asking for, and the pace is returned only for a match.
        identity = *kernel.state().lap_machine.last_frame_identity;
    }
    // With the request flag off, the result says that nothing was asked, which differs from a
    // request that found no pace.
    EXPECT_FALSE(read_stint_pace(kernel, false, identity).requested);
    const StintPaceRead read = read_stint_pace(kernel, true, identity);
    ASSERT_TRUE(read.pace_s);
    EXPECT_NEAR(*read.pace_s, 1.667, 1e-9);

    PaceFrameIdentity elsewhere = identity;
    // A change of track alone is enough to withhold the pace, although the stint still has one.
    elsewhere.track = "Other Ring";
    EXPECT_FALSE(read_stint_pace(kernel, true, elsewhere).pace_s);

    // A busy kernel answers at once.
    std::atomic<bool> held{false};
    // `held` tells this thread that the mutex is taken, and `release` lets the holder go. Without
    // the wait for `held`, the read could run before the lock was taken and find a free kernel.
    std::atomic<bool> release{false};
    std::thread holder([&] {
        std::lock_guard lock(kernel.mutex());
        held = true;
        while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    // `release` is set only after this read returns. A read that waited for the mutex would hang
    // the test here instead of failing an expectation.
    EXPECT_FALSE(read_stint_pace(kernel, true, identity).pace_s);
    release = true;
    // A `std::thread` still joinable when destroyed ends the program, so the holder is joined
    // before the test goes on.
    holder.join();

    {
        std::lock_guard lock(kernel.mutex());
        // Losing the source starts the stint over, so the identity that gave a pace a moment ago
        // now finds none.
        step_analysis_kernel(kernel.state(), replay.lose_source());
    }
    EXPECT_FALSE(read_stint_pace(kernel, true, identity).pace_s);
}

TEST(LiveLapMachine, TwoLapsInOneFrameAreTakenOldestFirst) {
    LiveLapMachine m;
    LapMachineInput input = fixture::on_track(10.0, 0.1, 1.0);
    input.closed_laps.push_back(fixture::make_lap({.lap_time_ms = 90'000, .lap_number = 3}));
    input.closed_laps.push_back(fixture::make_lap({.lap_time_ms = 90'000, .lap_number = 4}));
    advance_live_lap_machine(m, input);
    // The machine takes the closed laps out of the input, so the same input object can be passed
    // again without counting them twice.
    EXPECT_TRUE(input.closed_laps.empty());
    ASSERT_EQ(m.pace.records.size(), 2u);
    EXPECT_EQ(m.pace.records[0].lap_number, 3u);
    // The index within a stint starts at 0, so the second lap has 1.
    EXPECT_EQ(m.pace.records[1].index_in_stint, 1u);
    // Equal times: the first lap stays the reference.
    EXPECT_EQ(m.reference.selected->lap.lap_number, 3u);
    // The slower or equal lap is not thrown away: both stay candidates although one is selected.
    EXPECT_EQ(m.reference.candidates.size(), 2u);
}

TEST(LiveLapMachine, TheCurrentLapEarnsItsClass) {
    struct Case {
        std::function<void(LapMachineInput&)> edit;
        LapClass expected;
    };
    // The rows also fix the precedence. Caution wins when the car is off track as well. An
    // incident count of zero is a known count and leaves the lap clean. On an out lap or without
    // timing, the off-track flag does not count against the lap.
    const std::vector<Case> cases = {
        {[](LapMachineInput&) {}, LapClass::clean},
        {[](LapMachineInput& i) { i.caution_held = i.off_track_held = true; }, LapClass::caution},
        {[](LapMachineInput& i) { i.off_track_held = true; }, LapClass::off_track},
        {[](LapMachineInput& i) { i.impacts = 1; }, LapClass::impact},
        {[](LapMachineInput& i) { i.incidents = 2U; }, LapClass::incident},
        {[](LapMachineInput& i) { i.incidents = 0U; }, LapClass::clean},
        {[](LapMachineInput& i) { i.off_track_held = true; i.out_lap = true; }, LapClass::clean},
        {[](LapMachineInput& i) { i.off_track_held = true; i.timing = TimingTag::no_timing; }, LapClass::clean},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A fresh machine for each row, so that a class earned in one cannot carry over into the
        // next.
        LiveLapMachine m;
        LapMachineInput input = fixture::on_track(1.0, 0.5, 50.0);
        cases[i].edit(input);
        advance_live_lap_machine(m, input);
        EXPECT_EQ(m.current_lap_class, cases[i].expected) << i;
    }
}

// Every bad input leaves the machine consistent: a delta is finite or absent,
// the stint follows the recorder's run counter.
void expect_consistent(Driven& run) {
    const LiveLapMachine& m = run.state.lap_machine;
    // Absence is allowed because several of the inputs end the delta on purpose. What must not
    // appear is a published value that is NaN or infinite.
    EXPECT_TRUE(!m.delta.delta || std::isfinite(*m.delta.delta));
    EXPECT_TRUE(!m.frozen || std::isfinite(m.frozen->final_delta));
    EXPECT_EQ(m.stint_number, run.state.frame_analysis.recorder.run_counter);
}

TEST(LiveLapMachine, BadInputIsHandledNeverFatal) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    {
        SCOPED_TRACE("non-finite lap fraction: the lap breaks");
        Driven run;
        run.frames(kMidLap3);
        // The NaN is wrapped as a valid channel value, so the wrapper's state does not reveal it
        // and the number itself has to be examined.
        run.frames(3, [&](live::LiveFrame& f) { f.lap_fraction = live::ChannelCheck::valid_f32(nan); });
        // Three good frames do not repair the lap. The reason stays a discontinuity until a later
        // lap starts.
        run.frames(3);
        EXPECT_EQ(run.machine().delta.reason, DeltaReason::discontinuity);
        EXPECT_FALSE(run.machine().delta.delta);
        expect_consistent(run);
    }
    {
        SCOPED_TRACE("infinite speed: no point, the delta goes on");
        Driven run;
        run.frames(kMidLap3);
        run.frames(3, [&](live::LiveFrame& f) { f.speed = live::ChannelCheck::valid_f32(inf); });
        EXPECT_TRUE(run.machine().delta.delta);
        // Another 100 frames carry lap 3 over the line. The three frames without a point then show
        // in its class, although the running delta never stopped.
        run.frames(kLap);
        EXPECT_EQ(run.machine().pace.records.back().lap_class, LapClass::incomplete_coverage);
        expect_consistent(run);
    }
    {
        SCOPED_TRACE("session time going backwards: the stint starts over");
        Driven run;
        run.frames(kMidLap3);
        run.frames(1, [](live::LiveFrame& f) { *f.session_time -= 5.0; });
        EXPECT_FALSE(run.machine().reference.selected);
        EXPECT_TRUE(run.machine().pace.records.empty());
        EXPECT_EQ(run.machine().delta.reason, DeltaReason::no_reference);
        // The lap under way after the reset is only a partial one. Two laps' worth of frames
        // covers the rest of it and a complete lap that can become the new reference.
        run.frames(2 * kLap);
        EXPECT_TRUE(run.machine().reference.selected);
        expect_consistent(run);
    }
    {
        SCOPED_TRACE("a repeated frame: laps, reference and pace stay");
        Driven run;
        run.frames(kMidLap3);
        // Summary and records are copied first; a reference into the machine would be compared
        // with itself after the repeat.
        const ReferenceSummary summary = run.machine().summary;
        const std::vector<PaceLapRecord> records = run.machine().pace.records;
        run.step(run.replay.repeat());
        EXPECT_EQ(run.machine().summary, summary);
        EXPECT_EQ(run.machine().pace.records, records);
        EXPECT_TRUE(run.machine().delta.delta);
        expect_consistent(run);
    }
    {
        SCOPED_TRACE("the lap counter skipping laps closes the lap once");
        Driven run;
        run.frames(kMidLap3);
        run.replay.skip_laps(2);
        run.frames(kLap);
        expect_consistent(run);
        EXPECT_TRUE(run.machine().reference.selected);
    }
    {
        SCOPED_TRACE("source lost mid-lap: the stint starts over");
        Driven run;
        run.frames(kMidLap3);
        // The loss is a message of its own and not an edited frame, so it goes through `step` and
        // not `frames`.
        run.step(run.replay.lose_source());
        EXPECT_FALSE(run.machine().reference.selected);
        EXPECT_TRUE(run.machine().pace.records.empty());
        EXPECT_EQ(run.machine().cue.phase, CuePhase::idle);
        run.frames(5);
        EXPECT_EQ(run.machine().delta.reason, DeltaReason::no_reference);
        expect_consistent(run);
    }
    {
        SCOPED_TRACE("the timing restarting during a pit stop");
        Driven run;
        run.frames(kMidLap3);
        run.frames(2, in_pit_lane);
        // The restart counter changes while the car stands in the pit lane, with pit frames on
        // both sides, so the reset is seen before any pit exit.
        ++run.replay.tracker().restarts;
        run.frames(2, in_pit_lane);
        EXPECT_TRUE(run.machine().pace.records.empty());
        EXPECT_FALSE(run.machine().reference.selected);
        // Leaving the pit lane normally ends the stint with a summary, as in the pit exit test.
        // Here the reset has already removed the laps, so there is nothing to summarise.
        run.frames(1);
        EXPECT_TRUE(run.machine().pace.summaries.empty());  // the reset took the stint's laps
        run.frames(2 * kLap);
        expect_consistent(run);
    }
}

TEST(LiveLapMachine, SameFramesGiveIdenticalOutputs) {
    const auto script = [](Driven& run, std::vector<std::string>& outputs) {
        // One text is kept for each frame and not just for the final state, so a difference that
        // later cancels out is still found.
        const auto record = [&](int count, const FrameReplay::Edit& edit = {}) {
            for (int i = 0; i < count; ++i) {
                run.step(run.replay.next(edit));
                outputs.push_back(published_outputs(run.machine()));
            }
        };
        record(kMidLap3);
        record(kLap / 2, slower);
        record(20, [](live::LiveFrame& f) { f.track_surface = 1; });
        record(kLap);
        // Unlike the NaN in the test above this position is finite, so a check for finite numbers
        // alone would let it through.
        record(2, [](live::LiveFrame& f) { f.lap_fraction = live::ChannelCheck::valid_f32(-1.0f); });
        record(3, in_pit_lane);
        record(2 * kLap);
    };
    Driven first;
    Driven second;
    std::vector<std::string> a;
    std::vector<std::string> b;
    script(first, a);
    script(second, b);
    ASSERT_EQ(a.size(), b.size());
    // The assertion stops at the first difference. Later frames build on the state of earlier
    // ones, so the first differing frame is the one to look at.
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "frame " << i;
    // Guards against an empty success: if the published text never changed, the two runs would
    // agree without proving anything.
    EXPECT_NE(a.front(), a.back());
}

}  // namespace
}  // namespace zv::kernel
