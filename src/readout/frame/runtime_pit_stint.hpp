#pragma once

// The captured pit stint: the lap-time figures of the laps the kernel kept
// since the driver's last observed pit visit, within the session clock bounds
// of that visit's exit. Each reason the figures cannot be given is named, and
// nothing is figured from a visit or a lap that is not fully bounded.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "kernel/fuel/fuel_pit_observations.hpp"
#include "kernel/native/native_clock_bounds.hpp"
#include "live/publisher.hpp"
#include "readout/frame/objective_payload.hpp"

namespace zv::readout {

// Why there are no figures, in the order the checks decide it.
enum class PitStintUnavailable : std::uint8_t {
    no_observations = 0,
    not_fresh = 1,
    scope_changed = 2,
    no_closed_pit_window = 3,
    invalid_pit_window = 4,
    clock_before_exit = 5,
    interrupted = 6,
    gap_observed = 7,
    invalid_model = 8,
    no_lap_selected = 9,
};

std::string_view pit_stint_unavailable_text(PitStintUnavailable reason);

// One lap the kernel kept, with the session clock bounds of its start and end
// crossings when the kernel bracketed them.
struct PitStintLap {
    kernel::SharedRetainedWindow window;
    std::optional<kernel::BracketBounds> bounds;
};

// What the frame step copies of the kernel's kept laps under its lock.
struct PitStintCapture {
    std::vector<PitStintLap> laps;  // oldest first
    std::size_t capacity = kernel::kDefaultRetainedCapacity;
    kernel::ObservationEpoch epoch;
};

// The laps of `kernel` with their bounds; read under the kernel's lock.
PitStintCapture capture_pit_stint_laps(const kernel::KernelState& kernel);

// `frame_fresh`: the frame's own lease is current.
std::expected<CapturedPitStint, PitStintUnavailable> captured_pit_stint(
    const std::optional<kernel::FuelPitObservations>& observations, const live::LiveStatusDto& status,
    const live::LiveFrame& frame, bool frame_fresh, const PitStintCapture& capture);

// Ages a readout's lease by the step's duration, saturating; whether it is
// still current.
bool age_readout_lease(live::FreshnessLease& lease, std::uint64_t elapsed_ms);

// Ages the stint by the step's duration; a stint whose lease ran out is dropped.
void age_pit_stint(std::expected<CapturedPitStint, PitStintUnavailable>& stint, std::uint64_t elapsed_ms);

}  // namespace zv::readout
