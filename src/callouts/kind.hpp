#pragma once

// The call-out kinds as an enum over the overlay's kind table: a kind is its
// index there, and its name is the SCREAMING_SNAKE id it is serialised by.

#include <cstdint>
#include <string_view>

#include "readout/scene/callout_kind.hpp"

namespace zv::callouts {

enum class CalloutKind : std::uint8_t {
    SPOTTER,
    CORNER_NAME,
    START_READY,
    START_GO,
    GREEN_HELD,
    ONE_LAP_TO_GREEN,
    PERSONAL_INCIDENTS,
    PIT_ENTRY_RECAP,
    SESSION_START_CONDITIONS,
    RACE_START_CONDITIONS,
    SETUP_NAME_WARNING,
    PIT_EXIT_REQUESTED_RECAP,
    PIT_SERVICE_WORKING,
    PIT_SERVICE_COMPLETE,
    PIT_POSITION_LEFT,
    PIT_POSITION_RIGHT,
    PIT_POSITION_FORWARD,
    PIT_POSITION_BACK,
    PIT_POSITION_ANGLE,
    PIT_SERVICE_CANNOT_FIX,
    OPPONENT_PIT_LEADER,
    OPPONENT_PIT_NEARBY,
    FLAG_CROSSED,
    TEN_TO_GO,
    FIVE_TO_GO,
    FLAG_DEBRIS,
    FLAG_FURLED,
    FLAG_FURLED_CLEARED,
    FLAG_BLACK,
    FLAG_MEATBALL,
    FLAG_DQ,
    FLAG_RED,
    FLAG_YELLOW,
    FLAG_GREEN,
    FLAG_BLUE,
    FLAG_WHITE,
    LAST_LAP,
    FLAG_CHECKERED,
    PIT_LIMITER,
    PIT_SPEEDING,
    PIT_SERVICE_REQUESTS,
    SESSION_TIME,
    QUALI_LAST_CHANCE,
    LAP_TIME,
    LAP_PB,
    FUEL_LAPS,
    FUEL_STATUS,
    PIT_WINDOW,
    GAP_UPDATE,
    GAP_THRESHOLD,
    GAP_TREND,
    POSITION_CHANGE,
    TYRES_PIT_EXIT,
    PACE_DROP,
    PACE_CONSISTENCY,
    PACE_DEG_TREND,
    PACE_ON_TARGET,
    BRAKE_VERDICT,
    REFERENCE_CHANGED,
    PROGRAM_STAGE_START,
    PROGRAM_OBJECTIVE_MET,
    PROGRAM_STAGE_COMPLETE,
    PROGRAM_RUN_BROKEN,
    PROGRAM_PROGRESS,
};

inline constexpr std::size_t kCalloutKindCount = readout::callout_kind_count;
// The kind byte of a call-out without a kind (only the telemetry confirmation).
inline constexpr std::uint8_t kNoCalloutKind = 64;

static_assert(static_cast<std::size_t>(CalloutKind::PROGRAM_PROGRESS) + 1 == kCalloutKindCount);

constexpr std::string_view callout_kind_name(CalloutKind kind) {
    return readout::callout_ids[static_cast<std::size_t>(kind)];
}

static_assert(callout_kind_name(CalloutKind::SPOTTER) == "SPOTTER");
static_assert(callout_kind_name(CalloutKind::PIT_WINDOW) == "PIT_WINDOW");
static_assert(callout_kind_name(CalloutKind::PROGRAM_PROGRESS) == "PROGRAM_PROGRESS");

}  // namespace zv::callouts
