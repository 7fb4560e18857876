// The frame step over replayed races with a 60-car field, through the real
// kernel and competition record: the order and the gaps over many laps with a
// pit stop and a car that leaves, what each simulator's frames give, the
// kernel lock held elsewhere, a status that moves during the step, and the
// flag pulses and session record on hand-built inputs.

#include "readout/frame/runtime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "live/iracing/decode.hpp"
#include "support/overlay_field_replay.hpp"

namespace zv::readout {
namespace {

using test_support::FieldReplay;
using test_support::FieldScript;

const TimingRow* timing_row(const CommittedFrame& frame, std::uint32_t car) {
    for (const TimingRow& row : frame.rows.timing->timing_rows) {
        if (row.shown.standings.car_index == car) return &row;
    }
    return nullptr;
}

// Runs `frames` frames, stepping every second one (the bridge's 5 Hz floor
// is slower; every frame it can see is harder), and hands each committed
// frame to `check`.
template <class Check>
void run(FieldReplay& field, OverlayRuntimeCache& cache, int frames, Check check) {
    for (int i = 0; i < frames; ++i) {
        field.advance();
        if (i % 2 != 0) continue;
        const WidgetRuntimeFrame frame = overlay_runtime_frame_step(field.sources(), field.scenes(), nullptr, cache);
        ASSERT_TRUE(frame) << "frame " << i;
        check(*frame);
    }
}

TEST(FrameStep, ManyLapsOfASixtyCarRaceKeepTheirOrderAndGapsThroughAPitStopAndACarLeaving) {
    FieldScript script;
    script.pitting_car = 10;
    script.pit_from_s = 140.0;
    script.pit_until_s = 160.0;
    script.leaving_car = 59;
    script.leaves_at_s = 200.0;
    FieldReplay field(core::SimulatorKind::iracing, script);
    OverlayRuntimeCache cache;

    std::map<std::pair<std::uint32_t, std::uint32_t>, int> flips;
    std::map<std::pair<std::uint32_t, std::uint32_t>, bool> ahead;
    std::size_t frames_with_interval = 0;
    bool interval_seen = false;
    // Ten laps of 25 s.
    run(field, cache, 2'500, [&](const CommittedFrame& frame) {
        ASSERT_TRUE(frame.rows.timing);
        const auto& rows = frame.rows.timing->timing_rows;
        const double t = *frame.frame->session_time;
        ASSERT_EQ(rows.size(), t >= script.leaves_at_s ? 59u : 60u);
        if (t >= script.leaves_at_s) {
            EXPECT_FALSE(timing_row(frame, 59));
        }
        // One position each; the shown order may hold a pass back for a moment.
        std::vector<std::uint32_t> positions;
        for (const TimingRow& row : rows) positions.push_back(row.shown.standings.position);
        std::ranges::sort(positions);
        for (std::size_t i = 0; i < positions.size(); ++i) ASSERT_EQ(positions[i], i + 1);
        // No pair of cars swaps back and forth.
        std::map<std::uint32_t, std::size_t> place;
        for (std::size_t i = 0; i < rows.size(); ++i) place[rows[i].shown.standings.car_index] = i;
        for (const auto& [a, pa] : place) {
            for (const auto& [b, pb] : place) {
                if (a >= b) continue;
                const bool a_ahead = pa < pb;
                const auto key = std::pair(a, b);
                if (const auto it = ahead.find(key); it != ahead.end() && it->second != a_ahead) ++flips[key];
                ahead[key] = a_ahead;
            }
        }
        // Car 1 runs 30 m, 0.375 s, behind car 0 all race, across every line.
        const TimingRow* second = timing_row(frame, 1);
        ASSERT_TRUE(second);
        if (second->shown.interval.kind == 1) {
            interval_seen = true;
            ++frames_with_interval;
            EXPECT_NEAR(second->shown.interval.seconds, 0.375, 0.002) << "at " << t;
        } else {
            EXPECT_FALSE(interval_seen) << "the interval went missing at " << t;
        }
        // The player's neighbours on track: the car ahead is 30 m away.
        ASSERT_TRUE(frame.rows.track);
        for (const NeighbourRow& n : frame.rows.neighbours) {
            if (n.track.car_index != 29 || n.gap.kind != 1 || t > script.pit_from_s - 5.0) continue;
            EXPECT_NEAR(std::abs(n.gap.seconds), 0.375, 0.002) << "at " << t;
        }
    });
    EXPECT_GT(frames_with_interval, 1'000u);
    for (const auto& [pair, count] : flips) EXPECT_LE(count, 1) << pair.first << " and " << pair.second;
    // The car that stood in the pit lane fell behind the cars that passed it,
    // once each, and its stop is counted.
    EXPECT_EQ(flips.count({10, 40}), 1u);
    const WidgetRuntimeFrame last = overlay_runtime_frame_step(field.sources(), field.scenes(), nullptr, cache);
    ASSERT_TRUE(last);
    const TimingRow* pitted = timing_row(*last, 10);
    ASSERT_TRUE(pitted);
    EXPECT_TRUE(pitted->shown.marks.pit_observed);
    EXPECT_EQ(pitted->shown.marks.pit_visits, 1u);
    EXPECT_GT(pitted->shown.standings.position, 40u);
}

// iRacing frames score every car from the lap fractions; Le Mans Ultimate
// frames give native metres. Both time the intervals from the cars' crossings,
// but only the reviewed iRacing adapter opens the competition gate, so only
// its crossings count as clean for the gap call-outs.
TEST(FrameStep, OnlyIracingFramesOpenTheCompetitionGate) {
    for (const auto sim : {core::SimulatorKind::iracing, core::SimulatorKind::lmu}) {
        SCOPED_TRACE(sim == core::SimulatorKind::iracing ? "iracing" : "lmu");
        FieldReplay field(sim);
        OverlayRuntimeCache cache;
        std::optional<CommittedFrame> last;
        run(field, cache, 400, [&](const CommittedFrame& frame) { last = frame; });
        ASSERT_TRUE(last && last->rows.timing);
        EXPECT_EQ(last->rows.timing->timing_rows.size(), 60u);
        EXPECT_EQ(last->rows.timing->display.size(), 40u);
        const TimingRow* second = timing_row(*last, 1);
        ASSERT_TRUE(second);
        ASSERT_EQ(second->shown.interval.kind, 1);
        EXPECT_NEAR(second->shown.interval.seconds, 0.375, 0.002);
        const bool iracing = sim == core::SimulatorKind::iracing;
        EXPECT_EQ(cache.rows.tracker.competition_gate_open, iracing);
        // The replay publishes no roster with car classes, so even iRacing's
        // frames name no class here; Le Mans Ultimate's never would.
        if (!iracing) {
            EXPECT_FALSE(last->rows.class_neighbours);
        }
        // Both simulators place the player's neighbours on track.
        ASSERT_TRUE(last->rows.track);
        EXPECT_FALSE(last->rows.neighbours.empty());
    }
}

TEST(FrameStep, ABestLapTheSimulatorDoesNotPublishStaysUnavailable) {
    FieldScript script;
    script.publish_best_laps = false;
    FieldReplay field(core::SimulatorKind::iracing, script);
    OverlayRuntimeCache cache;
    std::optional<CommittedFrame> last;
    run(field, cache, 40, [&](const CommittedFrame& frame) { last = frame; });
    ASSERT_TRUE(last && last->rows.timing);
    for (const PositionRow& row : last->rows.timing->display) {
        ASSERT_TRUE(row.best_lap);
        EXPECT_NE(row.best_lap->tag, 0) << row.standings.car_index;
        EXPECT_FALSE(row.class_best_lap);
    }
}

TEST(FrameStep, APublishedSceneDocumentIsJudgedOnceAndEachNewOneAgain) {
    FieldReplay field(core::SimulatorKind::iracing);
    OverlayRuntimeCache cache;
    SceneSettings broken = *field.scene_handle();
    broken.schema_version = 3;
    const auto invalid = std::make_shared<const SceneSettings>(std::move(broken));
    const auto status_with = [&](const std::shared_ptr<const SceneSettings>& document) {
        field.advance();
        const WidgetRuntimeFrame frame = overlay_runtime_frame_step(field.sources(), document, nullptr, cache);
        EXPECT_TRUE(frame);
        return frame ? frame->result.status : FrameResultStatus::scene_document_not_loaded;
    };
    for (int i = 0; i < 20; ++i) status_with(field.scene_handle());
    const FrameResultStatus valid = status_with(field.scene_handle());
    EXPECT_NE(valid, FrameResultStatus::scene_document_invalid);
    EXPECT_EQ(status_with(invalid), FrameResultStatus::scene_document_invalid);
    EXPECT_EQ(status_with(invalid), FrameResultStatus::scene_document_invalid);
    EXPECT_EQ(status_with(field.scene_handle()), valid);
    EXPECT_EQ(status_with(nullptr), FrameResultStatus::scene_document_not_loaded);
}

TEST(FrameStep, AHeldKernelLockReusesTheReadoutForHalfASecondWhileTheRowsKeepMoving) {
    FieldReplay field(core::SimulatorKind::iracing);
    OverlayRuntimeCache cache;
    run(field, cache, 20, [](const CommittedFrame& frame) { EXPECT_TRUE(frame.context); });

    // While the kernel is held the frames still reach the competition record.
    std::vector<bool> contexts;
    std::vector<double> times;
    {
        const test_support::HeldKernelLock held(field.kernel());
        for (int i = 0; i < 8; ++i) {
            field.advance_record_only();
            const WidgetRuntimeFrame frame = overlay_runtime_frame_step(field.sources(), field.scenes(), nullptr, cache);
            ASSERT_TRUE(frame);
            contexts.push_back(frame->context != nullptr);
            ASSERT_TRUE(frame->rows.timing);
            times.push_back(*frame->frame->session_time);
        }
    }
    // The last readout was taken a frame before these: 0.2 s to 0.5 s after
    // it, reused; later, none.
    EXPECT_EQ(contexts, (std::vector<bool>{true, true, true, true, false, false, false, false}));
    EXPECT_EQ(cache.readout_reuses, 4u);
    EXPECT_LT(times.front(), times.back());
    const WidgetRuntimeFrame after = overlay_runtime_frame_step(field.sources(), field.scenes(), nullptr, cache);
    ASSERT_TRUE(after);
    ASSERT_TRUE(after->context);
    EXPECT_FALSE(after->context->readout_reused);
}

TEST(FrameStep, AStatusOfAnotherContextDuringTheStepLeavesTheFrameUnavailable) {
    FieldReplay field(core::SimulatorKind::iracing);
    OverlayRuntimeCache cache;
    for (int i = 0; i < 10; ++i) field.advance();
    OverlayLiveSources sources = field.sources();
    int reads = 0;
    const live::SharedStatus first = field.status();
    auto moved = std::make_shared<live::LiveStatusDto>(*first);
    ++moved->context_revision;
    sources.published_status = [&]() -> live::SharedStatus { return reads++ == 0 ? first : moved; };
    const WidgetRuntimeFrame frame = overlay_runtime_frame_step(sources, field.scenes(), nullptr, cache);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame_unavailable_text(frame.error()), "SourceError");
    // The next period succeeds.
    EXPECT_TRUE(overlay_runtime_frame_step(field.sources(), field.scenes(), nullptr, cache));

