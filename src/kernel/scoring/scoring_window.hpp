#pragma once

// The kernel's scoring spatial window: the player's recent scoring
// observations (where on the lap the scoring rows put the player, and when),
// kept while the scoring context they were recorded in holds. The kernel step
// appends one observation per frame whose scoring block passes the checks
// below and clears the window whenever the context moves, a check fails, or
// the observations stop following each other. The buffer is allocated once;
// a full buffer gives up its oldest observation and counts it.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kernel/kernel_types.hpp"
#include "live/analysis_sink.hpp"
#include "live/frame.hpp"
#include "live/publisher.hpp"

namespace zv::kernel {

inline constexpr std::size_t kScoringWindowCapacity = 4'096;
inline constexpr std::size_t kScoringRowLimit = 128;

// Where the scoring row put the player on the lap.
enum class ScoringPositionBasis : std::uint8_t { lap_fraction = 1, unresolved = 2 };
// Why a position is unresolved: 3 the distance is not finite (or not read),
// 4 the distance lies outside a finite track length (or that length is not positive).
enum class ScoringPositionStatus : std::uint8_t { resolved = 0, non_finite = 3, outside_length = 4 };

struct ScoringObservation {
    std::uint16_t car_index = 0;  // the player's scoring row
    ScoringPositionBasis basis = ScoringPositionBasis::unresolved;
    ScoringPositionStatus status = ScoringPositionStatus::non_finite;
    double fraction = 0.0;  // only with basis lap fraction
    // The row's readings as the reply shows them.
    live::LiveChannelValue completed_laps;   // u32
    live::LiveChannelValue lap_distance_m;   // f64
    live::LiveChannelValue track_length_m;   // f64
    std::uint64_t observed_at_us = 0;        // the frame's scoring stamp
    std::uint64_t producer_revision = 0;     // the live status revision it was handed over under
    double session_time_s = 0.0;             // the scoring list's session time

    bool operator==(const ScoringObservation&) const = default;
};

// What the observations were recorded under; a change clears the window.
struct ScoringContext {
    ObservationEpoch epoch;
    live::SessionKey session_key;
    std::optional<live::SessionIdentityDto> identity;
    live::AdapterDto adapter;
    bool continuity_unknown = true;
    live::GuardState coherence = live::GuardState::unknown;
    std::uint64_t source_instance = 0;
    std::int32_t car_index = -1;

    bool operator==(const ScoringContext&) const = default;
};

struct KernelScoringWindow {
    std::optional<ScoringContext> context;
    CircularBuffer<ScoringObservation> observations{kScoringWindowCapacity};
    std::uint64_t pushed_out = 0;  // saturating
    std::uint64_t revision = 1;    // grows on every clear

    // Empties the buffer, forgets the context and the pushed-out count.
    void clear();
    // Appends; counts an observation pushed out of the full buffer.
    void append(ScoringObservation observation);
};

// One frame message's update: `previous_frame` tells whether the kernel holds
// a previous frame of this epoch once the frame was applied.
void update_scoring_window(KernelScoringWindow& window, const live::LiveObservation& input,
                           std::uint64_t publication_serial, bool previous_frame);

}  // namespace zv::kernel
