/*
 * Decides whether a scene document is valid and builds the built-in document. Validation goes from
 * the document to its scenes and on to their widgets and returns the first failing status, so the
 * order of the checks decides what a document with several faults reports. builtin_scenes goes
 * from a table row to a scene, with default_scene_widgets filling in its widgets through
 * added_widget. Both halves use the numeric value of WidgetKind as an array index, for the flags
 * of kinds already seen and for the default rectangles, so the enum has to run from 0 without
 * gaps.
 */
#include "readout/scene/scene_validation.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace zv::readout {

namespace {

// 1 plus 2^-52: a rectangle's far edge may reach the next float above 1.
constexpr double kMaxRectEdge = 1.0000000000000002;

// Rows must stay in the order of the enum. std::array zero-fills rows that are left out, and a
// rectangle without width fails geometry_acceptable, so a new kind needs its own row here.
constexpr std::array<NormalizedRect, widget_kind_count> kDefaultRects{{
    {0.36, 0.2, 0.28, 0.1},       // engineerCard
    {0.02, 0.03, 0.16, 0.08},     // radio
    {0.74, 0.56, 0.24, 0.12},     // lapObjective
    {0.38, 0.32, 0.24, 0.12},     // cornerDelta
    {0.74, 0.3, 0.24, 0.24},      // stintCorners
    {0.02, 0.13, 0.24, 0.15},     // pitSummary
    {0.7, 0.68, 0.27, 0.2},       // relative
    {0.5, 0.5, 0.2, 0.16},        // classRelative
    {0.02, 0.3, 0.24, 0.4},       // standings
    {0.26, 0.5, 0.22, 0.16},      // strategy
    {0.36, 0.84, 0.28, 0.12},     // inputs
    {0.4, 0.08, 0.2, 0.11},       // deltaBar
    {0.74, 0.3, 0.24, 0.2},       // fuel
    {0.74, 0.52, 0.12, 0.14},     // tyres
    {0.4, 0.01, 0.2, 0.05},       // sessionInfo
    {0.86, 0.03, 0.12, 0.2},      // trackMap
    {0.4, 0.7, 0.2, 0.1},         // brakingCue
    {0.64, 0.84, 0.34, 0.14},     // liveCompare
    {0.02, 0.72, 0.24, 0.18},     // pace
    {0.62, 0.02, 0.2, 0.1},       // flags
    {0.015, 0.395, 0.235, 0.215}, // sessionProgram
    {0.545, 0.41, 0.035, 0.1},    // pedals
    {0.371, 0.447, 0.156, 0.059}, // trailing
    {0.03, 0.36, 0.11, 0.28},     // referenceLine
}};

// Holds views into string literals, so a row owns no memory and the table can be constexpr.
struct BuiltinScene {
    std::string_view id;
    SimulatorKind sim;
    SceneSessionKind session;
    std::string_view name;
    std::string_view name_key;
};

// One scene for each simulator and session kind. This meets both document rules at once: each
// simulator has a scene, and no session kind is held by two scenes of one simulator.
constexpr std::array<BuiltinScene, 6> kBuiltinScenes{{
    {"iracing-practice", SimulatorKind::iracing, SceneSessionKind::Practice, "Practice", "overlays.scenes.practice"},
    {"iracing-qualify", SimulatorKind::iracing, SceneSessionKind::Qualify, "Qualify", "overlays.scenes.qualify"},
    {"iracing-race", SimulatorKind::iracing, SceneSessionKind::Race, "Race", "overlays.scenes.race"},
    {"lmu-practice", SimulatorKind::lmu, SceneSessionKind::Practice, "LMU practice", "overlays.scenes.lmuPractice"},
    {"lmu-qualify", SimulatorKind::lmu, SceneSessionKind::Qualify, "LMU qualify", "overlays.scenes.lmuQualify"},
    {"lmu-race", SimulatorKind::lmu, SceneSessionKind::Race, "LMU race", "overlays.scenes.lmuRace"},
}};

// Practice leaves the switch and shares the final return with values outside the enum.
CalloutProfile callout_profile_for(SceneSessionKind session) {
    switch (session) {
        case SceneSessionKind::Qualify: return qualify_callout_profile();
        case SceneSessionKind::Race: return race_callout_profile();
        case SceneSessionKind::Practice: break;
    }
    return practice_callout_profile();
}

// A kind without a case starts disabled. Practice gets flags, pace and session program; qualifying
// gets flags, relative and standings; a race gets flags, relative, standings and pace.
bool enabled_by_default(WidgetKind kind, SceneSessionKind session) {
    switch (kind) {
        case WidgetKind::Flags: return true;
        case WidgetKind::Relative:
        case WidgetKind::Standings: return session != SceneSessionKind::Practice;
        case WidgetKind::Pace: return session != SceneSessionKind::Qualify;
        case WidgetKind::SessionProgram: return session == SceneSessionKind::Practice;
        default: return false;
    }
}

// UTF-16 code units of valid UTF-8 text: a character beyond U+FFFF counts 2.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    // Forty characters beyond U+FFFF count 80 units and just fit the limit for scene names; a
    // forty-first would not.
    for (const char32_t cp : core::code_points_of(text)) units += cp > 0xFFFF ? 2 : 1;
    return units;
}

