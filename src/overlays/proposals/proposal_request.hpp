#pragma once

// What the engineer sends when it proposes an overlay change: a change of the
// scenes (actions against the revision it read) or a switch of the in-game
// overlays. The reader is strict, so that a wrong name reaches the engineer
// at once instead of being dropped; whether a request is acceptable is the
// proposal checks' question.

#include "core/json.hpp"
#include "overlays/editor/placement_geometry.hpp"
#include "readout/scene/scene_actions.hpp"
#include "readout/scene/scene_document.hpp"
#include "readout/scene/widget_kind.hpp"
#include "readout/scene/widget_size.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::overlays {

inline constexpr std::array<std::string_view, 9> placement_anchor_names{
    "topLeft", "top", "topRight", "left", "center", "right", "bottomLeft", "bottom", "bottomRight"};

struct PlaceWidget {
    std::string scene_id;
    readout::WidgetKind kind{};
    std::optional<PlacementAnchor> anchor;
    std::optional<readout::WidgetSize> size;
    std::optional<readout::NormalizedRect> rect;
};

struct EditWidget {
    std::string scene_id;
    readout::WidgetKind kind{};
    std::optional<bool> enabled;
    std::optional<double> opacity;
    std::optional<readout::WidgetSize> text_size;
    // An object of setting paths and values; judged by the checks.
    std::optional<core::Json> settings;
};

// In the order the reader tells them apart: a scene store action, a placement, an edit.
using ProposalAction = std::variant<readout::SceneAction, PlaceWidget, EditWidget>;

struct SceneRequest {
    std::uint64_t base_revision = 0;
    std::optional<std::string> target_display_id;
    std::vector<ProposalAction> actions;
    std::optional<std::string> note;
};

enum class RuntimeAction : std::uint8_t { Arm, Hide };

struct RuntimeRequest {
    RuntimeAction action = RuntimeAction::Arm;
    std::optional<std::string> note;
};

using ProposalRequest = std::variant<SceneRequest, RuntimeRequest>;

// The value under the tool's "proposal" key (null when it has none). The
// error is one text naming the offending key, value or type by its wire name.
std::expected<ProposalRequest, std::string> parse_proposal_request(const core::Json& value);

std::string_view runtime_action_name(RuntimeAction action);

}  // namespace zv::overlays
