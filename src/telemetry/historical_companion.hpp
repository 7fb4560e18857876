#pragma once

// The historical companion of a lap: the lap's session as stored when it was
// read (its lap inventory, the selected lap first, and the selected lap's
// corner table), its consistency rules and its canonical JSON form, whose
// lower-case hex SHA-256 is the companion digest of a cloud lap and the
// metadata revision of a local one.

#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"
#include "telemetry/historical_lap.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zv::telemetry {

inline constexpr std::size_t kMaxCompanionLaps = 100;
inline constexpr std::size_t kMaxCompanionCorners = 64;
inline constexpr std::uint64_t kMaxCompanionTotalLaps = 1'000'000;
inline constexpr std::uint64_t kMaxCompanionDroppedCorners = 1'000'000;

struct HistoricalCompanionDto {
    std::uint8_t schema_version = 1;
    core::Uuid session_id;
    core::Uuid lap_id;  // the lap the companion accompanies
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    bool inventory_complete = false;  // exactly when total_laps <= 100
    std::uint64_t total_laps = 0;
    bool corners_complete = false;
    std::uint64_t dropped_corners = 0;  // corners left out of the table
    std::vector<HistoricalLapDto> laps;
    std::vector<HistoricalCornerDto> corners;

    bool operator==(const HistoricalCompanionDto&) const = default;
};

// Schema 1, identifiers not nil; min(total, 100) lap entries (total at most
// 1,000,000) with the complete flag exactly when total <= 100; at most 64
// corners, at most 1,000,000 dropped, and a complete table drops none while
// an incomplete one dropped some or is full; every lap and corner passes its
// record rule, lap ids and row ids are unique, and one lap is the
// companion's own.
bool validate_historical_companion(const HistoricalCompanionDto& companion);

// The canonical serialisation: compact, keys in record order, every key
// written (absent values as null) except `droppedCorners` when 0.
std::string write_canonical_companion(const HistoricalCompanionDto& companion);

}  // namespace zv::telemetry
