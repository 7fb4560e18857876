#pragma once

// Where each lap of a Le Mans Ultimate file lies in the file: its tick range
// and its time from the start of its segment (the game restarts lap numbering
// when a new session begins in the same file). A lap gets no chronology when
// the file's clock or lap rows cannot be trusted to place it exactly.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lmu/internal/engine.hpp"
#include "lmu/internal/laps.hpp"
#include "telemetry/chronology.hpp"
#include "telemetry/lap_sample.hpp"

namespace zv::lmu {

// One per lap of the split, in lap order. Never fails: when the clock does not
// read back identically, or the "Lap" rows (in row order) have a time that is
// not finite or not increasing, or a negative lap number, no lap has one.
std::vector<std::optional<telemetry::DivuveddLapChronology>> build_lmu_lap_chronologies(
    engine::Connection& connection, std::span<const double> master_clock,
    std::span<const telemetry::LapSample> samples, const LmuLapSplit& split, std::string_view content_digest);

}  // namespace zv::lmu
