#pragma once

// What a valid scene document is, and the scenes the system starts from: the
// six built-in scenes and the recommended widgets of a simulator and a
// session kind.

#include "readout/scene/scene_document.hpp"

#include <cstdint>
#include <vector>

namespace zv::readout {

enum class SceneValidationStatus : std::uint8_t { Valid, UnsupportedSchema, Invalid, InvalidGeometry };

inline constexpr std::uint64_t kMaxSceneRevision = (std::uint64_t{1} << 53) - 2;
inline constexpr std::uint64_t kMaxUpdatedAtMs = (std::uint64_t{1} << 53) - 1;
inline constexpr std::size_t kMaxScenesPerSimulator = 20;
inline constexpr std::size_t kMaxDescriptionChars = 140;

// Pure; the rules in order, the first that fails decides.
SceneValidationStatus validate_scene_document(const SceneSettings& document);

// The description rule: trimmed already, at most 140 characters, no control character.
bool description_acceptable(std::string_view description);

// The settings adjusted to the simulator: the iRating column of both
// relative tables on for iRacing and off for Le Mans Ultimate, the fuel
// widget's virtual energy off for iRacing; every other kind unchanged.
WidgetSettings settings_for_simulator(const WidgetSettings& settings, SimulatorKind sim);

// The placement, opacity and size of a kind among the recommended widgets.
NormalizedRect default_widget_rect(WidgetKind kind);
double default_widget_opacity(WidgetKind kind);

// A disabled widget of the kind at its default place, with the kind's default
// settings for the simulator: what the upgrades add to old scenes.
Widget added_widget(WidgetKind kind, SimulatorKind sim);

// The 24 recommended widgets, one per kind in kind order.
std::vector<Widget> default_scene_widgets(SimulatorKind sim, SceneSessionKind session);

// The six built-in scenes; the overlays off.
SceneSettings builtin_scenes();

}  // namespace zv::readout
