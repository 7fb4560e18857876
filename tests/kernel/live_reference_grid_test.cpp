// The reference grid (cells, lookup, digest) and the delta segment table's
// rebuild, reset and best-segment mark.

#include "kernel/lap/live_reference_grid.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "live_lap_fixture.hpp"

namespace zv::kernel {
namespace {

using fixture::LapShape;
using fixture::make_lap;

// Builds a reference grid from a lap's trace and checks its cells, the time looked up at a lap
// fraction and the digest, then works on the delta segments, their log and the mark for the best
// one. The grid half runs through this helper, which takes the identity from the lap's sequence
// and derived time. That time is read unchecked, so it must be set, even if to 0. The result can
// be null, so a test checks it before use unless its lap is known to give a grid. The segment half
// needs no grid.
SharedReferenceGrid grid_of(const ClosedLapRecord& lap, bool metric, double length) {
    return build_reference_grid(ReferenceLapIdentity{lap.lap_sequence_at_start, *lap.derived_lap_time_ms}, metric,
                                length, lap.trace);
}

TEST(LiveReferenceGrid, CellsFollowTheTrackLength) {
    const ClosedLapRecord lap = make_lap({});
    const auto metric = grid_of(lap, true, 5'000.0);
    ASSERT_TRUE(metric);
    // The step is a fraction of the lap: 0.001 of 5,000 is a spacing of 5.0, and 1 / 0.001 steps
    // plus the cell at the finish make 1,001 cells.
    EXPECT_DOUBLE_EQ(metric->step, 0.001);
    EXPECT_EQ(metric->cells.size(), 1'001u);
    EXPECT_EQ(metric->spacing, 5.0);
    // Without the metric flag the length is ignored even though one is passed. The grid falls back
    // to steps of 0.002, and its spacing is then a lap fraction, not a distance.
    const auto unknown = grid_of(lap, false, 5'000.0);
    EXPECT_EQ(unknown->cells.size(), 501u);
    EXPECT_EQ(unknown->spacing, 0.002);
    EXPECT_TRUE(unknown->length_unknown);
    // A zero, negative or NaN length gets the same fallback of 501 cells, not a refusal.
    for (const double bad : {0.0, -3.0, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(grid_of(lap, true, bad)->cells.size(), 501u) << bad;
    }
}

TEST(LiveReferenceGrid, LookupInterpolatesBetweenCells) {
    const auto grid = grid_of(make_lap({}), true, 5'000.0);  // 100 s over the lap
    // Lies between the cells at 0.123 and 0.124, with times 12.3 and 12.4: 12.3 + 0.4 * 0.1 =
    // 12.34.
    EXPECT_NEAR(*reference_time_at(*grid, 0.1234), 12.34, 1e-6);  // the trace keeps 32-bit fractions
    EXPECT_NEAR(*reference_time_at(*grid, 0.123), 12.3, 1e-6);
    EXPECT_NEAR(*reference_time_at(*grid, 1.0), 100.0, 1e-9);
    // A position outside 0 to 1 gives no time; it isn't clamped to the nearest end.
    for (const double outside : {-0.01, 1.01, std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(reference_time_at(*grid, outside)) << outside;
    }
}

TEST(LiveReferenceGrid, WideGapsLeaveEmptyCells) {
    ClosedLapRecord lap = make_lap({});
    // The strict bounds leave points at 0.5 and 0.53 themselves in place, so the gap has a known
    // time on both sides.
    std::erase_if(lap.trace, [](const LiveTracePoint& p) { return p.lap_fraction > 0.5f && p.lap_fraction < 0.53f; });
    const auto grid = grid_of(lap, false, 0.0);
    EXPECT_TRUE(reference_time_at(*grid, 0.5));
    EXPECT_FALSE(reference_time_at(*grid, 0.51));
    // With a step of 0.002 this is the last cell before the trace resumes. It stays empty, because
    // times aren't interpolated across so wide a gap.
    EXPECT_FALSE(reference_time_at(*grid, 0.528));
    EXPECT_TRUE(reference_time_at(*grid, 0.53));
}

TEST(LiveReferenceGrid, DigestIdentifiesTheGrid) {
    const ClosedLapRecord lap = make_lap({});
    const auto a = grid_of(lap, true, 4'000.0);
    EXPECT_EQ(a->digest.size(), 64u);
    EXPECT_EQ(a->digest, grid_of(lap, true, 4'000.0)->digest);
    // The digest depends on the track length and, below, on the lap time, where a difference of 1
    // ms is enough.
    EXPECT_NE(a->digest, grid_of(lap, true, 4'100.0)->digest);
    ClosedLapRecord slower = lap;
    slower.derived_lap_time_ms = 100'001;
    EXPECT_NE(a->digest, grid_of(slower, true, 4'000.0)->digest);

    ClosedLapRecord one_point = lap;
    // One point gives nothing to interpolate between, so no grid is built; a lap time of zero is
    // refused as well.
    one_point.trace.resize(1);
    EXPECT_FALSE(grid_of(one_point, true, 4'000.0));
    ClosedLapRecord zero = lap;
    zero.derived_lap_time_ms = 0;
    EXPECT_FALSE(grid_of(zero, true, 4'000.0));
}

TEST(LiveReferenceGrid, SegmentsFromSplitPointsOrThirds) {
    DeltaSegmentTable table;
    table.split_points = std::vector<double>{0.25, 0.5, 0.75};
    // Three split points cut the lap into four segments. The second argument decides whether the
    // first one starts as entered, and the later ones wait.
    rebuild_delta_segments(table, true);
    ASSERT_EQ(table.segments.size(), 4u);
    EXPECT_FALSE(table.default_thirds);
    EXPECT_TRUE(table.segments[0].entered);
    EXPECT_FALSE(table.segments[1].entered);
    EXPECT_EQ(table.segments[3].start, 0.75);
    EXPECT_EQ(table.segments[3].end, 1.0);

    // Nine split points would make ten segments; that is too many, so the table uses three equal
    // parts and says so in default_thirds.
    table.split_points = std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
    rebuild_delta_segments(table, false);
    ASSERT_EQ(table.segments.size(), 3u);
    EXPECT_TRUE(table.default_thirds);
    EXPECT_FALSE(table.segments[0].entered);

    // A reset keeps the segments; unreached ones read as reset.
    table.segments[1].delta = MachineValue{1, 7, -0.2};
    table.availability = DeltaAvailability::continuous;
    reset_delta_segments(table);
    EXPECT_EQ(table.segments.size(), 3u);
    EXPECT_EQ(table.segments[0].delta, (MachineValue{4, 4, 0.0}));
    // A delta that was already measured survives the reset, while the table as a whole becomes
    // unavailable.
    EXPECT_EQ(table.segments[1].delta, (MachineValue{1, 7, -0.2}));
    EXPECT_EQ(table.availability, DeltaAvailability::none);
    EXPECT_EQ(table.reason, DeltaReason::discontinuity);
}

TEST(LiveReferenceGrid, SegmentLogKeepsTheLatest48FiniteDeltas) {
    DeltaSegmentTable table;
    table.windows.push_back(ZoneWindow{"T1", 1, 0.1, 0.2});
    // Two entries more than the log holds, so those with times 0 and 1 drop out and the oldest
    // left is at 2.0. Had the NaN or the unknown window below been stored, the oldest would be
    // later still.
    for (int i = 0; i < 50; ++i) log_segment(table, 0, i * 0.1, i);
    log_segment(table, 0, std::numeric_limits<double>::quiet_NaN(), 99.0);
    log_segment(table, 3, 1.0, 99.0);  // no such window
    ASSERT_EQ(table.log.size(), 48u);
    EXPECT_EQ(table.log.at(0)->frame_time, 2.0);
    EXPECT_EQ(table.log.at(47)->label, "T1");
}

TEST(LiveReferenceGrid, BestSegmentMarksTheLargestGain) {
    // Negative deltas are gains. The two entries at -0.3 tie and both get the mark; -0.9 is larger
    // but doesn't take part.
    std::vector<SegmentSnapshot> entries = {
        {1, 7, -0.3, 1, false, false}, {1, 7, 0.2, 2, false, false}, {4, 7, -0.9, 3, false, false},
        {1, 7, -0.3, 4, false, false}};
    mark_best_segment(entries);
    EXPECT_TRUE(entries[0].best);
    EXPECT_FALSE(entries[1].best);
    EXPECT_FALSE(entries[2].best);  // not measured
    EXPECT_TRUE(entries[3].best);
    // With every delta positive nobody gained, so no entry is best. The second call must also
    // clear the marks left by the first.
    for (auto& entry : entries) entry.delta = std::fabs(entry.delta);
    mark_best_segment(entries);
    for (const auto& entry : entries) EXPECT_FALSE(entry.best);
}

}  // namespace
}  // namespace zv::kernel
