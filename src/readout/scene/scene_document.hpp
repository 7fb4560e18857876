#pragma once

// The overlay scene document: the user's scenes of placed widgets, the
// overlays' global switch, the document revision and the schema version; its
// JSON forms (key order fixed, no extra keys accepted) and its deep copies.
// The ranges that make a document valid are scene_validation's.

#include "core/json.hpp"
#include "core/simulator_kind.hpp"
#include "readout/scene/widget_settings.hpp"
#include "readout/scene/widget_size.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::readout {

using core::SimulatorKind;

inline constexpr std::uint8_t kSceneSchemaVersion = 19;

enum class SceneSessionKind : std::uint8_t { Practice, Qualify, Race };
enum class SceneTheme : std::uint8_t { Workshop, Apex };
enum class SceneLook : std::uint8_t { Brand, Cockpit };

inline constexpr std::array kSceneSessionKinds{SceneSessionKind::Practice, SceneSessionKind::Qualify,
                                               SceneSessionKind::Race};

std::string_view scene_session_kind_text(SceneSessionKind kind);

struct NormalizedRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct Viewport {
    std::string monitor_id;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale_factor = 1;
};

struct SceneText {
    std::uint16_t scale_pct = 100;
    SceneTheme theme = SceneTheme::Workshop;
    SceneLook typeface = SceneLook::Brand;
    bool compact = false;
};

struct Widget {
    WidgetKind kind{};
    bool enabled = false;
    NormalizedRect rect;
    WidgetSize size = WidgetSize::M;
    double opacity = 1;
    // Replaced by every reader and builder; the settings' kind equals `kind` in a valid scene.
    WidgetSettings settings = WidgetSettings::of<WidgetKind::Radio>({});
};

struct Scene {
    std::string id;
    std::string name;
    std::optional<std::string> name_key;
    SimulatorKind sim = SimulatorKind::iracing;
    std::uint64_t revision = 0;
    std::vector<SceneSessionKind> assigned_session_kinds;
    std::optional<Viewport> viewport;
    std::vector<Widget> widgets;
    SceneText text;
    std::string description;
    std::uint64_t updated_at_ms = 0;
};

struct SceneSettings {
    std::uint8_t schema_version = kSceneSchemaVersion;
    std::uint64_t revision = 0;
    bool enabled = false;
    std::vector<Scene> scenes;
};

// Readers of the JSON tree (objects, or arrays of the values in field order).
// Types only; any unknown or repeated key, or a missing one (but `nameKey`
// and `viewport`), refuses the whole document.
std::expected<SceneSettings, core::JsonError> read_scene_document(const core::Json& value);
std::expected<Scene, core::JsonError> read_scene(const core::Json& value);
// `buffered`: the widget of a scene action, whose kind and settings tags may
// also take the forms that path allows.
std::expected<Widget, core::JsonError> read_widget(const core::Json& value, bool buffered = false);
std::expected<NormalizedRect, core::JsonError> read_normalized_rect(const core::Json& value);
// `buffered` as for read_widget: an enumeration may also be an object whose one member is {}.
std::expected<SceneText, core::JsonError> read_scene_text(const core::Json& value, bool buffered = false);
std::expected<Viewport, core::JsonError> read_viewport(const core::Json& value);
std::expected<SimulatorKind, core::JsonError> read_simulator_kind(const core::Json& value, bool buffered = false);
std::expected<SceneSessionKind, core::JsonError> read_scene_session_kind(const core::Json& value, bool buffered = false);

// Compact text, every key always, in declared order.
void serialize_scene_document(std::string& out, const SceneSettings& document);
std::string serialize_scene_document(const SceneSettings& document);
// One widget and one scene text look in the document's compact form.
void append_widget(std::string& out, const Widget& widget);
void append_scene_text(std::string& out, const SceneText& text);
// The same keys in the same order, as a tree (the upgrades add widgets to trees).
core::Json widget_to_value(const Widget& widget);

Scene clone_scene(const Scene& scene);

// Field by field; floats compare as numbers (a NaN is never equal).
bool widgets_equal(const Widget& a, const Widget& b);
bool scenes_equal(const Scene& a, const Scene& b);

// For each widget of `layout` in order, the first widget of `widgets` with its
// kind exists and equals it; lists of different lengths are unequal.
bool widget_layout_equal(const std::vector<Widget>& widgets, const std::vector<Widget>& layout);

}  // namespace zv::readout
