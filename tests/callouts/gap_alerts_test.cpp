/*
 * Drives the gap call-outs through a simulated race and checks what is raised, when it may be
 * raised again and when it stops being true. GapRun turns gaps into class views and passes them to
 * run_gap_alerts tick by tick, with the trackers and the pending alert carried in one
 * GapAlertState. Raising and delivery are separate steps: a test must report delivery itself
 * before rules about spoken call-outs, such as cooldown and minimum change, come into play. The
 * last tests skip the ticks and apply the checks on single alerts to hand-made views.
 */
#include "callouts/gap_alerts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zv::callouts {
namespace {

constexpr std::uint8_t kUpdate = kind_byte(CalloutKind::GAP_UPDATE);
constexpr std::uint8_t kThreshold = kind_byte(CalloutKind::GAP_THRESHOLD);
constexpr std::uint8_t kTrend = kind_byte(CalloutKind::GAP_TREND);

// A race on track with the gap call-outs on, fed one class gap view a tick.
// Samples come every `step` seconds; each crosses the next timing line, and
// its crossings agree with its gap.
struct GapRun {
    GapAlertState state;
    CalloutSettings settings;
    TriggerContext context;
    // `now` counts milliseconds for deadlines and cooldowns, `t` session seconds for the
    // crossings. tick moves both, but a test may move `now` alone to let a call-out lapse or a
    // cooldown run out without leaving a hole in the readings.
    std::uint64_t now = 100'000;
    double t = 10.0;
    std::uint64_t k = 0;
    double laps_remaining = 20.0;
    std::vector<CalloutCandidate> out;

    GapRun() {
        settings.base_profile.toggles.gaps = true;
        settings.gap_alerts = {.threshold_ms = 1000, .cooldown_seconds = 0, .min_change_ms = 0};
        context.identity = {7, 3, 0};
        context.session_type = 2;
        context.track_location = 0;
        context.class_race.driver_flags = RaceFlagReading{};
        // This lap number stays at 1 unless a test changes it, even when the readings pass into
        // lap 2, so no lap-interval update mixes with the threshold and trend tests.
        context.class_race.lap_number = 1;
    }

    ClassGapReading reading(GapSide side, double gap) const {
        ClassGapReading r;
        r.side = side;
        r.gap_s = gap;
        r.bin = static_cast<std::uint16_t>(k % kGapLines);
        r.lap_number = static_cast<std::uint32_t>(1 + k / kGapLines);
        r.trail_time_s = t - 0.001;
        r.lead_time_s = r.trail_time_s - gap;
        r.sample_time_s = t;
        r.current_time_s = t;
        r.neighbour = side == GapSide::ahead ? 11 : 12;
        r.view_counters = {1, 2};
        return r;
    }

    ClassGapView view(std::optional<double> ahead, std::optional<double> behind) const {
        ClassGapView v;
        // These must equal the generation and counter in context.identity, or the view counts as
        // another session's and nothing is raised.
        v.session_generation = 7;
        v.session_counter = 3;
        v.session_key = 99;
        if (ahead) v.ahead = reading(GapSide::ahead, *ahead);
        if (behind) v.behind = reading(GapSide::behind, *behind);
        v.laps_remaining = laps_remaining;
        return v;
    }

    // One tick; what it raised.
    std::vector<CalloutCandidate> tick(std::optional<double> ahead, std::optional<double> behind = std::nullopt,
                                       double step = 0.06) {
        context.class_race.class_gaps = view(ahead, behind);
        std::vector<CalloutCandidate> raised;
        run_gap_alerts(state, now, context, settings, raised);
        out.insert(out.end(), raised.begin(), raised.end());
        // The clocks move after the evaluation, so `step` is the distance to the next reading, and
        // `now` already lies one step past the raise when a test goes on.
        t += step;
        ++k;
        now += static_cast<std::uint64_t>(step * 1000.0 + 0.5);
        return raised;
    }

    void hold(double seconds, std::optional<double> ahead, std::optional<double> behind = std::nullopt) {
        // At the default step of 0.06 s a hold of 3.0 s is about 50 ticks with the same gaps
        // throughout; an argument such as gap() is worked out once, before the loop.
        const double until = t + seconds;
        while (t < until) tick(ahead, behind);
    }

    std::vector<std::uint8_t> kinds() const {
        std::vector<std::uint8_t> kinds;
        for (const CalloutCandidate& c : out) kinds.push_back(c.kind);
        return kinds;
    }

