#pragma once

// The driving call-outs' inputs read from the overlay bridge's committed
// frame: the simulator's cars-beside signal and the kernel's reference lap,
// pace figures and braking cue. What a simulator does not publish stays
// absent. The corner being approached is the corner names' (corner_names).

#include <cstdint>
#include <optional>

#include "callouts/triggers.hpp"
#include "readout/frame/runtime.hpp"

namespace zv::callouts {

// What the driving inputs keep between ticks: the pace list's newest row,
// by which a freshly completed lap is seen.
struct DrivingMemory {
    std::optional<CoachingLap> newest_listed_lap;
    std::uint32_t stint = 0;
};

// iRacing's cars-beside value as a spotter side code (0 clear .. 5 two cars
// right); 6 for "off" and anything unknown.
std::uint8_t spotter_side_of(std::uint8_t cars_beside);

// Fills `context.driving.spotter` and `context.driving.coaching` for the
// frame; `named_place` is left as it is.
void fill_driving_inputs(const readout::CommittedFrame& frame, std::uint64_t now_us, DrivingMemory& memory,
                         TriggerContext& context);

}  // namespace zv::callouts
