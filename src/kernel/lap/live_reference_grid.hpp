#pragma once

// What the live delta needs that does not depend on the lap machine: the
// reference grid (a reference lap's elapsed time sampled at fixed steps of lap
// fraction, identified by a SHA-256 digest) with its lookup, the sector
// boundary rule, and the delta segment table (segments from the simulator's
// split points or three equal thirds, zone windows, the recent-segment log)
// with its rebuild and reset, and the best-segment mark.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel/lap/frame_analysis.hpp"
#include "kernel/kernel_types.hpp"

namespace zv::kernel {

struct GridCell {
    bool present = false;
    double time = 0.0;  // seconds since the reference lap's start

    bool operator==(const GridCell&) const = default;
};

// Which closed lap a grid was built from.
struct ReferenceLapIdentity {
    std::optional<std::uint32_t> lap_number;
    std::uint32_t lap_time_ms = 0;

    bool operator==(const ReferenceLapIdentity&) const = default;
};

// Immutable once built; shared read-only.
struct ReferenceGrid {
    bool length_known = false;
    double track_length = 0.0;  // metres
    bool length_unknown = true;
    double spacing = 0.002;     // 5 m with a length, else a lap fraction
    std::vector<GridCell> cells;
    std::vector<LiveTracePoint> trace;  // sorted by lap fraction
    std::string digest;                 // 64 lower-case hex digits
    ReferenceLapIdentity lap;
    double step = 0.002;  // lap fraction per cell

    bool operator==(const ReferenceGrid&) const = default;
};

using SharedReferenceGrid = std::shared_ptr<const ReferenceGrid>;

// Null when the lap time is 0 or the trace has fewer than 2 points.
SharedReferenceGrid build_reference_grid(const ReferenceLapIdentity& lap, bool length_valid, double track_length,
                                         std::span<const LiveTracePoint> trace);

// The reference's lap elapsed time at a lap fraction, or none.
std::optional<double> reference_time_at(const ReferenceGrid& grid, double fraction);

inline constexpr std::size_t kMaxDeltaBoundaries = 8;
inline constexpr std::size_t kSegmentLogCapacity = 48;
// Far more than a second of frames at any simulator rate.
inline constexpr std::size_t kTrendHistoryCapacity = 2'048;

// A measured value of the lap machine: status 1 measured, 4 not measured; the
// detail says why (6 not reached since the rebuild, 4 reset, 7 attempted).
struct MachineValue {
    std::uint8_t status = 4;
    std::uint8_t detail = 6;
    double value = 0.0;

    bool measured() const { return status == 1; }
    bool operator==(const MachineValue&) const = default;
};

struct DeltaSegment {
    bool entered = false;
    double entry_delta = 0.0;
    MachineValue delta;
    double start = 0.0;
    double end = 1.0;

    bool operator==(const DeltaSegment&) const = default;
};

// A braking zone of the reference widened into a timing window.
struct ZoneWindow {
    std::optional<std::string> label;
    std::uint32_t zone_number = 0;
    double entry = 0.0;
    double exit = 0.0;

    bool operator==(const ZoneWindow&) const = default;
};

struct ZoneTiming {
    bool entered = false;
    double entry_time = 0.0;
    double entry_elapsed = 0.0;
    double entry_fraction = 0.0;
    double exit_fraction = 0.0;

    bool operator==(const ZoneTiming&) const = default;
};

struct SegmentLogEntry {
    std::optional<std::string> label;
    std::uint32_t zone_number = 0;
    double zone_delta = 0.0;
    double frame_time = 0.0;

    bool operator==(const SegmentLogEntry&) const = default;
};

struct DeltaSample {
    double fraction = 0.0;
    double time = 0.0;
    double elapsed = 0.0;

    bool operator==(const DeltaSample&) const = default;
};

struct TrendPoint {
    double time = 0.0;
    double delta = 0.0;

    bool operator==(const TrendPoint&) const = default;
};

struct ReferenceBrakingSet;
using SharedBrakingSet = std::shared_ptr<const ReferenceBrakingSet>;

enum class DeltaAvailability : std::uint8_t { none = 0, lap_only = 1, continuous = 2 };
enum class DeltaTrend : std::uint8_t { gaining = 0, losing = 1, steady = 2, unknown = 3 };
enum class DeltaReason : std::uint8_t {
    not_published = 0,
    no_reference = 1,
    out_lap = 2,
    in_pit = 3,
    discontinuity = 4,
    insufficient_laps = 5,
    not_yet = 6,
    unavailable = 7,
};
enum class LapValidity : std::uint8_t { clean = 0, dirty = 1, unknown = 2 };

std::string_view delta_trend_name(DeltaTrend trend);
std::string_view delta_reason_name(DeltaReason reason);

struct DeltaSegmentTable {
    std::optional<std::vector<double>> split_points;
    std::vector<DeltaSegment> segments;
    bool default_thirds = false;
    std::vector<ZoneWindow> windows;
    std::vector<ZoneTiming> zone_timing;  // one per window
    CircularBuffer<SegmentLogEntry> log{kSegmentLogCapacity};

    // What the live delta keeps per lap.
    DeltaAvailability availability = DeltaAvailability::none;
    DeltaReason reason = DeltaReason::not_published;
    DeltaTrend trend = DeltaTrend::unknown;
    std::optional<double> delta;
    std::optional<double> delta_time;
    CircularBuffer<TrendPoint> trend_history{kTrendHistoryCapacity};
    std::optional<DeltaSample> last_sample;

    // The reference the table was refreshed for.
    bool reference_present = false;
    std::uint64_t reference_revision = 0;
    SharedReferenceGrid grid;
    SharedBrakingSet braking_set;

    double last_frame_time = 0.0;
    bool in_pit = false;
    LapValidity lap_validity = LapValidity::unknown;
};

// Clears the per-lap progress and rebuilds the segments from the split-point
// copy; availability and reason stay.
void rebuild_delta_segments(DeltaSegmentTable& table, bool lap_timing_valid);
// Clears the per-lap progress, keeps the segments, availability 0 and reason 4.
void reset_delta_segments(DeltaSegmentTable& table);
// One zone delta into the recent-segment log; non-finite deltas are ignored.
void log_segment(DeltaSegmentTable& table, std::size_t window, double zone_delta, double frame_time);

// One segment of a finished lap as the frozen lap keeps it.
struct SegmentSnapshot {
    std::uint8_t status = 4;
    std::uint8_t detail = 7;
    double delta = 0.0;
    std::uint32_t number = 0;  // from 1
    bool default_thirds = false;
    bool best = false;

    bool operator==(const SegmentSnapshot&) const = default;
};

// Marks the measured entries that hold the largest gain (the most negative value).
void mark_best_segment(std::span<SegmentSnapshot> entries);

}  // namespace zv::kernel
