#pragma once

// The facts of one live frame that the live competition record and the pit
// exit machine read, by role, as the frame carries them. A fact the frame
// does not carry stays absent (or at its "unknown" value) and every test that
// needs it fails; nothing is filled in.

#include <array>
#include <cstdint>
#include <optional>

#include "live/frame.hpp"

namespace zv::kernel {

inline constexpr double kCompetitionMaxFuelLitres = 2000.0;

struct CompetitionFrameFacts {
    live::ChannelCheck lap_counter;   // i32; present while its state is at most 1
    live::ChannelCheck lap_fraction;  // f32
    live::ChannelCheck fuel_level;    // f32 litres
    std::optional<double> session_clock;  // absent: the clock's invalid flag
    std::optional<double> second_clock;
    std::uint64_t acquisition_stamp_us = 0;
    std::int64_t native_tick = 0;
    bool continuity_unknown = true;
    bool coherence_unverified = true;
    bool track_state_unknown = true;
    bool on_track = false;
    bool pit_state_unknown = true;
    bool in_pit_lane = false;
    // The frame's exclusion from continuous observation (a replay, or a
    // replay state the frame cannot tell).
    bool excluded = true;
    bool off_world = false;
    std::uint8_t surface_code = 0;  // 1 to 4 on track or in the pit area, 2 the pit stall
    bool reviewed_iracing = false;
    // The status flag and magnitude the clean-pair test needs; no source
    // publishes them yet.
    std::optional<bool> clean_pair_status_flag;
    std::optional<float> clean_pair_magnitude;
    std::uint8_t gate_status = 3;  // `evaluate_competition_gate`
    // Four wheels (front left, front right, rear left, rear right) by three zones.
    std::array<std::optional<float>, 12> tyre_tread{};
};

CompetitionFrameFacts competition_facts_of(const live::LiveFrame& frame);

// A measured fuel level (not derived), finite and within 0 to 2000 litres.
std::optional<double> valid_fuel_litres(const live::ChannelCheck& fuel);

// The session clock's invalid flag clear, the clock zero or positive and
// finite, and a second clock, when there is one, within 1e-6 s of it.
bool competition_clock_valid(const CompetitionFrameFacts& frame);

}  // namespace zv::kernel
