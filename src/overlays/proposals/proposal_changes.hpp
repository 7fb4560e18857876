#pragma once

// What accepting a proposal would change, in the plain items of its card:
// found by comparing the scenes before and after each planned action.

#include "core/json.hpp"
#include "readout/scene/scene_actions.hpp"
#include "readout/scene/scene_document.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::overlays {

enum class ProposalChangeKind : std::uint8_t {
    OverlaysOn,
    OverlaysOff,
    SceneCreated,
    SceneDeleted,
    SceneRenamed,
    SessionAssigned,
    SessionUnassigned,
    LayoutReplaced,
    WidgetShown,
    WidgetHidden,
    WidgetMoved,
    WidgetResized,
    WidgetOpacity,
    WidgetTextSize,
    WidgetSetting,
};

inline constexpr std::array<std::string_view, 15> proposal_change_names{
    "overlaysOn",      "overlaysOff",       "sceneCreated",   "sceneDeleted", "sceneRenamed",
    "sessionAssigned", "sessionUnassigned", "layoutReplaced", "widgetShown",  "widgetHidden",
    "widgetMoved",     "widgetResized",     "widgetOpacity",  "widgetTextSize", "widgetSetting"};

// The fields a kind does not have stay unset; `from` and `to` hold the old
// and new name, opacity, size letter or setting value.
struct ProposalChange {
    ProposalChangeKind kind{};
    std::string scene_id;
    std::string name;
    std::optional<SimulatorKind> sim;
    std::optional<readout::SceneSessionKind> session;
    std::optional<std::string> from_scene;
    std::optional<readout::WidgetKind> widget;
    std::string path;
    core::Json from;
    core::Json to;
};

struct SettingDifference {
    std::string path;
    core::Json from;
    core::Json to;
};

// Numbers within 1e-9 are equal; objects are compared key by key in byte
// order (the top level's "kind" skipped); anything else differs whole.
std::vector<SettingDifference> diff_setting_values(std::string_view prefix, const core::Json& a, const core::Json& b);

// The changes of one applied action, in the card's order.
std::vector<ProposalChange> scene_action_changes(const std::vector<readout::Scene>& before, bool enabled_before,
                                                 const std::vector<readout::Scene>& after, bool enabled_after,
                                                 const readout::SceneAction& action);

// The card's JSON form: "change" first, then the kind's own keys.
core::Json proposal_change_json(const ProposalChange& change);

}  // namespace zv::overlays
