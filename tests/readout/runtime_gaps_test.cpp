// The check a class-gap call-out makes of its window of samples, on windows
// built by hand around a threshold of two seconds.

#include "readout/frame/runtime_gaps.hpp"

#include <chrono>
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "scoring_rows_support.hpp"

namespace zv::readout {
namespace {

// Crossings in these windows fall near 108 to 110 s, well after this start, so only a case that
// moves a crossing below 100 can break the bound.
constexpr double kStart = 100.0;
constexpr double kThreshold = 2.0;

// The times are built to agree with the gap: `sample(1.9, 110.1)` is observed at 110.11, the
// chasing car crosses at 110.05 and the leading one at 108.15, which is 1.9 s apart. A case that
// edits `gap` alone breaks that agreement.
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
    // The anchor's gap equals the threshold exactly, so the accepted windows below also show that
    // equality is enough for an anchor; 1.99 is not.
    w.anchor = sample(kThreshold, 110.0);
    // Gaps fall by 0.01 a sample (1.90, 1.89, 1.88, 1.87) and the first sample sits one step after
    // the anchor. The samples therefore span `step * (count - 1)`, which is 0.3 s for four at the
    // default step.
    for (std::uint8_t i = 0; i < count; ++i) w.samples[i] = sample(1.9 - 0.01 * i, 110.0 + step * (i + 1));
    w.count = count;
    w.start_time = kStart;
    w.threshold = kThreshold;
    return w;
}

TEST(ClassGapWindowCheck, ASustainedFallBelowTheThresholdAfterAnAnchorAboveIt) {
    // Both accepted windows end at 110.4, four steps of 0.1 or eight of 0.05, so a current sample
    // at 110.5 is newer than either.
    const ClassGapSample current = sample(1.8, 110.5);
    EXPECT_TRUE(check_class_gap_reading(window_of(4), current, kStart, kThreshold)) << "four samples over 0.3 s";
    EXPECT_TRUE(check_class_gap_reading(window_of(8, 0.05), current, kStart, kThreshold));
    EXPECT_FALSE(check_class_gap_reading(window_of(3), current, kStart, kThreshold)) << "three samples over 0.2 s";
    EXPECT_FALSE(check_class_gap_reading(window_of(2, 0.15), current, kStart, kThreshold)) << "two samples";

    // Each case spoils one thing in a window of four that is accepted as built, so a refusal can
    // be put down to that change. The function gets references and edits the window or the current
    // sample in place.
    struct Case {
        const char* what;
        std::function<void(ClassGapWindow&, ClassGapSample&)> change;
    };
    // The sample times are 110.1, 110.2, 110.3 and 110.4. Moving the last to 110.5 leaves a 0.2 s
    // hole, swapping the middle two makes time run backwards, and resetting one leaves `count` at
    // four with an empty slot. A current sample at 110.3 is older than the last one held.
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
    for (const Case& c : cases) {
        // Window and sample are copied afresh for every case, so no edit carries over to the next.
        ClassGapWindow w = window_of(4);
        ClassGapSample now = current;
        c.change(w, now);
        // For the window built for 3.0 the caller still asks about 2.0, so the two disagree.
        // Otherwise the window's own threshold is passed, which in the last case hands the check
        // NaN on both sides.
        EXPECT_FALSE(check_class_gap_reading(w, now, kStart, w.threshold == 3.0 ? kThreshold : w.threshold)) << c.what;
    }
}

// ---- publication -------------------------------------------------------------------

using std::chrono::milliseconds;

// Only the first reading is filled, so the second stays empty in whatever is published. The
// sample's age is `session_time - sample_time`, and the view adds 20 ms of its own.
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

// The steps share one slot and depend on their order: each publication is judged against the hold
// and the stamps left by the one before.
TEST(ClassNeighbourPublication, SamplesShownAgainCarryTheirHold) {
    ClassNeighbourSlot slot;
    const core::MonotonicTime t0{};
    publish_class_neighbour_view(slot, view_at(50.0, 49.95), t0);
    ASSERT_TRUE(slot.published);
    EXPECT_EQ(slot.view->readings[0]->offset_ms, 70U) << "the view's 20 ms and the sample's 50 ms age";
    EXPECT_FALSE(slot.view->readings[1]);

    // The sample time is still 49.95, so the 30 ms since the first publication is added to the 70
    // ms already shown. Without that, a repeated sample would look young for ever.
    publish_class_neighbour_view(slot, view_at(50.0, 49.95), t0 + milliseconds(30));
    EXPECT_EQ(slot.view->readings[0]->offset_ms, 100U) << "the same sample, 30 ms later";

    publish_class_neighbour_view(slot, view_at(50.1, 50.1), t0 + milliseconds(100));
    EXPECT_EQ(slot.view->readings[0]->offset_ms, 20U) << "a new sample starts afresh";

    // The sample time 50.05 is behind the 50.1 already held for car 4. The view itself is taken,
    // but its reading is replaced by a stale one.
    publish_class_neighbour_view(slot, view_at(50.2, 50.05), t0 + milliseconds(200));
    EXPECT_EQ(slot.view->readings[0]->kind, ClassReadingKind::none);
    EXPECT_EQ(slot.view->readings[0]->reason, kClassReadingStale) << "older than the sample already shown";
    EXPECT_EQ(slot.holds[4]->sample_time, 50.1) << "the hold keeps the newer sample";

    // The times are the same as in the refused view; only the third stamp differs, 8 instead of 7,
    // and that is enough for the reading to be accepted.
    ClassNeighbourView other_attachment = view_at(50.2, 50.05);
    other_attachment.stamps.words[2] = 8;
    publish_class_neighbour_view(slot, other_attachment, t0 + milliseconds(210));
    EXPECT_EQ(slot.view->readings[0]->kind, ClassReadingKind::seconds) << "holds of another attachment do not apply";

    // `view_at` stamps 7 again, which is now behind the 8 in the slot, so even a later session
    // time does not replace the view.
    publish_class_neighbour_view(slot, view_at(60.0, 60.0), t0 + milliseconds(220));
    EXPECT_EQ(slot.view->session_time, 50.2) << "a view of an earlier attachment is ignored";

    publish_class_neighbour_view(slot, view_at(60.0, 60.0, 64), t0 + milliseconds(230));
    EXPECT_EQ(slot.view->session_time, 50.2);
    // Assigning a new view puts the stamp back to 7, so it has to be raised to 8 again or the view
    // would be ignored like the one before. Car 64 then gets as far as the range check.
    other_attachment = view_at(60.0, 60.0, 64);
    other_attachment.stamps.words[2] = 8;
    publish_class_neighbour_view(slot, other_attachment, t0 + milliseconds(240));
    EXPECT_EQ(slot.view->readings[0]->reason, kClassReadingOutOfRange);

    // The old view stays in the slot after this, so a reader has to look at `published` and not
    // just at whether `view` holds something.
    publish_class_neighbour_view(slot, std::nullopt, t0 + milliseconds(250));
    EXPECT_FALSE(slot.published);
    EXPECT_TRUE(slot.view) << "only the flag is cleared";
}

// ---- a published reading against the frame ----------------------------------------

constexpr double kTrack = 4000.0;

struct Frame {
    std::optional<TimingRoster> roster = TimingRoster{testing::keyed_entry(1, 201, 7, 2), testing::keyed_entry(4, 204, 7, 2)};
    ScoringSnapshot snapshot;
    ClassNeighbourView view;