    // Nothing published: unavailable too.
    sources.published_status = [] { return live::SharedStatus{}; };
    EXPECT_FALSE(overlay_runtime_frame_step(sources, field.scenes(), nullptr, cache));

    // A status waiting for the simulator has no frame: the result says so,
    // with no readouts and no rows.
    auto waiting = std::make_shared<live::LiveStatusDto>(*first);
    waiting->state.kind = live::LiveStateKind::waiting_for_simulator;
    waiting->session.reset();
    sources.published_status = [&]() -> live::SharedStatus { return waiting; };
    const WidgetRuntimeFrame idle = overlay_runtime_frame_step(sources, field.scenes(), nullptr, cache);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->frame);
    EXPECT_EQ(idle->result.status, FrameResultStatus::waiting_for_simulator);
    EXPECT_FALSE(idle->context);
    EXPECT_FALSE(idle->rows.timing);
}

// Le Mans Ultimate publishes each wheel's rotation and ground speeds, iRacing
// none: the kernel's wheel slip reaches the frame as a value for the first
// and stays not provided for the second.
TEST(FrameStep, WheelSlipShowsAValueWhereTheSimulatorPublishesWheelReadings) {
    const test::FrameReplay::Edit wheels = test::rolling_lmu();
    const auto rolling = [&](live::LiveFrame& f) {
        if (f.simulator() == core::SimulatorKind::lmu) wheels(f);
    };
    for (const auto sim : {core::SimulatorKind::lmu, core::SimulatorKind::iracing}) {
        SCOPED_TRACE(sim == core::SimulatorKind::iracing ? "iracing" : "lmu");
        FieldReplay field(sim);
        OverlayRuntimeCache cache;
        {
            // The tap takes the slip readings for a trailing trace.
            const std::scoped_lock lock(field.kernel().mutex());
            kernel::write_trace_tap_switches(*field.kernel().state().frame_analysis.overlay_trace,
                                             kernel::TraceTapSwitches{.trailing_trace = true});
        }
        for (int i = 0; i < 50; ++i) field.advance(rolling);
        const WidgetRuntimeFrame frame = overlay_runtime_frame_step(field.sources(), field.scenes(), nullptr, cache);
        ASSERT_TRUE(frame && frame->context && frame->context->wheel_slip);
        const WheelSlipReading& slip = *frame->context->wheel_slip;
        if (sim == core::SimulatorKind::lmu) {
            EXPECT_EQ(slip.slip_angle_difference, (kernel::TrailingReading{kernel::ReadingStatus::valid, 0.0F}));
            ASSERT_EQ(slip.lock.status, kernel::ReadingStatus::valid);
            EXPECT_NEAR(slip.lock.value, 0.0F, 1e-3);
        } else {
            EXPECT_EQ(slip.lock.status, kernel::ReadingStatus::not_provided);
            EXPECT_EQ(slip.spin.status, kernel::ReadingStatus::not_provided);
            EXPECT_EQ(slip.slip_angle_difference.status, kernel::ReadingStatus::not_provided);
        }
    }
}

