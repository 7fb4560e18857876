#pragma once

// The fixed list of what the engineer may change on the overlays: the widget
// kinds it may turn on and configure, their settings with the values it may
// give, and the appearance choices every proposal may use. The proposal
// checks refuse anything outside it; the engineer's tool hands it to the
// agent as a document so that it proposes only what will pass.

#include "core/json.hpp"
#include "core/simulator_kind.hpp"
#include "readout/scene/widget_kind.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zv::overlays {

// Also the order of the description.
inline constexpr std::array offered_widget_kinds{readout::WidgetKind::Standings, readout::WidgetKind::Relative,
                                                 readout::WidgetKind::Flags,     readout::WidgetKind::Pace,
                                                 readout::WidgetKind::SessionProgram, readout::WidgetKind::Trailing};

inline constexpr double kMinProposalOpacity = 0.6;
inline constexpr double kMaxProposalOpacity = 1.0;

enum class CatalogSettingType : std::uint8_t { Toggle, Choice };

struct CatalogSetting {
    // Dotted, inside the settings' JSON value without its "kind".
    std::string_view path;
    std::string_view about;
    CatalogSettingType type = CatalogSettingType::Toggle;
    // Empty for toggles.
    std::vector<core::Json> options;
    // None: every simulator.
    std::optional<core::SimulatorKind> sim;
};

bool widget_kind_offered(readout::WidgetKind kind);

// In catalogue order; empty for flags and for every kind not offered.
std::vector<CatalogSetting> catalog_settings(readout::WidgetKind kind);

// The first setting of the kind with exactly this path.
std::optional<CatalogSetting> find_catalog_setting(readout::WidgetKind kind, std::string_view path);

// A toggle takes any boolean; a choice an equal option of the same type,
// numbers within 1e-9 of each other.
bool catalog_value_allowed(const CatalogSetting& setting, const core::Json& value);
// The value to store for an allowed one: the option it matched (so 5.0 for
// a whole-number option and a number within 1e-9 of one are stored as the
// option itself), or the boolean; none when not allowed.
std::optional<core::Json> catalog_value_match(const CatalogSetting& setting, const core::Json& value);

// {"version", "widgets", "opacity", "textSizes", "anchors", "relativeSizes"}.
core::Json describe_catalog();

}  // namespace zv::overlays
