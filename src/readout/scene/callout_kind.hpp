#pragma once

// The call-out kinds that the engineer card can suppress, named by their
// call-out IDs, and the catalogue whose positions number them in the card's
// set of suppressed kinds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zv::readout {

inline constexpr std::size_t callout_kind_count = 64;

// The IDs in enum order; a kind is its index here.
inline constexpr std::array<std::string_view, callout_kind_count> callout_ids = {
    "SPOTTER",
    "CORNER_NAME",
    "START_READY",
    "START_GO",
    "GREEN_HELD",
    "ONE_LAP_TO_GREEN",
    "PERSONAL_INCIDENTS",
    "PIT_ENTRY_RECAP",
    "SESSION_START_CONDITIONS",
    "RACE_START_CONDITIONS",
    "SETUP_NAME_WARNING",
    "PIT_EXIT_REQUESTED_RECAP",
    "PIT_SERVICE_WORKING",
    "PIT_SERVICE_COMPLETE",
    "PIT_POSITION_LEFT",
    "PIT_POSITION_RIGHT",
    "PIT_POSITION_FORWARD",
    "PIT_POSITION_BACK",
    "PIT_POSITION_ANGLE",
    "PIT_SERVICE_CANNOT_FIX",
    "OPPONENT_PIT_LEADER",
    "OPPONENT_PIT_NEARBY",
    "FLAG_CROSSED",
    "TEN_TO_GO",
    "FIVE_TO_GO",
    "FLAG_DEBRIS",
    "FLAG_FURLED",
    "FLAG_FURLED_CLEARED",
    "FLAG_BLACK",
    "FLAG_MEATBALL",
    "FLAG_DQ",
    "FLAG_RED",
    "FLAG_YELLOW",
    "FLAG_GREEN",
    "FLAG_BLUE",
    "FLAG_WHITE",
    "LAST_LAP",
    "FLAG_CHECKERED",
    "PIT_LIMITER",
    "PIT_SPEEDING",
    "PIT_SERVICE_REQUESTS",
    "SESSION_TIME",
    "QUALI_LAST_CHANCE",
    "LAP_TIME",
    "LAP_PB",
    "FUEL_LAPS",
    "FUEL_STATUS",
    "PIT_WINDOW",
    "GAP_UPDATE",
    "GAP_THRESHOLD",
    "GAP_TREND",
    "POSITION_CHANGE",
    "TYRES_PIT_EXIT",
    "PACE_DROP",
    "PACE_CONSISTENCY",
    "PACE_DEG_TREND",
    "PACE_ON_TARGET",
    "BRAKE_VERDICT",
    "REFERENCE_CHANGED",
    "PROGRAM_STAGE_START",
    "PROGRAM_OBJECTIVE_MET",
    "PROGRAM_STAGE_COMPLETE",
    "PROGRAM_RUN_BROKEN",
    "PROGRAM_PROGRESS",
};

// Catalogue order: the enum order, except that the first two kinds (the
// corner name and the spotter) stand after the furled-flag clearance.
inline constexpr std::array<std::uint8_t, callout_kind_count> callout_catalogue = [] {
    std::array<std::uint8_t, callout_kind_count> order{};
    std::size_t n = 0;
    for (std::uint8_t k = 2; k <= 27; ++k) order[n++] = k;
    order[n++] = 1;
    order[n++] = 0;
    for (std::uint8_t k = 28; k < callout_kind_count; ++k) order[n++] = k;
    return order;
}();

// The catalogue position of an enum index, or nothing.
constexpr std::optional<std::size_t> callout_catalogue_position(std::size_t kind) {
    for (std::size_t i = 0; i < callout_catalogue.size(); ++i) {
        if (callout_catalogue[i] == kind) return i;
    }
    return std::nullopt;
}

}  // namespace zv::readout
