// The lap recorder of the per-frame analysis over replayed laps: closed laps,
// their derived and official times, and the class each lap earns.

#include "kernel/lap/frame_analysis.hpp"

#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kernel_step.hpp"
#include "kernel/programme/program_engine_step.hpp"
#include "programme_model/engine.hpp"
#include "support/frame_replay.hpp"

namespace zv::kernel {
namespace {

using test::FrameReplay;

struct Recorded {
    explicit Recorded(test::FrameReplaySettings settings = {}) : replay(settings) {}

    KernelState state = *KernelState::build(64);
    FrameReplay replay;
    std::vector<ClosedLapRecord> laps;

    void step(const live::SinkMessage& input) {
        step_analysis_kernel(state, input);
        for (const ClosedLapRecord& lap : state.frame_analysis.published) laps.push_back(lap);
    }
    void frames(int count, const FrameReplay::Edit& edit = {}) {
        for (int i = 0; i < count; ++i) step(replay.next(edit));
    }
    std::vector<LapClass> classes() const {
        std::vector<LapClass> out;
        for (const auto& lap : laps) out.push_back(classify_closed_lap(lap));
        return out;
    }
};

TEST(FrameAnalysis, SteadyLapsArePublishedOnceTheirOfficialTimeArrives) {
    Recorded run;
    run.frames(40);  // lap 1 closed at frame 20 and was published with its time at frame 21
    ASSERT_EQ(run.laps.size(), 1u);
    run.frames(1);  // lap 2 closes at frame 40
    EXPECT_EQ(run.laps.size(), 1u);
    ASSERT_TRUE(run.state.frame_analysis.recorder.pending);
    run.frames(1);
    ASSERT_EQ(run.laps.size(), 2u);
    EXPECT_EQ(run.classes(), (std::vector{LapClass::first_lap, LapClass::clean}));

    const ClosedLapRecord& lap = run.laps[1];
    EXPECT_EQ(lap.lap_number, 2u);
    EXPECT_EQ(lap.derived_lap_time_ms, 333u);
    EXPECT_EQ(lap.official_lap_time_ms, 333u);
    EXPECT_TRUE(lap.official_attached);
    EXPECT_EQ(lap.trace.size(), 21u);
    EXPECT_EQ(lap.trace.back().lap_fraction, 1.0f);
    EXPECT_TRUE(lap.flags.started_at_line);
    EXPECT_EQ(lap.adapter_class, 1);
    EXPECT_FALSE(run.laps[0].flags.started_at_line);  // the replay began mid-lap
    EXPECT_EQ(lap_class_name(LapClass::first_lap), "FirstLap");
}

TEST(FrameAnalysis, LapFlagsGiveTheirClasses) {
    const auto off_track = [](live::LiveFrame& f) { f.track_surface = 1; };
    const auto in_pit_lane = [](live::LiveFrame& f) { f.on_pit_road = true; };
    const auto unknown_pit = [](live::LiveFrame& f) { f.pit_road_tag = live::SignalTag::unknown; };

    Recorded run;
    run.frames(25);
    run.frames(15, off_track);  // held past 0.2 s within lap 2
    run.frames(20);             // lap 3 clean
    run.frames(5);
    run.frames(1, in_pit_lane);  // pit lane seen in lap 4
    run.frames(20);
    run.frames(1, unknown_pit);  // lap 5 misses a pit-lane reading
    run.frames(25);
    EXPECT_EQ(run.classes(), (std::vector{LapClass::first_lap, LapClass::off_track, LapClass::clean,
                                          LapClass::out_lap, LapClass::incomplete_coverage}));
}

// Off track is held once the surface has said so for 0.2 s, and only beyond
// 0.2 s while the running programme judges laps: an episode of exactly 200 ms
// (on the session clock) is held without one and not held with one.
TEST(FrameAnalysis, OffTrackDebounceIsStricterWhileAProgrammeJudgesLaps) {
    enum class Running { none, judging, not_judging };
    struct Case {
        const char* name;
        Running programme;
        double span;
        bool held;
    };
    const Case cases[] = {
        {"no programme, 200 ms", Running::none, 0.2, true},
        {"no programme, 199 ms", Running::none, 0.199, false},
        {"judging programme, 200 ms", Running::judging, 0.2, false},
        {"judging programme, 201 ms", Running::judging, 0.201, true},
        {"programme that does not judge laps, 200 ms", Running::not_judging, 0.2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded run;
        if (c.programme != Running::none) {
            const programme_model::Measure measure = c.programme == Running::judging
                                                 ? programme_model::Measure{programme_model::LapsV2{{.min_laps = 3}}}
                                                 : programme_model::Measure{programme_model::LapsV1{{.min_laps = 3}}};
            auto engine = programme_model::build_programme_engine(programme_model::ProgrammeActivation{
                .activation_id = "act",
                .car_key = "iracing:car:1",
                .plan = programme_model::ProgramPlan{
                    .origin = programme_model::PresetOrigin{"p"},
                    .title = "T",
                    .session_type = programme_model::PracticeType::fp1,
                    .stints = {programme_model::PlannedStint{.index = 1, .id = "s1", .label = "Stint",
                                                     .primary = {"p1", "Primary", measure}}}}});
            ASSERT_TRUE(engine.has_value());
            replace_programme_run(run.state, programme_run_state(std::move(*engine)));
            ASSERT_EQ(run.state.programme_judges_laps, c.programme == Running::judging);
        }
        run.frames(25);
        const auto off_track = [](live::LiveFrame& f) { f.track_surface = 1; };
        double start = 0;
        run.frames(1, [&](live::LiveFrame& f) { off_track(f), start = *f.session_time; });
        run.frames(11, off_track);
        EXPECT_FALSE(run.state.frame_analysis.recorder.flags.off_track_held);
        run.frames(1, [&](live::LiveFrame& f) { off_track(f), f.session_time = start + c.span; });
        EXPECT_EQ(run.state.frame_analysis.recorder.flags.off_track_held, c.held);
    }
}

TEST(FrameAnalysis, BrokenTracesAndRestarts) {
    Recorded run;
    run.frames(25);
    run.frames(1, [](live::LiveFrame& f) { f.lap_fraction = live::ChannelCheck::valid_f32(0.05f); });  // back 0.2
    run.frames(20);
    ASSERT_EQ(run.laps.size(), 2u);
    EXPECT_EQ(classify_closed_lap(run.laps[1]), LapClass::discontinuity);

    // A frame after reported drops voids the lap in progress.
    run.frames(18);
    run.replay.drop_before_next(2);
    run.frames(22);
    ASSERT_EQ(run.laps.size(), 4u);
    EXPECT_EQ(classify_closed_lap(run.laps[2]), LapClass::clean);
    EXPECT_EQ(classify_closed_lap(run.laps[3]), LapClass::discontinuity);

    // A missing session clock drops the lap in progress; the trace starts over mid-lap.
    run.frames(5);
    run.frames(1, [](live::LiveFrame& f) { f.session_time.reset(); });
    run.frames(20);
    ASSERT_EQ(run.laps.size(), 5u);
    EXPECT_EQ(classify_closed_lap(run.laps[4]), LapClass::incomplete_coverage);
    EXPECT_FALSE(run.laps[4].flags.started_at_line);

    // A frame whose own clock step skipped half a second or more voids the lap
    // as a drop does; a shorter skip does not.
    const auto clock_step = [](double missed, double span) {
        return [=](live::LiveFrame& f) {
            live::NativeTimingBlock block;
            block.interval_class = 4;
            block.interval_measures = {missed, span, 0.02};
            f.native_timing = block;
        };
    };
    run.frames(10);
    run.frames(1, clock_step(0.1, 0.3));
    run.frames(20);
    run.frames(1, clock_step(0.1, 0.6));
    run.frames(20);
    ASSERT_EQ(run.laps.size(), 8u);
    EXPECT_EQ(classify_closed_lap(run.laps[6]), LapClass::clean);
    EXPECT_EQ(classify_closed_lap(run.laps[7]), LapClass::discontinuity);
}

TEST(FrameAnalysis, SourceLostMidLapStartsTheRecorderOver) {
    Recorded run;
    run.frames(30);
    const std::uint32_t runs = run.state.frame_analysis.recorder.run_counter;
    run.step(run.replay.lose_source());
    EXPECT_TRUE(run.state.frame_analysis.source_lost_mark);
    EXPECT_FALSE(run.state.frame_analysis.recorder.has_trace);
    EXPECT_EQ(run.state.frame_analysis.recorder.run_counter, runs + 1);
    run.frames(1);
    EXPECT_FALSE(run.state.frame_analysis.source_lost_mark);
    run.frames(30);
    // The lap cut by the loss is never published; the one after it began mid-lap.
    ASSERT_EQ(run.laps.size(), 2u);
    EXPECT_EQ(classify_closed_lap(run.laps[1]), LapClass::incomplete_coverage);
}

TEST(FrameAnalysis, ALapWithoutItsOfficialTimeGoesOutWhenTheNextCloses) {
    Recorded run;
    run.frames(25);
    run.replay.hold_official_time(true);
    run.frames(20);  // lap 2 closes, its time never comes
    EXPECT_EQ(run.laps.size(), 1u);
    run.frames(20);  // lap 3 closes: lap 2 goes out without an official time
    ASSERT_EQ(run.laps.size(), 2u);
    EXPECT_FALSE(run.laps[1].official_attached);
    EXPECT_FALSE(run.laps[1].official_lap_time_ms);
    EXPECT_EQ(classify_closed_lap(run.laps[1]), LapClass::clean);
}

// Six-second laps: lap 2 runs from frame 360 to the line at frame 720, lap 3
// to frame 1080. The official time is held so that lap 2 stays pending
// through its late window (the line + 3 s) until lap 3 closes.
TEST(FrameAnalysis, IncidentsCountTowardsTheirLapAtTheLineAndLate) {
    struct Case {
        const char* label;
        std::function<std::optional<std::uint32_t>(int)> count;  // the reading at a frame index
        std::optional<std::uint32_t> lap2, lap2_at_line, lap3;
        bool lap2_trusted, lap3_trusted;
        LapClass lap2_class;
    };
    const auto rise_at = [](int at) {
        return [at](int i) { return std::optional<std::uint32_t>(i >= at ? 1u : 0u); };
    };
    const Case cases[] = {
        {"mid-lap, past the previous lap's late window", rise_at(600), 1u, 1u, 0u, true, true, LapClass::incident},
        {"in the crossing frame", rise_at(720), 1u, 1u, 0u, true, true, LapClass::incident},
        {"2 s after the line", rise_at(840), 1u, 0u, 1u, false, false, LapClass::clean},
        {"4 s after the line", rise_at(960), 0u, 0u, 1u, true, true, LapClass::clean},
        {"a reading missing", [](int i) { return i == 540 ? std::nullopt : std::optional(0u); }, 0u, 0u, 0u, false,
         true, LapClass::clean},
        {"a count that falls", [](int i) { return std::optional(i >= 540 ? 1u : 2u); }, std::nullopt, std::nullopt,
         0u, false, true, LapClass::clean},
        {"no channel", [](int) { return std::optional<std::uint32_t>(); }, std::nullopt, std::nullopt, std::nullopt,
         false, false, LapClass::clean},
    };
    for (const Case& c : cases) {
        Recorded run({.frames_per_lap = 360});
        run.replay.hold_official_time(true);
        int index = 0;
        const auto edit = [&](live::LiveFrame& f) { f.incident_count = c.count(index++); };
        run.frames(1081 + 360, edit);
        ASSERT_EQ(run.laps.size(), 3u) << c.label;
        const ClosedLapRecord& lap2 = run.laps[1];
        const ClosedLapRecord& lap3 = run.laps[2];
        EXPECT_EQ(lap2.incidents, c.lap2) << c.label;
        EXPECT_EQ(lap2.incidents_at_line, c.lap2_at_line) << c.label;
        EXPECT_EQ(lap2.incidents_trustworthy, c.lap2_trusted) << c.label;
        EXPECT_EQ(lap3.incidents, c.lap3) << c.label;
        EXPECT_EQ(lap3.incidents_trustworthy, c.lap3_trusted) << c.label;
        EXPECT_EQ(classify_closed_lap(lap2), c.lap2_class) << c.label;
    }
}

TEST(FrameAnalysis, ImpactCounterRisesCountTowardsTheLap) {
    Recorded run;
    std::uint32_t counter = 5;
    const auto edit = [&](live::LiveFrame& f) { f.impact_count = counter; };
    run.frames(25, edit);
    counter = 7;
    run.frames(5, edit);
    counter = 3;  // a new count from the source adds nothing
    run.frames(5, edit);
    run.frames(1, [](live::LiveFrame&) {});  // one frame without the counter
    counter = 4;
    run.frames(35, edit);
    ASSERT_GE(run.laps.size(), 3u);
    EXPECT_EQ(run.laps[1].impact_count, 3u);
    EXPECT_EQ(classify_closed_lap(run.laps[1]), LapClass::impact);
    EXPECT_EQ(run.laps[2].impact_count, 0u);
}

TEST(FrameAnalysis, ClassOrderFirstMatchWins) {
    ClosedLapRecord lap;
    lap.flags.started_at_line = true;
    lap.trace.resize(3);
    lap.derived_lap_time_ms = 90'000;
    EXPECT_EQ(classify_closed_lap(lap), LapClass::clean);
    lap.official_flagged = true;
    EXPECT_EQ(classify_closed_lap(lap), LapClass::sim_not_clean);
    lap.incidents_at_line = 1;
    EXPECT_EQ(classify_closed_lap(lap), LapClass::incident);
    lap.impact_count = 1;
    EXPECT_EQ(classify_closed_lap(lap), LapClass::impact);
    lap.flags.off_track_held = true;
    EXPECT_EQ(classify_closed_lap(lap), LapClass::off_track);
    lap.flags.caution_held = true;
    EXPECT_EQ(classify_closed_lap(lap), LapClass::caution);
    lap.derived_lap_time_ms.reset();
    EXPECT_EQ(classify_closed_lap(lap), LapClass::incomplete_coverage);
    lap.flags.trace_broken = true;
    EXPECT_EQ(classify_closed_lap(lap), LapClass::discontinuity);
    lap.lap_sequence_at_start = 1;
    EXPECT_EQ(classify_closed_lap(lap), LapClass::first_lap);
    lap.flags.began_leaving_pit_lane = true;  // adapter class 0: not a first lap
    EXPECT_EQ(classify_closed_lap(lap), LapClass::discontinuity);
    lap.flags.pit_lane_seen = true;
    EXPECT_EQ(classify_closed_lap(lap), LapClass::out_lap);
    lap.flags.in_pit_lane_last = true;
    EXPECT_EQ(classify_closed_lap(lap), LapClass::in_lap);
}

}  // namespace
}  // namespace zv::kernel
