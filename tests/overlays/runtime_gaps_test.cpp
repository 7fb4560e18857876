// The check a class-gap call-out makes of its window of samples, on windows
// built by hand around a threshold of two seconds.

#include "overlays/runtime_gaps.hpp"

#include <chrono>
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

namespace zv::overlays {
namespace {

// The samples are taken from 110 s on, so even the anchor's leading crossing, 109.95 - 2.0 =
// 107.95, lies well after this start.
constexpr double kStart = 100.0;
constexpr double kThreshold = 2.0;

// Builds a sample that agrees with itself: the leading crossing is placed `gap` seconds before the
// chasing one, so their difference gives back the gap, and the observation comes 10 ms after the
// sample. Each rejected case below breaks one of these relations or a field of the window.
ClassGapSample sample(double gap, double at) {
    ClassGapSample s;
    s.key = 11;
    s.gap = gap;
    s.sample_time = at;
    s.observation_time = at + 0.01;
    s.bin = 42;
    s.chasing_time = at - 0.05;
    s.leading_time = s.chasing_time - gap;
    s.player_identity = 3;
    s.neighbour_identity = 5;
    s.direction = 1;
    return s;
}

// An anchor at the threshold, then `count` samples below it `step` apart.
ClassGapWindow window_of(std::uint8_t count, double step = 0.1) {
    ClassGapWindow w;
    w.key = 11;
    w.anchor = sample(kThreshold, 110.0);
    // The gap shrinks by 0.01 s a sample and the first sample is one step after the anchor. With
    // four samples at the default step they read 1.90, 1.89, 1.88 and 1.87 at 110.1 to 110.4.
    for (std::uint8_t i = 0; i < count; ++i) w.samples[i] = sample(1.9 - 0.01 * i, 110.0 + step * (i + 1));
    w.count = count;
    w.start_time = kStart;
    w.threshold = kThreshold;
    return w;
}

TEST(ClassGapWindowCheck, ASustainedFallBelowTheThresholdAfterAnAnchorAboveIt) {
    const ClassGapSample current = sample(1.8, 110.5);
    EXPECT_TRUE(check_class_gap_reading(window_of(4), current, kStart, kThreshold)) << "four samples over 0.3 s";
    // Eight samples 0.05 s apart run from 110.05 to 110.40, so they span 0.35 s.
    EXPECT_TRUE(check_class_gap_reading(window_of(8, 0.05), current, kStart, kThreshold));
    EXPECT_FALSE(check_class_gap_reading(window_of(3), current, kStart, kThreshold)) << "three samples over 0.2 s";
    EXPECT_FALSE(check_class_gap_reading(window_of(2, 0.15), current, kStart, kThreshold)) << "two samples";

    // `change` may edit the window, the current sample or both. The window and sample it receives
    // would pass the check if left alone, which is what makes a rejection meaningful.
    struct Case {
        const char* what;
        std::function<void(ClassGapWindow&, ClassGapSample&)> change;
    };
    const Case cases[] = {
        {"anchor already below", [](ClassGapWindow& w, ClassGapSample&) { w.anchor = sample(1.99, 110.0); }},
        {"a 0.2 s step", [](ClassGapWindow& w, ClassGapSample&) { w.samples[3] = sample(1.8, 110.5); }},
        {"a sample back at the threshold", [](ClassGapWindow& w, ClassGapSample&) { w.samples[2]->gap = kThreshold; }},
        {"a gap that disagrees with its crossings",
         [](ClassGapWindow& w, ClassGapSample&) { w.samples[1]->gap += 0.002; }},
        {"a crossing before the run started",
         [](ClassGapWindow& w, ClassGapSample&) { w.anchor.leading_time = kStart - 1.0; }},
        {"a sample observed before it was taken",
         [](ClassGapWindow& w, ClassGapSample&) { w.samples[0]->observation_time = 109.0; }},
        {"a point past the last bin", [](ClassGapWindow& w, ClassGapSample&) { w.samples[0]->bin = 400; }},
        {"samples out of order",
         [](ClassGapWindow& w, ClassGapSample&) { std::swap(w.samples[1], w.samples[2]); }},
        {"a missing sample", [](ClassGapWindow& w, ClassGapSample&) { w.samples[2].reset(); }},
        {"another neighbour now", [](ClassGapWindow&, ClassGapSample& c) { c.neighbour_identity = 6; }},
        {"another key", [](ClassGapWindow&, ClassGapSample& c) { c.key = 12; }},
        {"the current gap back above", [](ClassGapWindow&, ClassGapSample& c) { c.gap = 2.1; }},
        {"the current sample older than the window", [](ClassGapWindow&, ClassGapSample& c) { c.sample_time = 110.3; }},
        {"a window for another threshold", [](ClassGapWindow& w, ClassGapSample&) { w.threshold = 3.0; }},
        {"no threshold",
         [](ClassGapWindow& w, ClassGapSample&) { w.threshold = std::nan(""); }},
    };
    // Window and current sample are built afresh for each case, so one case's change can't carry
    // over and reject the next.
    for (const Case& c : cases) {
        ClassGapWindow w = window_of(4);
        ClassGapSample now = current;
        c.change(w, now);
        // The window with a threshold of 3.0 is checked against 2.0, so the two disagree. Every
        // other window is checked against its own threshold, which hands the check NaN on both
        // sides in the last case.
        EXPECT_FALSE(check_class_gap_reading(w, now, kStart, w.threshold == 3.0 ? kThreshold : w.threshold)) << c.what;
    }
}

// ---- publication -------------------------------------------------------------------

using std::chrono::milliseconds;

// Only the slot for the car ahead is filled; `readings[1]` stays empty. The difference between
// `session_time` and `sample_time` is the age the sample already has when it is published.
ClassNeighbourView view_at(double session_time, double sample_time, std::uint32_t neighbour = 4) {
    ClassNeighbourView view;
    ClassNeighbourReading ahead;
    ahead.kind = ClassReadingKind::seconds;
    ahead.gap_s = 1.5;
    ahead.neighbour_car = neighbour;
    ahead.neighbour_key[0] = 9;
    ahead.sample_time = sample_time;
    ahead.direction = 1;
    view.readings[0] = ahead;
    view.player_car = 1;
    view.session_time = session_time;
    view.stamps = LiveStamps{{5, 6, 7}};
    view.offset_ms = 20;
    view.state = 6;
    view.non_empty = true;
    return view;
}

TEST(ClassNeighbourPublication, SamplesShownAgainCarryTheirHold) {
    ClassNeighbourSlot slot;
    // The tests pass their own publication times, counted from this zero point, so the holds don't
    // depend on the real clock.
    const core::MonotonicTime t0{};
    publish_class_neighbour_view(slot, view_at(50.0, 49.95), t0);
    ASSERT_TRUE(slot.published);
    EXPECT_EQ(slot.view->readings[0]->offset_ms, 70U) << "the view's 20 ms and the sample's 50 ms age";
    EXPECT_FALSE(slot.view->readings[1]);

    // Nothing but the publication time has moved, so the 30 ms since the first showing are added
    // to its 70 ms.
    publish_class_neighbour_view(slot, view_at(50.0, 49.95), t0 + milliseconds(30));
    EXPECT_EQ(slot.view->readings[0]->offset_ms, 100U) << "the same sample, 30 ms later";

    publish_class_neighbour_view(slot, view_at(50.1, 50.1), t0 + milliseconds(100));
    EXPECT_EQ(slot.view->readings[0]->offset_ms, 20U) << "a new sample starts afresh";

    publish_class_neighbour_view(slot, view_at(50.2, 50.05), t0 + milliseconds(200));
    EXPECT_EQ(slot.view->readings[0]->kind, ClassReadingKind::none);
    EXPECT_EQ(slot.view->readings[0]->reason, kClassReadingStale) << "older than the sample already shown";
    // Holds are indexed by the neighbour's car, here 4, the default of `view_at`.
    EXPECT_EQ(slot.holds[4]->sample_time, 50.1) << "the hold keeps the newer sample";

    ClassNeighbourView other_attachment = view_at(50.2, 50.05);
    // The third stamp word goes from 7 to 8. The same sample time of 50.05 that was refused as
    // stale above is now accepted.
    other_attachment.stamps.words[2] = 8;
    publish_class_neighbour_view(slot, other_attachment, t0 + milliseconds(210));
    EXPECT_EQ(slot.view->readings[0]->kind, ClassReadingKind::seconds) << "holds of another attachment do not apply";

    // `view_at` stamps 7 again while the slot already shows 8, so even a later session time
    // doesn't get this view in.
    publish_class_neighbour_view(slot, view_at(60.0, 60.0), t0 + milliseconds(220));
    EXPECT_EQ(slot.view->session_time, 50.2) << "a view of an earlier attachment is ignored";

    // Car 64 has no place among the holds, but with the old stamps the view is dropped whole, so
    // the reading's reason is first seen once the stamps match.
    publish_class_neighbour_view(slot, view_at(60.0, 60.0, 64), t0 + milliseconds(230));
    EXPECT_EQ(slot.view->session_time, 50.2);
    other_attachment = view_at(60.0, 60.0, 64);
    other_attachment.stamps.words[2] = 8;
    publish_class_neighbour_view(slot, other_attachment, t0 + milliseconds(240));
    EXPECT_EQ(slot.view->readings[0]->reason, kClassReadingOutOfRange);

    publish_class_neighbour_view(slot, std::nullopt, t0 + milliseconds(250));
    EXPECT_FALSE(slot.published);
    EXPECT_TRUE(slot.view) << "only the flag is cleared";
}

}  // namespace
}  // namespace zv::overlays
