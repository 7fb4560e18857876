#pragma once

// The live delta: how far ahead or behind the selected reference lap the car
// is at the same point of the lap (current minus reference, seconds; positive
// is slower), its trend, the time gained or lost around each braking zone of
// the reference and in each segment of the lap, and the final delta of a lap
// closed at the line, held for a few seconds. Runs inside the live lap
// machine's frame step on the kernel thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "kernel/lap/frame_analysis.hpp"
#include "kernel/lap/live_reference_grid.hpp"

namespace zv::kernel {


struct FrozenLapDelta {
    std::optional<double> last_segment_entry_delta;
    std::vector<SegmentSnapshot> segments;
    std::vector<SegmentLogEntry> zone_deltas;  // the recent-segment log at the line
    double expiry = 0.0;
    double final_delta = 0.0;
    std::uint32_t lap_number = 0;
    std::uint32_t lap_time_ms = 0;
    std::uint32_t hold_ms = 4'000;
    double reference_lap_time_s = 0.0;

    bool operator==(const FrozenLapDelta&) const = default;
};

}  // namespace zv::kernel