    // The player at 3.125 laps; the neighbour's progress as given.
    explicit Frame(double neighbour_progress) {
        ScoringRow player = testing::row_on_track(1, 3, 500.0);
        player.is_player = true;
        // Progress is split into completed laps and metres: 3.25 becomes 3 laps and 1000 m, and
        // 4.145 becomes 4 laps and 580 m.
        const double whole = std::floor(neighbour_progress);
        snapshot = testing::snapshot_at(50.0, {player, testing::row_on_track(4, static_cast<std::uint32_t>(whole),
                                                                              (neighbour_progress - whole) * kTrack)},
                                        kTrack);
        view.player_car = 1;
        view.class_id = 2;
        view.track_length = kTrack;
        view.session_time = 50.0;
        view.hold_limit_ms = 200;
        view.state = kClassGapStateReady;
        view.non_empty = true;
    }
    // The progress figures and the driver key are taken from this frame's own snapshot and roster,
    // so an unedited reading matches the frame. Car 4 must be in the roster, because the key
    // lookup is dereferenced unchecked.
    ClassNeighbourReading reading(ClassReadingKind kind, double age, std::uint32_t laps = 0) const {
        ClassNeighbourReading r;
        r.kind = kind;
        r.laps = laps;
        r.gap_s = 2.5;
        r.neighbour_car = 4;
        r.neighbour_key = *opponent_slot_key(roster, 4);
        r.player_progress = 3.125;
        const ScoringRow& n = snapshot.rows[1];
        r.neighbour_progress = n.completed_laps + n.lap_distance_m / kTrack;
        r.sample_time = 50.0 - age;
        r.direction = 1;
        return r;
    }
    ClassGapReading read(const std::optional<ClassNeighbourReading>& r) const {
        return class_neighbour_reading(view, r, snapshot, roster, nullptr, 0);
    }
};

TEST(ClassNeighbourRecheck, AcceptedOnlyWhileTheFrameStillShowsIt) {
    const ClassGapReading stale{.reason = kClassReadingStale};
    const Frame near(3.25);
    // An age of 199 ms passes and 200 ms does not, so the hold limit of 200 ms is itself already
    // too old.
    EXPECT_EQ(near.read(near.reading(ClassReadingKind::seconds, 0.199)),
              (ClassGapReading{ClassGapKind::seconds, 0, 2.5, 0, 199, 200}));
    EXPECT_EQ(near.read(near.reading(ClassReadingKind::seconds, 0.2)), stale) << "a sample 200 ms old";

    const Frame lap_and_a_bit(3.125 + 1.02);
    EXPECT_EQ(lap_and_a_bit.read(lap_and_a_bit.reading(ClassReadingKind::seconds, 0.0)), stale)
        << "seconds for a car more than a lap ahead";
    // 1.98 laps ahead is still one whole lap, matching the reading's `laps` of 1; at 2.01 the
    // whole count is 2 and the reading no longer fits the frame.
    const Frame almost_two(3.125 + 1.98);
    EXPECT_EQ(almost_two.read(almost_two.reading(ClassReadingKind::laps, 0.0, 1)).kind, ClassGapKind::laps);
    const Frame two(3.125 + 2.01);
    EXPECT_EQ(two.read(two.reading(ClassReadingKind::laps, 0.0, 1)), stale);

    ClassNeighbourReading other_driver = near.reading(ClassReadingKind::seconds, 0.0);
    other_driver.neighbour_key[0] ^= 1;
    EXPECT_EQ(near.read(other_driver), stale) << "the neighbour's driver changed";
    Frame pitting(3.25);
    pitting.snapshot.rows[1].on_pit_road = true;
    EXPECT_EQ(pitting.read(pitting.reading(ClassReadingKind::seconds, 0.0)), stale);
    Frame late(3.25);
    // The view's 150 ms and the sample's 50 ms add up to the 200 ms limit, though each alone is
    // below it.
    late.view.offset_ms = 150;
    EXPECT_EQ(late.read(late.reading(ClassReadingKind::seconds, 0.05)), stale) << "held past the limit";

    EXPECT_EQ(near.read(std::nullopt), ClassGapReading{.reason = kClassReadingMissing});
    // A reading with no kind keeps its own reason, and a view that is not ready gives its state as
    // the reason, here 2, before the otherwise good reading counts.
    EXPECT_EQ(near.read(ClassNeighbourReading{.reason = 7}), ClassGapReading{.reason = 7});
    Frame not_ready(3.25);
    not_ready.view.state = 2;
    EXPECT_EQ(not_ready.read(not_ready.reading(ClassReadingKind::seconds, 0.0)), ClassGapReading{.reason = 2});
}

}  // namespace
}  // namespace zv::readout
