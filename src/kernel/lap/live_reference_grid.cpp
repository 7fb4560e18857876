/*
 * Samples a lap's trace into cells of elapsed time, so that looking up the reference at a lap
 * fraction is an index and an interpolation instead of a search. A cell stays absent where the
 * trace has no close enough neighbours, and the lookup passes that on as no value. Other functions
 * maintain the delta segment table: rebuilding replaces its segments, resetting keeps them, and
 * both share one helper that wipes the lap's progress.
 */
#include "kernel/lap/live_reference_grid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "kernel/native/observation_state.hpp"
#include "kernel/lap/sector_timer.hpp"
#include "core/hash.hpp"

namespace zv::kernel {

namespace {

constexpr double kGridMetresPerCell = 5.0;
constexpr double kGridUnknownStep = 0.002;
constexpr double kGridExactFraction = 1e-9;
// Widest stretch of lap fraction between two trace points that may be interpolated across; on a
// 5,000 m track it is 100 m.
constexpr double kGridWidestGap = 0.02;

// Hashes the exact bits of the values, so the smallest difference in a hashed number gives another
// digest. The lap number is left out: equal data from two laps gives equal digests, and
// reselect_reference then tells them apart by sequence.
std::string grid_digest(const ReferenceGrid& grid) {
    core::Sha256 digest;
    digest_u32(digest, grid.lap.lap_time_ms);
    digest_u64(digest, std::bit_cast<std::uint64_t>(grid.step));
    for (const GridCell& cell : grid.cells) {
        // The presence byte keeps an absent cell distinct from a present one at time zero.
        const std::uint8_t present = cell.present ? 1 : 0;
        digest.update(std::span<const std::uint8_t>(&present, 1));
        if (cell.present) digest_u64(digest, std::bit_cast<std::uint64_t>(cell.time));
    }
    for (const LiveTracePoint& point : grid.trace) {
        digest_u32(digest, std::bit_cast<std::uint32_t>(point.brake));
        digest_u32(digest, std::bit_cast<std::uint32_t>(point.speed));
    }
    const core::Sha256Digest bytes = digest.finish();
    return core::to_hex(bytes);
}

GridCell grid_cell_at(std::span<const LiveTracePoint> trace, double t) {
    const auto it = std::lower_bound(trace.begin(), trace.end(), t, [](const LiveTracePoint& point, double value) {
        return static_cast<double>(point.lap_fraction) < value;
    });
    if (it != trace.end()) {
        const double at = it->lap_fraction;
        if (std::fabs(at - t) <= kGridExactFraction) return GridCell{true, it->lap_time};
    }
    // Nothing is extrapolated: before the first or past the last trace point the cell stays
    // absent.
    if (it == trace.begin() || it == trace.end()) return {};
    const LiveTracePoint& before = *(it - 1);
    const double gap = static_cast<double>(it->lap_fraction) - static_cast<double>(before.lap_fraction);
    if (!(gap > 0.0) || gap > kGridWidestGap) return {};
    // Example: points at 0.100 with 10.0 s and 0.110 with 11.0 s give, for t = 0.105, a factor of
    // 0.5 and a time of 10.5 s.
    const double factor = (t - static_cast<double>(before.lap_fraction)) / gap;
    return GridCell{true, before.lap_time + (it->lap_time - before.lap_time) * factor};
}

// Leaves segments, availability and reason to the two callers, which treat them differently. Zone
// timings are blanked in place, so their number does not change.
void clear_lap_progress(DeltaSegmentTable& table) {
    table.delta.reset();
    table.delta_time.reset();
    table.trend_history.clear();
    table.last_sample.reset();
    table.trend = DeltaTrend::unknown;
    table.log.clear();
    for (ZoneTiming& timing : table.zone_timing) timing = ZoneTiming{};
}

}  // namespace

SharedReferenceGrid build_reference_grid(const ReferenceLapIdentity& lap, bool length_valid, double track_length,
                                         std::span<const LiveTracePoint> trace) {
    if (lap.lap_time_ms == 0 || trace.size() < 2) return nullptr;
    auto grid = std::make_shared<ReferenceGrid>();
    const bool metric = length_valid && std::isfinite(track_length) && track_length > 0.0;
    grid->length_known = metric;
    grid->length_unknown = !metric;
    grid->track_length = track_length;
    grid->spacing = metric ? kGridMetresPerCell : kGridUnknownStep;
    grid->step = metric ? kGridMetresPerCell / track_length : kGridUnknownStep;
    grid->lap = lap;
    grid->trace.assign(trace.begin(), trace.end());
    // The lap recorder's traces are already in order; only a foreign trace needs the sort.
    const auto by_fraction = [](const LiveTracePoint& a, const LiveTracePoint& b) {
        return a.lap_fraction < b.lap_fraction;
    };
    if (!std::is_sorted(grid->trace.begin(), grid->trace.end(), by_fraction)) {
        std::stable_sort(grid->trace.begin(), grid->trace.end(), by_fraction);
    }
    // One cell more than the number of steps, so that both ends of the lap have one: a 5,120 m
    // track has a step of 1/1024 and gets 1,025 cells.
    const auto count = static_cast<std::size_t>(std::ceil(1.0 / grid->step)) + 1;
    grid->cells.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = std::min(static_cast<double>(i) * grid->step, 1.0);
        grid->cells.push_back(grid_cell_at(grid->trace, t));
    }
    grid->digest = grid_digest(*grid);
    return grid;
}

