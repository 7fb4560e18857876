#pragma once

// What the session and fuel families read of a tick: the session's time and
// laps, the incident count, the introduction's inputs and the fuel and pit
// window readings (`session_fuel_triggers`).

#include <array>
#include <cstdint>
#include <optional>

#include "callouts/introduction.hpp"
#include "callouts/payload.hpp"

namespace zv::callouts {

struct IncidentsObservation {
    double time_s = 0.0;
    std::array<std::uint8_t, 40> identity{};
    std::uint32_t count = 0;
};

// The session and fuel families' part of the tick's context.
struct SessionFuelInputs {
    std::optional<double> time_remaining_s;
    std::optional<double> session_length_s;
    std::optional<std::uint32_t> laps_remaining;
    std::optional<std::uint32_t> total_laps;
    std::optional<double> lap_distance;  // whole laps plus the fraction
    std::uint64_t lap_epoch = 0;
    std::optional<IncidentsObservation> incidents;
    IntroductionInputs introduction;
    std::optional<double> fuel_laps;
    std::optional<std::uint64_t> fuel_key;  // changes with each stint plan
    std::uint8_t fuel_plan_phase = 0;       // 0 none, 1 stops ahead, 2 no further stop
    std::optional<FuelToFinishSnapshot> fuel_to_finish;
    std::optional<double> fuel_margin_litres;
    bool pit_window_open = false;
    bool box_this_lap = false;
    bool box_confirmed = false;
};

}  // namespace zv::callouts