// Accepts 1 to 128 ASCII letters, digits, dashes and underscores. The explicit ranges keep the
// result independent of the locale, unlike std::isalnum.
bool id_acceptable(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Trimming serves only to refuse a monitor id of nothing but white space; the limit of 128 bytes
// applies to the untrimmed id.
bool viewport_acceptable(const Viewport& v) {
    const std::string_view monitor = core::trim_white_space(v.monitor_id);
    return !monitor.empty() && v.monitor_id.size() <= 128 && v.width >= 320 && v.width <= 32768 &&
           v.height >= 200 && v.height <= 32768 && std::isfinite(v.scale_factor) && v.scale_factor >= 0.5 &&
           v.scale_factor <= 4;
}

// x and y may be 0, but width and height must be above it. With x at 0.74 a width of 0.24 ends at
// 0.98 and passes, while 0.3 would end at 1.04 and fail.
bool geometry_acceptable(const Widget& w) {
    const NormalizedRect& r = w.rect;
    const bool finite = std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
    return finite && r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && r.x + r.width <= kMaxRectEdge &&
           r.y + r.height <= kMaxRectEdge && std::isfinite(w.opacity) && w.opacity >= 0.35 && w.opacity <= 1;
}

// `earlier` holds the scenes in front of this one, so a repeated id is found at its second
// occurrence. InvalidGeometry is returned only when all other rules of the scene hold.
SceneValidationStatus validate_scene(const Scene& scene, std::span<const Scene> earlier) {
    using enum SceneValidationStatus;
    if (!id_acceptable(scene.id)) return Invalid;
    if (core::trim_white_space(scene.name).empty()) return Invalid;
    // The encoding is tested before the units are counted, because utf16_units expects valid
    // UTF-8.
    if (!core::is_valid_utf8(scene.name) || utf16_units(scene.name) > 80 || scene.revision > kMaxSceneRevision) {
        return Invalid;
    }
    if (std::any_of(earlier.begin(), earlier.end(), [&](const Scene& s) { return s.id == scene.id; })) return Invalid;
    if (!description_acceptable(scene.description)) return Invalid;
    if (scene.updated_at_ms > kMaxUpdatedAtMs) return Invalid;
    const auto& kinds = scene.assigned_session_kinds;
    if (kinds.size() > 3) return Invalid;
    // A kind listed twice must be caught here: the count in validate_scene_document takes a scene
    // once however often it repeats the kind.
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (std::find(kinds.begin() + static_cast<std::ptrdiff_t>(i) + 1, kinds.end(), kinds[i]) != kinds.end()) {
            return Invalid;
        }
    }
    if (scene.widgets.size() != widget_kind_count) return Invalid;
    if (scene.viewport && !viewport_acceptable(*scene.viewport)) return Invalid;
    // Steps of ten from 80 to 200: 110 passes, 115 does not.
    if (scene.text.scale_pct < 80 || scene.text.scale_pct > 200 || scene.text.scale_pct % 10 != 0) return Invalid;
    // With exactly widget_kind_count widgets and no kind twice, each kind is present once, so no
    // search for missing kinds is needed. The kind must already be a declared enumerator, as it
    // indexes the array directly.
    std::array<bool, widget_kind_count> seen{};
    for (const Widget& w : scene.widgets) {
        auto& slot = seen[static_cast<std::size_t>(w.kind)];
        if (slot) return Invalid;
        slot = true;
    }
    for (const Widget& w : scene.widgets) {
        // The settings carry a kind of their own, which must agree with the widget's; 2 is the
        // check code for valid settings.
        if (w.settings.kind() != w.kind || validate_widget_settings(w.settings) != 2) return Invalid;
    }
    // Geometry gets a pass of its own after the settings. In a shared loop, a bad rectangle in the
    // first widget would hide invalid settings in a later one and change the status.
    for (const Widget& w : scene.widgets) {
        if (!geometry_acceptable(w)) return InvalidGeometry;
    }
    return Valid;
}

}  // namespace

