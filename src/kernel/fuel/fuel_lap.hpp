#pragma once

// The fuel lap observation of the kernel: the frames of one observation epoch
// turned into closed laps with the fuel level at their start and at their end,
// each line bracketed by the frames on either side of it, and each closed lap
// bound to the retained window of the same lap through that window's
// provenance digest. Any doubt about continuity (a refuel, a break of the
// frames or the lap counters, the pit lane) throws the whole history away: a
// closed lap is only ever built from an unbroken run of frames.

#include <cstdint>
#include <optional>
#include <string>

#include "kernel/kernel_types.hpp"
#include "kernel/native/observation_state.hpp"
#include "live/analysis_sink.hpp"
#include "live/observation.hpp"

namespace zv::kernel {

inline constexpr std::size_t kClosedFuelLapCapacity = 8;

// One accepted frame's facts.
struct FuelObservation {
    live::SessionKey session_key;
    std::uint64_t source_instance = 0;
    std::optional<live::SessionIdentityDto> identity;
    live::AdapterDto adapter;
    ObservationEpoch epoch;
    bool continuity_unknown = true;
    bool coherence_limited = true;
    live::StepKey stamp;
    std::uint64_t acquisition_us = 0;
    std::uint64_t publication_serial = 0;
    double session_clock = 0.0;
    std::int32_t lap_counter = 0;
    double fuel_litres = 0.0;
    std::uint8_t on_track = 0;           // pit state provided and not in the pit lane
    std::uint8_t track_signal = 0;       // 2 missing, else the context continuity flag
    std::uint8_t in_pit_unknown = 0;     // pit state marked unknown, not in the pit lane
};

struct FuelLinePair {
    FuelObservation before;  // the last frame before the line
    FuelObservation after;   // the first frame after it
};

struct FuelLapStart {
    FuelLinePair line;
    std::uint64_t samples = 0;
    std::uint32_t expected_lap = 0;
    bool missing_track_signal = false;
    bool in_pit_unknown = false;
};

struct ClosedFuelLap {
    FuelLapStart start;
    FuelLinePair end;
    std::uint32_t lap = 0;  // the completed-lap counter at the closing line
    std::optional<std::string> window_digest;
};

struct FuelLapObservation {
    std::optional<FuelObservation> current;
    std::optional<LapCounters> last_timing;
    std::optional<FuelObservation> context;
    std::optional<FuelLapStart> lap_start;
    CircularBuffer<ClosedFuelLap> closed{kClosedFuelLapCapacity};
    // Presence and lap number of the official lap record seen last.
    std::optional<std::optional<std::uint32_t>> binding_key;
};

FuelLapObservation new_fuel_lap_observation();
void reset_fuel_lap_observation(FuelLapObservation& observation);

// The per-frame update for an input whose frame carries its native timing
// block; `core` is the kernel's observation core after this input was applied.
void update_fuel_lap_observation(FuelLapObservation& observation, const live::SinkMessage& input,
                                 const TimingView& timing, const ObservationCore& core);

// Binds closed laps without a digest to their retained windows when the
// official record changed since the last binding.
void bind_closed_laps(FuelLapObservation& observation, const OfficialLapRecord* official, const ObservationCore& core);

// A retained window is the window of the lap that began with `first` (the
// first observation after its start line) and ended at `end_stamp_us`.
bool window_belongs_to_lap(const RetainedWindow& window, const FuelObservation& first, std::uint64_t end_stamp_us);

}  // namespace zv::kernel