TEST(FlagPulses, NewFlagsPulseForTwoHundredMillisecondsAndBlueForTheGreenWindow) {
    constexpr std::uint64_t ms = 1'000;
    struct Step {
        std::uint64_t at_ms;
        std::optional<std::uint32_t> flags;
        std::uint32_t pulses;
    };
    const std::vector<Step> steps = {
        {0, 0u, 0u},                                     // before the start: green clear
        {100, kFlagGreen, 0u},                           // the green window starts
        {200, kFlagGreen | kFlagYellow, kFlagYellow},    // a new yellow pulses
        {399, kFlagGreen | kFlagYellow, kFlagYellow},
        {400, kFlagGreen | kFlagYellow, 0u},             // 200 ms later it is quiet
        {500, kFlagGreen, 0u},
        {600, kFlagGreen | kFlagYellow, kFlagYellow},    // cleared and back: pulses again
        {10'000, kFlagGreen | kFlagBlue, kFlagBlue},     // blue inside the window stays
        {20'000, kFlagGreen | kFlagBlue, kFlagBlue},
        {30'099, kFlagGreen | kFlagBlue, kFlagBlue},
        {30'100, kFlagGreen | kFlagBlue, 0u},            // 30 s after green: quiet
        {40'000, kFlagGreen, 0u},
        {40'100, kFlagGreen | kFlagBlue, kFlagBlue},     // a new blue pulses only
        {40'300, kFlagGreen | kFlagBlue, 0u},
        {41'000, std::nullopt, 0u},                      // no usable flags
    };
    FlagPulseState state;
    for (const Step& s : steps) {
        EXPECT_EQ(advance_flag_pulses(state, s.flags, s.at_ms * ms), s.pulses) << "at " << s.at_ms;
    }
    // Joined under green: no window until green clears and returns.
    FlagPulseState joined;
    EXPECT_EQ(advance_flag_pulses(joined, kFlagGreen | kFlagBlue, 0), kFlagBlue);
    EXPECT_EQ(advance_flag_pulses(joined, kFlagGreen | kFlagBlue, 300 * ms), 0u);
    EXPECT_FALSE(joined.green_started_us);
}

TEST(PositionsSessionRecord, TheLapIsTheNextOneBelowAHundredThousand) {
    RuntimeFrameResult result;
    result.session_type = live::SessionKindTag::race;
    struct Case {
        std::optional<std::uint32_t> completed;
        std::optional<std::uint32_t> lap;
    };
    for (const Case& c : {Case{0, 1}, Case{99'999, 100'000}, Case{100'000, std::nullopt}, Case{std::nullopt, std::nullopt}}) {
        live::LiveFrame frame;
        if (c.completed) frame.laps_completed = live::ChannelCheck::valid_u32(*c.completed);
        const PositionsSession session = positions_session(result, frame, std::nullopt);
        EXPECT_EQ(session.lap, c.lap);
        EXPECT_EQ(session.session_type, InfoSessionType::race);
        EXPECT_EQ(session.remaining_time_s.form, RemainingForm::unknown);
        EXPECT_EQ(session.total_laps.form, RemainingForm::unknown);
    }
    kernel::FuelPitObservations observations;
    observations.session_limits.emplace();
    observations.session_limits->remaining_s = {live::LimitState::valid, {}, 600.0};
    observations.session_limits->max_laps = {live::LimitState::unbounded, {}, 0.0};
    const PositionsSession session = positions_session(result, live::LiveFrame{}, observations);
    EXPECT_EQ(session.remaining_time_s, (SessionRemaining<double>{RemainingForm::bounded, 600.0}));
    EXPECT_EQ(session.total_laps.form, RemainingForm::unlimited);
}

TEST(LapsHorizon, TheRemainingTimeAtTheDriversPaceBoundedByTheRemainingLaps) {
    using live::LimitState;
    using live::SessionLimit;
    struct Case {
        const char* name;
        SessionLimit remaining_s;
        SessionLimit laps_remaining;
        MeasuredNumber lap;
        std::optional<LapsHorizon> horizon;
    };
    const MeasuredNumber lap = MeasuredNumber::derived(90.0);
    const SessionLimit none{};
    const SessionLimit ten_minutes{LimitState::valid, {}, 600.0};
    const std::vector<Case> cases = {
        {"time at pace", ten_minutes, none, lap, LapsHorizon{true, 7}},
        {"laps reported lower", ten_minutes, {LimitState::valid, {}, 5.0}, lap, LapsHorizon{true, 5}},
        {"laps reported higher", ten_minutes, {LimitState::valid, {}, 12.0}, lap, LapsHorizon{true, 7}},
        {"laps without a pace", ten_minutes, {LimitState::valid, {}, 12.0},
         MeasuredNumber::absent(AbsentReason::insufficient_laps), LapsHorizon{true, 12}},
        {"no pace", ten_minutes, none, MeasuredNumber::absent(AbsentReason::insufficient_laps), LapsHorizon{}},
        {"a stale pace", ten_minutes, none, MeasuredNumber{ValueStatus::stale, 90.0, 10, {}}, LapsHorizon{}},
        {"an unlimited session", {LimitState::unbounded, {}, 0.0}, none, lap, LapsHorizon{}},
        {"beyond a hundred thousand laps", {LimitState::valid, {}, 9.1e6}, none, lap, LapsHorizon{false, 101'112}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kernel::FuelPitObservations observations;
        observations.session_limits.emplace();
        observations.session_limits->remaining_s = c.remaining_s;
        observations.session_limits->laps_remaining = c.laps_remaining;
        EXPECT_EQ(laps_horizon(true, observations, c.lap), c.horizon);
    }
    kernel::FuelPitObservations observations;
    observations.session_limits.emplace();
    observations.session_limits->remaining_s = ten_minutes;
    EXPECT_FALSE(laps_horizon(false, observations, lap));
    EXPECT_FALSE(laps_horizon(true, kernel::FuelPitObservations{}, lap));
    EXPECT_FALSE(laps_horizon(true, std::nullopt, lap));
}

// The frame's pace figures are the kernel's records of this stint.
TEST(FrameStep, ThePaceFiguresComeFromTheKernelsLapRecords) {
    FieldReplay field(core::SimulatorKind::iracing);
    OverlayRuntimeCache cache;
    run(field, cache, 4, [](const CommittedFrame&) {});
    {
        const std::scoped_lock lock(field.kernel().mutex());
        kernel::LiveLapMachine& machine = field.kernel().state().lap_machine;
        kernel::PaceLapRecord lap;
        lap.stint_number = machine.stint_number;
        for (const double time : {90.0, 92.0}) {
            lap.lap_time_s = time;
            machine.pace.records.push_back(lap);
        }
        machine.pace.laps_horizon = 9;
    }
    const WidgetRuntimeFrame frame = overlay_runtime_frame_step(field.sources(), field.scenes(), nullptr, cache);
    ASSERT_TRUE(frame && frame->context);
    const PaceSnapshot& pace = frame->context->readout.pace;
    EXPECT_EQ(pace.state, PaceState::ready);
    EXPECT_EQ(pace.ema_s, MeasuredNumber::derived(91.0));
    EXPECT_EQ(pace.projected_race_pace_s, MeasuredNumber::estimated(91.0));
    EXPECT_EQ(pace.laps.size(), 2u);
}

// The track gaps of every committed frame reach the shared view the overlay
// and call-out side read: iRacing's measured gaps to the cars 30 m ahead and
// behind; Le Mans Ultimate's frames never open the competition gate, so no
// crossing of theirs is clean and the view holds no reading.
TEST(FrameStep, TheTrackGapsArePublishedIntoTheSharedView) {
    for (const auto sim : {core::SimulatorKind::iracing, core::SimulatorKind::lmu}) {
        SCOPED_TRACE(sim == core::SimulatorKind::iracing ? "iracing" : "lmu");
        FieldScript script;
        script.publish_roster = true;
        FieldReplay field(sim, script);
        OverlayRuntimeCache cache;
        std::optional<ClassGapCalloutView> last_callout;
        double last_time = 0.0;
        std::optional<ClassCompetitorList> competitors;
        run(field, cache, 600, [&](const CommittedFrame& frame) {
            last_callout = frame.class_gap_callout;
            last_time = *frame.frame->session_time;
            competitors = frame.rows.class_competitors;
        });
        const TrackGapView& view = field.track_gaps();
        const std::scoped_lock lock(view.lock);
        ASSERT_TRUE(view.freshness);
        if (sim == core::SimulatorKind::lmu) {
            if (view.readings) {
                for (const NeighbourGapReading& reading : *view.readings) EXPECT_FALSE(reading.available);
            }
            continue;
        }
        ASSERT_TRUE(view.readings);
        for (const NeighbourGapReading& reading : *view.readings) {
            ASSERT_TRUE(reading.available && reading.crossing_valid);
            EXPECT_NEAR(std::abs(reading.crossing_gap_s), 0.375, 0.002);
        }
        EXPECT_EQ((*view.readings)[0].neighbour_car, 29u);
        EXPECT_EQ((*view.readings)[1].neighbour_car, 31u);

        // With a class to read, the class neighbours' view is published too,
        // and a call-out may announce both gaps.
        const ClassNeighbourSlot& slot = field.class_neighbours();
        const std::scoped_lock class_lock(slot.lock);
        ASSERT_TRUE(slot.published && slot.view);
        EXPECT_EQ(slot.view->state, 6);
        for (const auto& reading : slot.view->readings) {
            ASSERT_TRUE(reading);
            EXPECT_EQ(reading->kind, ClassReadingKind::seconds);
            EXPECT_NEAR(reading->gap_s, 0.375, 0.002);
        }
        ASSERT_TRUE(last_callout);
        EXPECT_TRUE(last_callout->ahead && last_callout->behind);
        // The opponent call-outs' list: the other 59 cars of the one class.
        ASSERT_TRUE(competitors);
        EXPECT_EQ(competitors->competitors.size(), 59u);
        EXPECT_EQ(competitors->class_position, 31u);
        ASSERT_TRUE(last_callout->clock);
        EXPECT_DOUBLE_EQ(last_callout->clock->time, last_time);
    }
}

// No class gap is announced under a yellow flag, though the view is still published.
TEST(FrameStep, AYellowFlagWithdrawsTheClassGapCallOut) {
    FieldScript script;
    script.publish_roster = true;
    FieldReplay field(core::SimulatorKind::iracing, script);
    OverlayRuntimeCache cache;
    run(field, cache, 400, [](const CommittedFrame&) {});
    const auto yellow = [](live::LiveFrame& frame) {
        auto detail = std::make_shared<live::iracing::FrameDetail>(*frame.iracing_detail);
        detail->session_clock.flags = live::ChannelCheck::valid_u32(kFlagGreen | kFlagYellow);
        live::iracing::attach_detail(frame, std::move(detail));
    };
    field.advance(yellow);
    const WidgetRuntimeFrame frame = overlay_runtime_frame_step(field.sources(), field.scenes(), nullptr, cache);
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->class_gap_callout);
    const std::scoped_lock lock(field.class_neighbours().lock);
    EXPECT_TRUE(field.class_neighbours().published);
}

TEST(ClassGapGate, TheStrictFormGuardsCallOutsTheLenientOneTheTracker) {
    FieldReplay field(core::SimulatorKind::iracing);
    OverlayRuntimeCache cache;
    run(field, cache, 4, [](const CommittedFrame&) {});
    const live::LiveStatusDto& status = *field.status();
    const WidgetRuntimeFrame frame = overlay_runtime_frame_step(field.sources(), field.scenes(), nullptr, cache);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(class_gap_gate(status, *frame->frame, true));
    EXPECT_TRUE(class_gap_gate(status, *frame->frame, false));
    // A warm-up closes only the lenient form.
    live::LiveStatusDto warmup = status;
    warmup.session->kind.tag = live::SessionKindTag::warmup;
    EXPECT_TRUE(class_gap_gate(warmup, *frame->frame, true));
    EXPECT_FALSE(class_gap_gate(warmup, *frame->frame, false));
    // Another simulator's status closes both.
    live::LiveStatusDto other = status;
    other.session->sim = live::SimulatorKind::lmu;
    EXPECT_FALSE(class_gap_gate(other, *frame->frame, true));
    EXPECT_FALSE(class_gap_gate(other, *frame->frame, false));
}

}  // namespace
}  // namespace zv::readout
