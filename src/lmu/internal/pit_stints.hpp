#pragma once

// The pit and stint context of every lap of a Le Mans Ultimate file. The
// "In Pits" rows give the pit state at each master-clock tick; each tick is
// placed in its recording segment (from the laps' chronologies) and fed to the
// pit-context detector shared with the .ibt reader, which then judges each lap
// against the stints it saw. Missing or untrustworthy pit data never fails
// the file: the laps concerned get an "unknown" context saying why.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lmu/internal/engine.hpp"
#include "telemetry/chronology.hpp"
#include "telemetry/lap_summary.hpp"

namespace zv::lmu {

// One "In Pits" row: 2 means no pit information, an odd value in the pits,
// an even value on track. A NULL value reads as 2.
struct PitRow {
    double ts = 0.0;
    std::int64_t value = 0;
};

inline constexpr std::int64_t kPitStateUnknown = 2;

// State "unknown" with that reason and no stint.
telemetry::PitContext unavailable_pit_context(std::string_view reason);
// `laps` copies of the context for "pit_channel_unavailable".
std::vector<telemetry::PitContext> unavailable_pit_contexts(std::size_t laps);

// One context per chronology, in lap order. `rows` must be in strictly
// increasing time order; `master_clock` is the time of every sample.
std::vector<telemetry::PitContext> lmu_pit_contexts(
    std::span<const PitRow> rows, std::span<const double> master_clock,
    std::span<const std::optional<telemetry::DivuveddLapChronology>> chronologies);

// Reads "In Pits" in row order; a table that cannot be read, or a row
// without a finite time later than the one before, leaves every lap
// "pit_channel_unavailable".
std::vector<telemetry::PitContext> build_lmu_pit_contexts(
    engine::Connection& connection, std::span<const double> master_clock,
    std::span<const std::optional<telemetry::DivuveddLapChronology>> chronologies);

}  // namespace zv::lmu