    void deliver_last() {
        ASSERT_FALSE(out.empty());
        note_gap_alert_delivered(state, std::get<ClassGaps>(out.back().payload), now);
    }
};

// 1.4 s for long enough to be seen outside, then under a second.
void close_in(GapRun& run) {
    run.hold(3.0, 1.4);
    run.hold(1.0, 0.9);
}

TEST(GapAlerts, AClosingNeighbourCrossesTheAlertDistanceOnce) {
    GapRun run;
    close_in(run);
    ASSERT_EQ(run.kinds(), std::vector<std::uint8_t>{kThreshold});
    const CalloutCandidate& c = run.out.front();
    EXPECT_EQ(c.urgency, 3);
    const auto& gaps = std::get<ClassGaps>(c.payload);
    EXPECT_EQ(c.key, "GAP_THRESHOLD-g7c3-observed" + std::to_string(gaps.alert_id));
    ASSERT_TRUE(gaps.alert && gaps.alert->threshold);
    EXPECT_EQ(gaps.alert->watched, kWatchAhead);
    EXPECT_FALSE(gaps.alert->snapshot.behind);
    EXPECT_DOUBLE_EQ(gaps.alert->threshold->alert_distance_s, 1.0);
    EXPECT_TRUE(gap_candidate_current(run.state, gaps));
    // The alert is due for less than 8 s after the raise: 7'999 ms is in time, 8'000 ms is too
    // late. An id other than the pending one is not due even at the moment of the raise.
    EXPECT_TRUE(callout_due(run.state, gaps.alert_id, run.state.pending->raised_ms + 7'999));
    EXPECT_FALSE(callout_due(run.state, gaps.alert_id, run.state.pending->raised_ms + 8'000));
    EXPECT_FALSE(callout_due(run.state, gaps.alert_id + 1, run.state.pending->raised_ms));

    // Delivered; hovering between 0.9 and 1.4 s raises nothing more.
    run.deliver_last();
    EXPECT_FALSE(gap_candidate_current(run.state, gaps));
    for (int i = 0; i < 4; ++i) {
        run.hold(1.0, 1.4);
        run.hold(1.0, 0.9);
    }
    EXPECT_EQ(run.out.size(), 1u);

    // Only after more than 1.5 s for a quarter second can it alert again.
    run.hold(1.0, 1.6);
    run.hold(1.0, 0.9);
    EXPECT_EQ(run.kinds(), (std::vector<std::uint8_t>{kThreshold, kThreshold}));
}

TEST(GapAlerts, NothingIsRaisedWhereGapsAreNotSpoken) {
    // Each entry spoils a run that would otherwise raise the threshold call-out, as the test above
    // shows, so an empty result can be put down to that entry.
    const std::vector<std::pair<const char*, std::function<void(GapRun&)>>> cases{
        {"practice", [](GapRun& r) { r.context.session_type = 0; }},
        {"qualifying", [](GapRun& r) { r.context.session_type = 1; }},
        {"pit lane", [](GapRun& r) { r.context.track_location = 1; }},
        {"yellow", [](GapRun& r) { r.context.class_race.driver_flags->yellow = true; }},
        {"red", [](GapRun& r) { r.context.class_race.driver_flags->red = true; }},
        {"caution", [](GapRun& r) { r.context.class_race.driver_flags->caution = true; }},
        {"checkered", [](GapRun& r) { r.context.class_race.driver_flags->checkered = true; }},
        {"no driver flags", [](GapRun& r) { r.context.class_race.driver_flags.reset(); }},
        {"another session", [](GapRun& r) { r.context.identity.counter = 4; }},
        {"gaps toggled off", [](GapRun& r) { r.settings.base_profile.toggles.gaps = false; }},
        {"quiet", [](GapRun& r) { r.settings.base_profile.verbosity = CalloutVerbosity::Quiet; }},
        {"no output", [](GapRun& r) { r.settings.voice = r.settings.card = false; }},
        {"threshold muted", [](GapRun& r) { r.settings.mute_mask = std::uint64_t{1} << *mute_bit(kThreshold); }},
    };
    for (const auto& [name, setup] : cases) {
        GapRun run;
        setup(run);
        close_in(run);
        EXPECT_TRUE(run.out.empty()) << name;
    }
}

TEST(GapAlerts, ACrossingNeedsThreeSpacedReadingsUnderTheDistance) {
    GapRun run;
    run.hold(3.0, 1.4);
    // Two readings under it, then back out: the capture never confirms.
    run.tick(0.9);
    run.tick(0.9);
    run.hold(1.0, 1.4);
    EXPECT_TRUE(run.out.empty());
}

TEST(GapAlerts, GapsOfAMinuteOrMoreDoNotCount) {
    GapRun run;
    run.tick(60.0);
    EXPECT_FALSE(run.state.trackers[0].reading);
    run.tick(59.99);
    EXPECT_TRUE(run.state.trackers[0].reading);
}

TEST(GapAlerts, AHoleInTheReadingsReseatsTheTracker) {
    GapRun run;
    run.hold(3.0, 1.4);
    const double reference = *run.state.trackers[0].reference_time;
    EXPECT_TRUE(run.state.trackers[0].outside_confirmed);
    // The 0.25 s step takes effect after this tick, so the hole lies before the next one. That
    // reading restarts the reference time and throws away the confirmed outside, the smoothing and
    // the last line, so readings from before the hole cannot back up a new crossing.
    run.tick(1.4, std::nullopt, 0.25);
    run.tick(1.4);
    const GapSideTracker& t = run.state.trackers[0];
    EXPECT_GT(*t.reference_time, reference);
    EXPECT_FALSE(t.outside_confirmed);
    EXPECT_EQ(t.smoothing.count, 0u);
    EXPECT_FALSE(t.bins.last);
}

TEST(GapAlerts, OnEqualPrioritiesBehindBeatsAhead) {
    GapRun run;
    run.hold(3.0, 1.4, 1.4);
    run.hold(1.0, 0.9, 0.9);
    ASSERT_EQ(run.kinds(), std::vector<std::uint8_t>{kThreshold});
    EXPECT_EQ(std::get<ClassGaps>(run.out.front().payload).alert->watched, kWatchBehind);
}

TEST(GapAlerts, TheMinimumChangeRuleWaitsForTheGapToMoveSinceTheLastCallout) {
    GapRun run;
    run.settings.gap_alerts.min_change_ms = 1000;
    close_in(run);
    ASSERT_EQ(run.out.size(), 1u);  // nothing spoken yet: no rule
    run.deliver_last();
    // Out past 1.5 s and back in again: the gap moved by 0.7 s only.
    run.hold(1.0, 1.6);
    run.hold(1.0, 0.9);
    EXPECT_EQ(run.out.size(), 1u);
    // Back at 0.9 s the gap is about where it was when last spoken, so the distance covered in
    // between is what counts: out to 2.3 s makes 1.4 s, over the 1.0 s minimum.
    run.hold(1.0, 2.3);
    run.hold(1.0, 0.9);
    EXPECT_EQ(run.out.size(), 2u);
}

// A neighbour ahead catching 0.3 s a lap from 2.3 s, sampled every 0.15 s
// over laps of 400 timing lines.
TEST(GapAlerts, ASteadilyClosingGapIsCalledWithTheLapsToCatch) {
    GapRun run;
    // Ten laps are left, more than the roughly 6.6 needed to close the gap, so the call is
    // allowed. The gap stays near 2 s, which keeps threshold call-outs out of this test.
    run.laps_remaining = 10.0;
    const auto gap = [&] { return 2.3 - 0.3 * static_cast<double>(run.k) / kGapLines; };
    while (run.out.empty() && run.k < 3 * kGapLines) run.tick(gap(), std::nullopt, 0.15);
    ASSERT_EQ(run.kinds(), std::vector<std::uint8_t>{kTrend});
    const GapAlertEvent& alert = *std::get<ClassGaps>(run.out.front().payload).alert;
    ASSERT_TRUE(alert.trend);
    EXPECT_EQ(alert.trend->kind, GapTrendKind::closing);
    EXPECT_NEAR(alert.trend->rate_s_per_lap, -0.3, 1e-6);
    // The call comes at k = 418, where the gap is 2.3 - 0.3 * 418 / 400 = 1.9865 s; at 0.3 s a lap
    // that is 6.62 laps.
    EXPECT_NEAR(alert.trend->laps_to_catch, 1.99 / 0.3, 0.05);
    EXPECT_EQ(run.k, kGapLines + 19);  // the third line crossed on both laps
    // The next closing call needs half the laps.
    ASSERT_TRUE(run.state.trackers[0].closing_raised);
    EXPECT_NEAR(run.state.trackers[0].closing_raised->laps, alert.trend->laps_to_catch / 2, 1e-9);
    run.deliver_last();
    ASSERT_TRUE(run.state.trackers[0].closing_spoken);
    EXPECT_NEAR(run.state.trackers[0].closing_spoken->laps, alert.trend->laps_to_catch / 2, 1e-9);
    // A hundred more ticks bring the gap to about 1.91 s, still 6.4 laps away and well above the
    // 3.3 laps that would allow another call.
    for (int i = 0; i < 100; ++i) run.tick(gap(), std::nullopt, 0.15);
    EXPECT_EQ(run.out.size(), 1u);
}

// A tracker that has binned two laps, raised and spoken a trend and holds a
// capture is, once cleared, one just made; so is one cleared twice.
TEST(GapAlerts, AClearedTrackerIsOneJustMade) {
    GapRun run;
    run.laps_remaining = 10.0;
    const auto gap = [&] { return 2.3 - 0.3 * static_cast<double>(run.k) / kGapLines; };
    while (run.out.empty() && run.k < 3 * kGapLines) run.tick(gap(), 1.4, 0.15);
    run.deliver_last();
    run.hold(3.0, gap(), 1.4);
    // A short dip under the distance, about four readings, so that the tracker behind is still
    // holding a capture when it is cleared.
    run.hold(0.2, gap(), 0.9);
    GapSideTracker& ahead = run.state.trackers[0];
    GapSideTracker& behind = run.state.trackers[1];
    // These checks make sure the trackers really hold something; with empty ones the comparison to
    // a fresh GapSideTracker would pass without proving anything.
    ASSERT_TRUE(ahead.bins.previous && ahead.bins.current.any_filled && ahead.closing_spoken && ahead.min_max);
    ASSERT_TRUE(behind.capture);
    for (GapSideTracker* t : {&ahead, &behind}) {
        clear_gap_tracker(*t);
        EXPECT_TRUE(*t == GapSideTracker{});
        clear_gap_tracker(*t);
        EXPECT_TRUE(*t == GapSideTracker{});
    }
}

TEST(GapAlerts, NoClosingCallWhenTheRaceEndsFirst) {
    GapRun run;
    // The catch is 6.6 laps away when a trend first exists and still 6.4 at k = 499, so with 6
    // laps left it falls after the finish throughout.
    run.laps_remaining = 6.0;
    const auto gap = [&] { return 2.3 - 0.3 * static_cast<double>(run.k) / kGapLines; };
    while (run.k < kGapLines + 100) run.tick(gap(), std::nullopt, 0.15);
    EXPECT_TRUE(run.out.empty());
}

TEST(GapAlerts, AGrowingGapIsCalledOnceUntilItSettles) {
    GapRun run;
    // Starting at 1.5 s and growing by 0.6 s a lap, the gap never nears the 1.0 s distance, so a
    // threshold call-out cannot take the place of the trend.
    const auto gap = [&] { return 1.5 + 0.6 * static_cast<double>(run.k) / kGapLines; };
    while (run.out.empty() && run.k < 3 * kGapLines) run.tick(gap(), std::nullopt, 0.15);
    ASSERT_EQ(run.kinds(), std::vector<std::uint8_t>{kTrend});
    EXPECT_EQ(std::get<ClassGaps>(run.out.front().payload).alert->trend->kind, GapTrendKind::growing);
    EXPECT_TRUE(run.state.trackers[0].growing_raised);
    run.deliver_last();
    EXPECT_TRUE(run.state.trackers[0].growing_spoken);
    EXPECT_TRUE(run.state.trackers[0].min_max);
    for (int i = 0; i < 100; ++i) run.tick(gap(), std::nullopt, 0.15);
    EXPECT_EQ(run.out.size(), 1u);
}

TEST(GapAlerts, UpdatesComeEveryThirdLapAfterArming) {
    // Intervals 0 and 1 share an expected list, so zero means an update every lap and not none at
    // all. With interval 3, arming on lap 1 gives laps 4 and 7.
    for (const std::uint32_t interval : {3u, 0u, 1u}) {
        GapRun run;
        run.settings.gap_update_interval_laps = interval;
        std::vector<std::uint32_t> laps_with_update;
        for (std::uint32_t lap = 1; lap <= 7; ++lap) {
            run.context.class_race.lap_number = lap;
            if (!run.tick(3.0).empty()) laps_with_update.push_back(lap);
            run.now += 9'000;  // each update lapses unspoken
        }
        const std::vector<std::uint32_t> expected =
            interval == 3 ? std::vector<std::uint32_t>{4, 7} : std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7};
        EXPECT_EQ(laps_with_update, expected) << interval;
    }
    GapRun run;
    run.context.class_race.lap_number = 1;
    run.tick(3.0, 4.0);
    for (std::uint32_t lap = 2; lap <= 4; ++lap) {
        run.context.class_race.lap_number = lap;
        run.tick(3.0, 4.0);
    }
    ASSERT_EQ(run.kinds(), std::vector<std::uint8_t>{kUpdate});
    const GapAlertEvent& update = *std::get<ClassGaps>(run.out.front().payload).alert;
    EXPECT_EQ(update.watched, kWatchAhead | kWatchBehind);
    EXPECT_TRUE(update.snapshot.ahead && update.snapshot.behind);
}

TEST(GapAlerts, NoGapCalloutWithinTheCooldownOfADeliveredOne) {
    GapRun run;
    run.settings.gap_alerts.cooldown_seconds = 20;
    run.settings.gap_update_interval_laps = 1;
    run.context.class_race.lap_number = 1;
    run.tick(3.0);
    run.context.class_race.lap_number = 2;
    run.tick(3.0);
    ASSERT_EQ(run.out.size(), 1u);
    run.deliver_last();
    const std::uint64_t spoken = run.now;
    // Each pass takes 2'060 ms, counting the 60 ms of tick, so the last tick of the loop falls
    // 18.54 s after delivery, inside the cooldown, and the loop leaves `now` at 20.6 s.
    for (std::uint32_t lap = 3; run.now < spoken + 19'000; ++lap) {
        run.context.class_race.lap_number = lap;
        run.tick(3.0);
        run.now += 2'000;
    }
    EXPECT_EQ(run.out.size(), 1u);
    // Sets the clock back from 20.6 s to exactly 20 s, which is still later than the last tick, to
    // show that a call-out is allowed as soon as the full cooldown has passed.
    run.now = spoken + 20'000;
    run.context.class_race.lap_number = *run.context.class_race.lap_number + 1;
    run.tick(3.0);
    EXPECT_EQ(run.out.size(), 2u);
}

TEST(GapAlerts, TheHeldAlertLapsesWithItsClaim) {
    GapRun run;
    close_in(run);
    ASSERT_EQ(run.out.size(), 1u);
    // A copy, because later ticks may append to run.out and move its elements.
    const auto gaps = std::get<ClassGaps>(run.out.front().payload);
    // Out beyond the distance again: the threshold no longer holds.
    run.tick(1.2);
    EXPECT_FALSE(gap_candidate_current(run.state, gaps));
    EXPECT_FALSE(current_gap_alert(run.state, gaps.alert_id));

    GapRun other;
    close_in(other);
    const auto held = std::get<ClassGaps>(other.out.front().payload);
    other.tick(0.95);
    ASSERT_TRUE(current_gap_alert(other.state, held.alert_id));
    // The refreshed alert carries the gap of now.
    EXPECT_DOUBLE_EQ(current_gap_alert(other.state, held.alert_id)->alert->snapshot.ahead->gap_s, 0.95);
    // A new session drops it; so do settings changes.
    other.context.identity.generation = 8;
    other.tick(0.95);
    EXPECT_FALSE(gap_candidate_current(other.state, held));
    clear_gap_alert_state(other.state);
    EXPECT_FALSE(other.state.trackers[0].reading);
}

// A view at session time 301 s whose neighbour ahead is `gap` away, with
// crossings since 100 s.
ClassGapView alert_view(double gap, std::optional<double> behind = std::nullopt) {
    const auto side = [](GapSide s, double g) {
        ClassGapReading r;
        r.side = s;
        r.gap_s = g;
        r.bin = 7;
        r.sample_time_s = r.current_time_s = 301.0;
        r.trail_time_s = 300.9;
        r.lead_time_s = r.trail_time_s - g;
        r.neighbour = s == GapSide::ahead ? 11 : 12;
        r.view_counters = {1, 2};
        return r;
    };
    ClassGapView v;
    v.ahead = side(GapSide::ahead, gap);
    if (behind) v.behind = side(GapSide::behind, *behind);
    v.laps_remaining = 10.0;
    v.deadline_ms = v.expiry_ms = 5'000;
    return v;
}

// A trend alert on the neighbour ahead from three lines whose gap changed
// by `change` a lap.
GapTrendAlert trend_alert(double change, double gap_now) {
    auto state = std::make_shared<GapTrendState>();
    state->key = {11, GapSide::ahead, {1, 2}};
    state->base_time = 100.0;
    for (std::size_t i = 0; i < 3; ++i) {
        const double stamp = 300.0 + 0.3 * static_cast<double>(i);
        // The earlier gap is 1.0 s and the later one 1.0 + change. The earlier crossings start at
        // 209 s, after the base time of 100 s, so they count.
        state->readings[i] = {i, stamp - 91.0, stamp - 90.0, 4, i, stamp - 1.0 - change, stamp, 5};
    }
    GapTrendAlert a;
    a.trend = change;
    a.growing = change > 0.0;
    // Laps until the gap is gone: 2.0 s at -0.25 s a lap gives 8.0. A growing gap has no such
    // number, so the field stays as it was made.
    if (!a.growing) a.projection = gap_now / -change;
    a.time = 100.0;
    // The three lines have the same change, so the middle one can stand for the median.
    a.line = state->readings[1];
    a.view_counters = {1, 2};
    a.state = state;
    return a;
}

TEST(GapAlertChecks, WhatAnAlertStillHoldsOf) {
    const GapThresholdAlert threshold{1.0, GapSide::ahead, {1, 2}, 100.0};
    EXPECT_TRUE(gap_alert_holds(threshold, alert_view(0.99), 0));
    EXPECT_FALSE(gap_alert_holds(threshold, alert_view(1.0), 0));
    EXPECT_FALSE(gap_alert_holds(threshold, alert_view(0.9, 1.0), 0));  // every neighbour shown counts

    EXPECT_TRUE(gap_alert_holds(trend_alert(0.6, 2.0), alert_view(2.0), 0));
    // The crossings agree with this alert too, so it fails on size alone: growing by 0.49 s a lap
    // is too little, by 0.6 s enough.
    EXPECT_FALSE(gap_alert_holds(trend_alert(0.49, 2.0), alert_view(2.0), 0));
    GapTrendAlert moved = trend_alert(0.6, 2.0);
    moved.trend = 0.61;  // no longer what the crossings give
    EXPECT_FALSE(gap_alert_holds(moved, alert_view(2.0), 0));

    EXPECT_TRUE(gap_alert_holds(trend_alert(-0.25, 2.0), alert_view(2.0), 0));    // 8.0 laps
    // Refused although the view still has 10 laps left, so the limit is tighter than the end of
    // the race.
    EXPECT_FALSE(gap_alert_holds(trend_alert(-0.25, 2.05), alert_view(2.05), 0));  // 8.2 laps
    EXPECT_FALSE(gap_alert_holds(trend_alert(-0.25, 2.0), alert_view(1.9), 0));   // projected from another gap

    EXPECT_TRUE(gap_alert_holds(GapViewOnlyAlert{}, alert_view(2.0), 4'999));
    EXPECT_FALSE(gap_alert_holds(GapViewOnlyAlert{}, alert_view(2.0), 5'000));
}

TEST(GapAlertChecks, SameAlertsAndLabels) {
    GapTrendAlert a = trend_alert(-0.25, 2.0);
    GapTrendAlert b = a;
    b.trend = -0.3;  // the value is not compared
    EXPECT_TRUE(same_gap_alert(a, b));
    // nextafter gives the smallest possible step up from 100.0, so the times are compared exactly,
    // with no tolerance.
    b.time = std::nextafter(a.time, 200.0);
    EXPECT_FALSE(same_gap_alert(a, b));
    EXPECT_FALSE(same_gap_alert(a, GapViewOnlyAlert{}));
    EXPECT_TRUE(same_gap_alert(GapViewOnlyAlert{}, GapViewOnlyAlert{}));

    // Labels are in tenths: 1.31 and 1.34 both read 1.3 while 1.36 reads 1.4, so a tiny move
    // leaves them equal. Index 0 is the neighbour ahead and index 1 the one behind, empty when
    // there is none.
    EXPECT_EQ(gap_neighbour_labels(alert_view(1.31)), gap_neighbour_labels(alert_view(1.34)));
    EXPECT_NE(gap_neighbour_labels(alert_view(1.34)), gap_neighbour_labels(alert_view(1.36)));
    EXPECT_EQ(gap_neighbour_labels(alert_view(1.31))[0], "1.3");
    EXPECT_FALSE(gap_neighbour_labels(alert_view(1.31))[1]);
}

}  // namespace
}  // namespace zv::callouts