// Trimming can only shorten the text, so equal sizes mean there was no outer white space. An empty
// description passes.
bool description_acceptable(std::string_view description) {
    return core::is_valid_utf8(description) && core::trim_white_space(description).size() == description.size() &&
           core::code_point_count(description) <= kMaxDescriptionChars && !core::has_control_character(description);
}

SceneValidationStatus validate_scene_document(const SceneSettings& document) {
    using enum SceneValidationStatus;
    // Comes first, so a document of another schema is reported as such even when it breaks further
    // rules.
    if (document.schema_version != kSceneSchemaVersion) return UnsupportedSchema;
    if (document.revision > kMaxSceneRevision) return Invalid;
    if (document.scenes.empty()) return Invalid;
    // These counts run before any single scene is examined: a simulator without scenes gives
    // Invalid even if some scene also has bad geometry.
    for (const SimulatorKind sim : {SimulatorKind::iracing, SimulatorKind::lmu}) {
        const auto of_sim = std::count_if(document.scenes.begin(), document.scenes.end(),
                                          [&](const Scene& s) { return s.sim == sim; });
        if (of_sim < 1 || static_cast<std::size_t>(of_sim) > kMaxScenesPerSimulator) return Invalid;
        for (const SceneSessionKind kind : kSceneSessionKinds) {
            const auto holding = std::count_if(document.scenes.begin(), document.scenes.end(), [&](const Scene& s) {
                return s.sim == sim && std::find(s.assigned_session_kinds.begin(), s.assigned_session_kinds.end(),
                                                 kind) != s.assigned_session_kinds.end();
            });
            // Zero is allowed, so a session kind may be left without a scene.
            if (holding > 1) return Invalid;
        }
    }
    const std::span<const Scene> scenes(document.scenes);
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        // first(i) is empty for the first scene and leaves out the scene itself, which would
        // otherwise count as its own duplicate.
        if (const auto status = validate_scene(scenes[i], scenes.first(i)); status != Valid) return status;
    }
    return Valid;
}

// Changes a copy, and at most one branch applies since the settings hold a single kind. The rating
// column is set in both directions, while virtual energy is only ever switched off and otherwise
// keeps its value.
WidgetSettings settings_for_simulator(const WidgetSettings& settings, SimulatorKind sim) {
    WidgetSettings out = settings;
    if (auto* relative = out.get_if<WidgetKind::Relative>()) relative->columns.irating = sim == SimulatorKind::iracing;
    if (auto* relative = out.get_if<WidgetKind::ClassRelative>()) relative->columns.irating = sim == SimulatorKind::iracing;
    if (auto* fuel = out.get_if<WidgetKind::Fuel>(); fuel && sim == SimulatorKind::iracing) {
        fuel->show_virtual_energy = false;
    }
    return out;
}

NormalizedRect default_widget_rect(WidgetKind kind) { return kDefaultRects[static_cast<std::size_t>(kind)]; }

double default_widget_opacity(WidgetKind kind) {
    return kind == WidgetKind::Pedals || kind == WidgetKind::Trailing ? 0.9 : 0.62;
}

Widget added_widget(WidgetKind kind, SimulatorKind sim) {
    return Widget{.kind = kind,
                  .enabled = false,
                  .rect = default_widget_rect(kind),
                  .size = WidgetSize::M,
                  .opacity = default_widget_opacity(kind),
                  .settings = settings_for_simulator(default_widget_settings(kind), sim)};
}

std::vector<Widget> default_scene_widgets(SimulatorKind sim, SceneSessionKind session) {
    std::vector<Widget> widgets;
    widgets.reserve(widget_kind_count);
    for (std::size_t i = 0; i < widget_kind_count; ++i) {
        const auto kind = static_cast<WidgetKind>(i);
        Widget widget = added_widget(kind, sim);
        // The session decides just two things, this flag and the engineer card's callout profile;
        // the rest of the widget depends on kind and simulator.
        widget.enabled = enabled_by_default(kind, session);
        if (auto* card = widget.settings.get_if<WidgetKind::EngineerCard>()) card->profile = callout_profile_for(session);
        widgets.push_back(std::move(widget));
    }
    return widgets;
}

// Members not assigned here, such as the schema version and the revisions, keep the defaults of
// their types.
SceneSettings builtin_scenes() {
    SceneSettings document;
    for (const BuiltinScene& b : kBuiltinScenes) {
        Scene scene;
        scene.id = b.id;
        scene.name = b.name;
        scene.name_key = std::string(b.name_key);
        scene.sim = b.sim;
        scene.assigned_session_kinds = {b.session};
        scene.widgets = default_scene_widgets(b.sim, b.session);
        document.scenes.push_back(std::move(scene));
    }
    return document;
}

}  // namespace zv::readout