std::optional<double> reference_time_at(const ReferenceGrid& grid, double fraction) {
    if (!std::isfinite(fraction) || fraction < 0.0 || fraction > 1.0) return std::nullopt;
    const double f = fraction / grid.step;
    const double k = std::floor(f);
    if (k >= static_cast<double>(grid.cells.size())) return std::nullopt;
    const auto index = static_cast<std::size_t>(k);
    const GridCell& cell = grid.cells[index];
    if (!cell.present) return std::nullopt;
    const double part = f - k;
    // On a cell boundary the next cell isn't needed: with a step of 0.002, fraction 1.0 lands on
    // cell 500, the last of 501.
    if (part < kGridExactFraction) return cell.time;
    if (index + 1 >= grid.cells.size() || !grid.cells[index + 1].present) return std::nullopt;
    return cell.time + part * (grid.cells[index + 1].time - cell.time);
}

std::string_view delta_trend_name(DeltaTrend trend) {
    switch (trend) {
        case DeltaTrend::gaining: return "gaining";
        case DeltaTrend::losing: return "losing";
        case DeltaTrend::steady: return "steady";
        case DeltaTrend::unknown: break;
    }
    return "unknown";
}

std::string_view delta_reason_name(DeltaReason reason) {
    switch (reason) {
        case DeltaReason::not_published: return "notPublished";
        case DeltaReason::no_reference: return "noReference";
        case DeltaReason::out_lap: return "outLap";
        case DeltaReason::in_pit: return "inPit";
        case DeltaReason::discontinuity: return "discontinuity";
        case DeltaReason::insufficient_laps: return "insufficientLaps";
        case DeltaReason::not_yet: return "notYet";
        case DeltaReason::unavailable: break;
    }
    return "unavailable";
}

void rebuild_delta_segments(DeltaSegmentTable& table, bool lap_timing_valid) {
    clear_lap_progress(table);
    table.segments.clear();
    std::optional<std::vector<double>> boundaries;
    if (table.split_points) boundaries = sector_boundaries(*table.split_points, kMaxDeltaBoundaries);
    table.default_thirds = !boundaries;
    if (!boundaries) boundaries = std::vector<double>{0.0, 1.0 / 3.0, 2.0 / 3.0};
    for (std::size_t i = 0; i < boundaries->size(); ++i) {
        DeltaSegment segment;
        segment.start = (*boundaries)[i];
        segment.end = i + 1 < boundaries->size() ? (*boundaries)[i + 1] : 1.0;
        // The first segment counts as entered from the outset when lap timing is valid; the others
        // start out unentered.
        segment.entered = i == 0 && lap_timing_valid;
        table.segments.push_back(segment);
    }
}

void reset_delta_segments(DeltaSegmentTable& table) {
    clear_lap_progress(table);
    for (DeltaSegment& segment : table.segments) {
        segment.entered = false;
        // Only a segment not yet reached changes its detail; measured and attempted ones keep
        // their result.
        if (segment.delta.status == 4 && segment.delta.detail == 6) segment.delta.detail = 4;
    }
    table.availability = DeltaAvailability::none;
    table.reason = DeltaReason::discontinuity;
}

void log_segment(DeltaSegmentTable& table, std::size_t window, double zone_delta, double frame_time) {
    if (!std::isfinite(zone_delta) || window >= table.windows.size()) return;
    const ZoneWindow& zone = table.windows[window];
    table.log.push(SegmentLogEntry{zone.label, zone.zone_number, zone_delta, frame_time});
}

void mark_best_segment(std::span<SegmentSnapshot> entries) {
    const auto candidate = [](const SegmentSnapshot& entry) { return entry.status <= 1; };
    std::optional<double> best;
    for (const SegmentSnapshot& entry : entries) {
        // Requiring a delta below zero means a lap without a gain has no best segment, and it
        // keeps NaN out of the comparison.
        if (!candidate(entry) || !(entry.delta < 0.0)) continue;
        if (!best || std::strong_order(entry.delta, *best) < 0) best = entry.delta;
    }
    // Every entry is rewritten, which clears older marks, and ties are all marked: -0.25, 0.05,
    // -0.25 marks the first and third.
    for (SegmentSnapshot& entry : entries) entry.best = best && candidate(entry) && entry.delta == *best;
}

}  // namespace zv::kernel
