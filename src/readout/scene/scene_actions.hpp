#pragma once

// The closed set of changes to the scene document, their JSON form, and
// apply_scene_actions: a list applied all or nothing to a document against
// an expected revision. It takes no lock and writes no file; the store's
// commit_scene_actions does both around it.

#include "core/json.hpp"
#include "readout/scene/scene_document.hpp"
#include "readout/scene/scene_validation.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

namespace zv::readout {

namespace scene_action {
struct Create {
    std::string id;
    SimulatorKind sim{};
    std::string name;
};
struct SetWidget {
    std::string id;
    Widget widget;
};
struct SetEnabled {
    bool enabled = false;
};
struct ClearWidgets {
    std::string id;
};
struct SetDescription {
    std::string id;
    std::string description;
};
struct Rename {
    std::string id;
    std::string name;
};
struct SetText {
    std::string id;
    SceneText text;
};
struct Assign {
    std::string id;
    SceneSessionKind kind{};
    bool assigned = false;
};
struct Duplicate {
    std::string id;
    std::string new_id;
    SimulatorKind target_sim{};
    std::string name;
};
struct ApplyRecommended {
    std::string id;
    SceneSessionKind session{};
    bool confirm_replace = false;
};
struct Delete {
    std::string id;
};
}  // namespace scene_action

// In the order of the "type" names (create ... delete); values are owned, so a copy is deep.
using SceneAction = std::variant<scene_action::Create, scene_action::SetWidget, scene_action::SetEnabled,
                                 scene_action::ClearWidgets, scene_action::SetDescription, scene_action::Rename,
                                 scene_action::SetText, scene_action::Assign, scene_action::Duplicate,
                                 scene_action::ApplyRecommended, scene_action::Delete>;

enum class SceneActionStatus : std::uint8_t {
    Applied,
    RevisionConflict,
    Invalid,
    NotFound,
    LastScene,
    SceneLimit,
    ConfirmationRequired,
    UnsupportedSchema,
    InvalidGeometry,
};

// An object tagged by "type" (anywhere among its members) or an array of the
// type and then the fields in order.
std::expected<SceneAction, core::JsonError> read_scene_action(const core::Json& value);

// Applies the list to a working copy; only when every action applied and the
// result is valid does the document take the copy's scenes and `enabled`,
// with its revision the expected one plus one.
SceneActionStatus apply_scene_actions(SceneSettings& document, std::uint64_t expected_revision,
                                      std::span<const SceneAction> actions);

// The id of the scene the action works on; none for setEnabled.
const std::string* scene_action_target(const SceneAction& action);

}  // namespace zv::readout
