#pragma once

// The 24 kinds of overlay widget, in their fixed order: a kind's position is
// its number wherever a kind is given by number, and a scene holds one widget
// of each.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "core/json.hpp"

namespace zv::readout {

enum class WidgetKind : std::uint8_t {
    EngineerCard,
    Radio,
    LapObjective,
    CornerDelta,
    StintCorners,
    PitSummary,
    Relative,
    ClassRelative,
    Standings,
    Strategy,
    Inputs,
    DeltaBar,
    Fuel,
    Tyres,
    SessionInfo,
    TrackMap,
    BrakingCue,
    LiveCompare,
    Pace,
    Flags,
    SessionProgram,
    Pedals,
    Trailing,
    ReferenceLine,
};

inline constexpr std::size_t widget_kind_count = 24;

inline constexpr std::array<std::string_view, widget_kind_count> widget_kind_names = {
    "engineerCard", "radio",       "lapObjective", "cornerDelta",    "stintCorners", "pitSummary",
    "relative",     "classRelative", "standings",  "strategy",       "inputs",       "deltaBar",
    "fuel",         "tyres",       "sessionInfo",  "trackMap",       "brakingCue",   "liveCompare",
    "pace",         "flags",       "sessionProgram", "pedals",       "trailing",     "referenceLine",
};

inline constexpr std::array<WidgetKind, widget_kind_count> all_widget_kinds = [] {
    std::array<WidgetKind, widget_kind_count> kinds{};
    for (std::size_t i = 0; i < widget_kind_count; ++i) kinds[i] = static_cast<WidgetKind>(i);
    return kinds;
}();

// The JSON name, which is also how a kind is always written.
constexpr std::string_view widget_kind_name(WidgetKind kind) {
    return widget_kind_names[static_cast<std::size_t>(kind)];
}

// A kind from a JSON value (the scene store file, engineer proposals): its
// name, or an object whose one key is the name and whose value is null.
std::expected<WidgetKind, core::JsonError> deserialize_widget_kind_value(const core::Json& value);
// A kind from the buffered members of a scene action: as above, and the
// single member's value may also be an empty object.
std::expected<WidgetKind, core::JsonError> deserialize_widget_kind(const core::Json& value);

}  // namespace zv::readout
