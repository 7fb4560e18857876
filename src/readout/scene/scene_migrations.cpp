/*
 * Brings the stored text of a scene document to the current schema, or says why it can't be used.
 * The text is parsed strictly once, and its declared version picks the route: current documents
 * are only cleaned, newer ones lose the widgets of unknown kind, versions 1 and 2 are read field
 * by field into structs, and versions 3 to 18 are edited as a JSON tree. Before either old route,
 * a list of markers refuses documents that hold content from a later version than they declare.
 * The tree steps edit in place and may stop halfway, so a tree whose step failed must be dropped.
 * Every accepted document has passed validation in its final form.
 */
#include "readout/scene/scene_migrations.hpp"

#include "readout/scene/scene_store_file.hpp"
#include "readout/scene/scene_validation.hpp"

#include <array>
#include <limits>

namespace zv::readout {

namespace {

using core::Json;
using core::JsonError;
using Kind = SceneUpgradeOutcome::Kind;

// Every refusal leaves the document empty and the source version 0, so only the reason carries
// information.
SceneUpgradeOutcome rejected(SceneRejectReason reason) {
    return SceneUpgradeOutcome{.kind = Kind::Rejected, .document = {}, .source_version = 0, .reason = reason};
}

// ---- walking the tree -------------------------------------------------------

Json* scenes_of(Json& tree) {
    auto it = tree.find("scenes");
    return it != tree.end() && it->is_array() ? &*it : nullptr;
}

// Gives null both for a value that is no object and for an absent key, so lookups can be chained
// without checks. The pointer leads into the tree itself: adding or erasing keys of the same
// object may invalidate it.
Json* member(Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Json* object_member(Json& object, std::string_view key) {
    Json* m = member(object, key);
    return m != nullptr && m->is_object() ? m : nullptr;
}

Json* widgets_of(Json& scene) {
    Json* w = member(scene, "widgets");
    return w != nullptr && w->is_array() ? w : nullptr;
}

// Compares the raw string, because the steps run before any typed reading; a widget with a missing
// or non-string kind matches nothing.
bool kind_is(const Json& widget, std::string_view kind) {
    if (!widget.is_object()) return false;
    auto it = widget.find("kind");
    return it != widget.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

// A scene without a widgets array also gives false, so callers that must tell that case apart
// check widgets_of themselves.
bool has_widget_of(Json& scene, std::string_view kind) {
    Json* widgets = widgets_of(scene);
    if (widgets == nullptr) return false;
    for (const Json& w : *widgets) {
        if (kind_is(w, kind)) return true;
    }
    return false;
}

// Calls f(widget) for every widget object of every scene of the right shape.
template <class F>
void each_widget(Json& tree, F f) {
    // Values of the wrong shape are passed over silently here. Refusing them is left to the steps
    // built on every_scene and to the typed reading at the end.
    Json* scenes = scenes_of(tree);
    if (scenes == nullptr) return;
    for (Json& scene : *scenes) {
        Json* widgets = widgets_of(scene);
        if (widgets == nullptr) continue;
        for (Json& widget : *widgets) {
            if (widget.is_object()) f(widget);
        }
    }
}

// ---- later-version markers ---------------------------------------------------

struct Marker {
    std::uint64_t newest_refused;  // refused for declared versions 1 to this
    bool reference_line = false;
    // Slots a marker doesn't fill stay empty strings, which holds_any skips; without that skip, a
    // settings object with an empty key would count as marked.
    std::array<std::string_view, 2> settings_keys{};
    std::array<std::string_view, 3> callout_keys{};
};

// Newest first.
constexpr std::array<Marker, 10> kMarkers{{
    {.newest_refused = 18, .reference_line = true},
    {.newest_refused = 17, .settings_keys = {"disabledPositionPurposes"}},
    {.newest_refused = 16, .settings_keys = {"pitLimiterReminders"}},
    {.newest_refused = 15,
     .settings_keys = {"setupNamePatterns"},
     .callout_keys = {"SESSION_START_CONDITIONS", "RACE_START_CONDITIONS", "SETUP_NAME_WARNING"}},
    {.newest_refused = 14, .callout_keys = {"PIT_EXIT_REQUESTED_RECAP"}},
    {.newest_refused = 13, .settings_keys = {"gapAlerts"}, .callout_keys = {"GAP_THRESHOLD", "GAP_TREND"}},
    {.newest_refused = 12, .callout_keys = {"OPPONENT_PIT_LEADER", "OPPONENT_PIT_NEARBY"}},
    {.newest_refused = 11, .callout_keys = {"FLAG_CROSSED", "TEN_TO_GO", "FIVE_TO_GO"}},
    {.newest_refused = 10, .callout_keys = {"PIT_SERVICE_REQUESTS"}},
    {.newest_refused = 9,
     .settings_keys = {"pitSpeedingToneEnabled", "pitSpeedingToneVolume"},
     .callout_keys = {"PIT_SPEEDING"}},
}};

bool holds_any(Json& object, std::span<const std::string_view> keys) {
    for (std::string_view key : keys) {
        if (!key.empty() && object.contains(key)) return true;
    }
    return false;
}

// Tells whether one widget or more carries content that came after marker.newest_refused. The kind
// is tested before the settings, so a reference line counts even when its settings are missing or
// no object.
bool marker_present(Json& tree, const Marker& marker) {
    bool found = false;
    each_widget(tree, [&](Json& widget) {
        if (marker.reference_line && kind_is(widget, "referenceLine")) found = true;
        Json* settings = object_member(widget, "settings");
        if (settings == nullptr) return;
        if (holds_any(*settings, marker.settings_keys)) found = true;
        if (Json* callouts = object_member(*settings, "disabledCallouts"); callouts && holds_any(*callouts, marker.callout_keys)) {
            found = true;
        }
    });
    return found;
}

// ---- the JSON steps -----------------------------------------------------------

Json added_widget_value(WidgetKind kind) { return widget_to_value(added_widget(kind, SimulatorKind::iracing)); }

// Runs `each` on every scene; false (the step fails) without a scenes array
// or when `each` refuses a scene.
template <class F>
bool every_scene(Json& tree, F each) {
    // An empty scenes array passes. When a scene is refused, the scenes before it keep their
    // edits, so the caller must not go on with the tree.
    Json* scenes = scenes_of(tree);
    if (scenes == nullptr) return false;
    for (Json& scene : *scenes) {
        if (!each(scene)) return false;
    }
    return true;
}

// Version 3 scenes have no text look. One that is already there contradicts the declared version
// and fails the step rather than being overwritten.
bool add_scene_text(Json& tree) {
    return every_scene(tree, [](Json& scene) {
        if (!scene.is_object() || scene.contains("text")) return false;
        scene["text"] = Json{{"scalePct", 100}, {"theme", "workshop"}, {"typeface", "brand"}, {"compact", false}};
        return true;
    });
}

// Both old keys must be present, or the step fails. Their values aren't carried over: each scene
// gets the same theme and typeface, while its other text keys stay.
bool replace_text_font(Json& tree) {
    return every_scene(tree, [](Json& scene) {
        Json* text = object_member(scene, "text");
        if (text == nullptr || !text->contains("font") || !text->contains("weight")) return false;
        text->erase("font");
        text->erase("weight");
        (*text)["theme"] = "workshop";
        (*text)["typeface"] = "brand";
        return true;
    });
}

// One of the two keys being present is enough to refuse the scene, so stored values are never
// replaced by the blanks.
bool add_description_and_time(Json& tree) {
    return every_scene(tree, [](Json& scene) {
        if (!scene.is_object() || scene.contains("description") || scene.contains("updatedAtMs")) return false;
        scene["description"] = "";
        scene["updatedAtMs"] = 0;
        return true;
    });
}

// Refuses a scene that already has either kind, since appending would give it two widgets of that
// kind.
bool add_pedals_and_trailing(Json& tree) {
    return every_scene(tree, [](Json& scene) {
        Json* widgets = widgets_of(scene);
        if (widgets == nullptr || has_widget_of(scene, "pedals") || has_widget_of(scene, "trailing")) return false;
        widgets->push_back(added_widget_value(WidgetKind::Pedals));
        widgets->push_back(added_widget_value(WidgetKind::Trailing));
        return true;
    });
}

// Unlike add_pedals_and_trailing, this accepts a scene that already has the widget and skips
// malformed ones; schema7_changes and final_step run after it and refuse those.
void add_missing_trailing(Json& tree) {
    Json* scenes = scenes_of(tree);
    if (scenes == nullptr) return;
    for (Json& scene : *scenes) {
        Json* widgets = widgets_of(scene);
        if (widgets != nullptr && !has_widget_of(scene, "trailing")) {
            widgets->push_back(added_widget_value(WidgetKind::Trailing));
        }
    }
}

void clamp_trailing_time_scale(Json& tree) {
    each_widget(tree, [](Json& widget) {
        if (!kind_is(widget, "trailing")) return;
        Json* settings = object_member(widget, "settings");
        Json* scale = settings != nullptr ? member(*settings, "timeScalePct") : nullptr;
        if (scale == nullptr || !scale->is_number_integer()) return;
        const auto v = scale->get<std::int64_t>();
        // Only multiples of 25 above 200 and up to 400 are lowered: 225 and 400 both become 200. A
        // value such as 210 is left as it is for the final reading to judge.
        if (v >= 201 && v <= 400 && v % 25 == 0) *scale = 200;
    });
}

void erase_from_members(Json& object, std::string_view key) {
    for (std::string_view pedal : {"throttle", "brake", "clutch"}) {
        if (Json* m = object_member(object, pedal)) m->erase(key);
    }
}

// Merges the two old bar widths into one, their sum: 6 unfiltered and 4 filtered give a barWidth
// of 10. If barWidth already exists, or either old width is missing or not an unsigned number, the
// widths are left untouched.
void pedal_bar_rule(Json& object) {
    if (!object.is_object()) return;
    Json* unfiltered = member(object, "barWidthUnfiltered");
    Json* filtered = member(object, "barWidthFiltered");
    if (!object.contains("barWidth") && unfiltered != nullptr && filtered != nullptr &&
        unfiltered->is_number_unsigned() && filtered->is_number_unsigned()) {
        // The numbers are copied out before the erases below, after which the two pointers must
        // not be used.
        const auto a = unfiltered->get<std::uint64_t>();
        const auto b = filtered->get<std::uint64_t>();
        // The sum stops at the largest value instead of wrapping round. With a at the maximum and
        // b at 1, max - b is less than a, so the maximum is stored; a wrapped sum would be 0 and
        // look like a small width.
        const std::uint64_t sum = a > std::numeric_limits<std::uint64_t>::max() - b
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : a + b;
        object.erase("barWidthUnfiltered");
        object.erase("barWidthFiltered");
        object["barWidth"] = sum;
    }
    // This runs whether or not the widths were merged.
    if (Json* bars = object_member(object, "bars")) erase_from_members(*bars, "showFiltered");
}

// Applied to versions 3 to 7, after the steps that add widgets. It rewrites the pedal settings
// both in the pedals widget and in the copy nested inside the trailing widget.
bool schema7_changes(Json& tree) {
    return every_scene(tree, [](Json& scene) {
        if (!scene.is_object()) return false;
        // Adds the flag only where it is missing, so a stored choice survives. Version 3 scenes
        // already got it from add_scene_text, but replace_text_font doesn't add it for version 4.
        if (Json* text = object_member(scene, "text"); text != nullptr && !text->contains("compact")) {
            (*text)["compact"] = false;
        }
        Json* widgets = widgets_of(scene);
        // A missing widgets array isn't refused here, because final_step follows on each path and
        // refuses it.
        if (widgets == nullptr) return true;
        for (Json& widget : *widgets) {
            if (!widget.is_object()) continue;
            Json* kind = member(widget, "kind");
            Json* settings = member(widget, "settings");
            // Widgets without a string kind or without settings stay as they are; the typed
            // reading at the end decides on them.
            if (kind == nullptr || !kind->is_string() || settings == nullptr) continue;
            if (kind_is(widget, "trailing")) {
                if (Json* lines = object_member(*settings, "lines")) erase_from_members(*lines, "raw");
                if (Json* pedals = object_member(*settings, "pedals")) {
                    if (Json* inner = member(*pedals, "settings")) pedal_bar_rule(*inner);
                }
            } else if (kind_is(widget, "pedals")) {
                pedal_bar_rule(*settings);
            }
        }
        return true;
    });
}

// Every scene an object with a widgets array, and no widget's settings holding a forbidden key.
bool settings_free_of(Json& tree, std::span<const std::string_view> keys, std::string_view callout) {
    // Widgets without a settings object can't hold a forbidden key and are passed over, but a
    // scene without a widgets array fails the check.
    return every_scene(tree, [&](Json& scene) {
        Json* widgets = widgets_of(scene);
        if (widgets == nullptr) return false;
        for (Json& widget : *widgets) {
            Json* settings = object_member(widget, "settings");
            if (settings == nullptr) continue;
            if (holds_any(*settings, keys)) return false;
            // An empty callout means there is no callout to look for, as in the version 8 check.
            if (!callout.empty()) {
                if (Json* callouts = object_member(*settings, "disabledCallouts"); callouts && callouts->contains(callout)) {
                    return false;
                }
            }
        }
        return true;
    });
}

// Checks all scenes before it adds to the first one. A scene that already has a reference line is
// refused, since it would end up with two.
bool final_step(Json& tree) {
    const bool ready = every_scene(tree, [](Json& scene) {
        return widgets_of(scene) != nullptr && !has_widget_of(scene, "referenceLine");
    });
    if (!ready) return false;
    // The check above proved that the scenes array and each widgets array exist, so the pointers
    // are used without a test.
    for (Json& scene : *scenes_of(tree)) widgets_of(scene)->push_back(added_widget_value(WidgetKind::ReferenceLine));
    return true;
}

// Enters the chain at the declared version and falls through the later steps. Version 4 replaces
// the font, then adds the description and time, then the pedals and trailing widgets, then makes
// the schema 7 changes and adds the reference line. Versions 10 to 18 need only the last step.
// Each path ends in final_step, and false means the document can't be upgraded.
bool run_json_steps(Json& tree, std::uint64_t version) {
    static constexpr std::array<std::string_view, 1> kDisabledCallouts{"disabledCallouts"};
    static constexpr std::array<std::string_view, 2> kPitSpeeding{"pitSpeedingToneEnabled", "pitSpeedingToneVolume"};
    (void)strip_retired_settings(tree);
    switch (version) {
        case 3:
            if (!add_scene_text(tree)) return false;
            [[fallthrough]];
        case 4:
            // Version 3 also falls through to here, but the text add_scene_text just gave it has
            // no font or weight, so replace_text_font would refuse it.
            if (version == 4 && !replace_text_font(tree)) return false;
            [[fallthrough]];
        case 5:
            if (!add_description_and_time(tree)) return false;
            [[fallthrough]];
        case 6:
            if (!add_pedals_and_trailing(tree)) return false;
            return schema7_changes(tree) && final_step(tree);
        // Version 7 scenes may or may not have the trailing widget, so it is added only where
        // missing.
        case 7:
            add_missing_trailing(tree);
            clamp_trailing_time_scale(tree);
            return schema7_changes(tree) && final_step(tree);
        case 8: return settings_free_of(tree, kDisabledCallouts, {}) && final_step(tree);
        case 9: return settings_free_of(tree, kPitSpeeding, "PIT_SPEEDING") && final_step(tree);
        default: return final_step(tree);
    }
}

// ---- schemas 1 and 2: typed readings of the old forms ------------------------

constexpr std::array<std::string_view, 4> kOldDocumentFields{"schemaVersion", "revision", "enabled", "scenes"};
constexpr std::array<std::string_view, 8> kOldSceneFields{"id",       "name",    "nameKey", "sim", "revision",
                                                          "assignedSessionKinds", "viewport", "widgets"};
// Also the list of fields old_widget copies for both old versions; settings are handled apart from
// it, because version 1 has none.
constexpr std::array<std::string_view, 5> kV1WidgetFields{"kind", "enabled", "rect", "size", "opacity"};
constexpr std::array<std::string_view, 6> kV2WidgetFields{"kind", "enabled", "rect", "size", "opacity", "settings"};
constexpr core::RecordShape kOldDocumentShape{.name = "SceneSettings", .fields = kOldDocumentFields};
constexpr core::RecordShape kOldSceneShape{.name = "Scene", .fields = kOldSceneFields};
constexpr core::RecordShape kV1WidgetShape{.name = "Widget", .fields = kV1WidgetFields};
constexpr core::RecordShape kV2WidgetShape{.name = "Widget", .fields = kV2WidgetFields};

// The widget as a schema 19 tree: the stored fields with the settings the
// conversion gives, so that the reading rules are the current widget's.
std::optional<Widget> old_widget(const Json& value, std::uint64_t version, SimulatorKind sim) {
    auto record = core::Record::read(value, version == 1 ? kV1WidgetShape : kV2WidgetShape);
    if (!record) return std::nullopt;
    Json tree = Json::object();
    // Each of these fields must be present; an absent one refuses the widget and with it the whole
    // document.
    for (std::string_view field : kV1WidgetFields) {
        const Json* v = record->find(field);
        if (v == nullptr) return std::nullopt;
        tree[std::string(field)] = *v;
    }
    auto kind = deserialize_widget_kind_value(tree["kind"]);
    if (!kind) return std::nullopt;
    if (version == 1) {
        // Version 1 holds only the kinds numbered 0 to 9. old_scene appends those from 10 on, so a
        // stored one would appear twice. This ties the conversion to the order of the WidgetKind
        // enumerators.
        if (static_cast<std::size_t>(*kind) >= 10) return std::nullopt;
        tree["settings"] = widget_settings_to_value(settings_for_simulator(default_widget_settings(*kind), sim));
    } else {
        const Json* stored = record->find("settings");
        if (stored == nullptr) return std::nullopt;
        // A copy, because the stored tree is const here and the settings are about to be edited.
        // Retired keys have to go before read_widget, which refuses keys it doesn't know.
        Json settings = *stored;
        (void)strip_retired_widget_keys(*kind, settings);
        // Only a missing value is filled in; a stored bandPct is kept.
        if (*kind == WidgetKind::Pace && settings.is_object() && !settings.contains("bandPct")) settings["bandPct"] = 0.5;
        tree["settings"] = std::move(settings);
    }
    auto widget = read_widget(tree);
    if (!widget) return std::nullopt;
    return std::move(*widget);
}

// The kinds a version 2 scene lacks. The list serves both to refuse them when stored and to append
// them afterwards, so the two uses can't drift apart.
constexpr std::array<WidgetKind, 4> kSchema2Added{WidgetKind::Flags, WidgetKind::Pedals, WidgetKind::Trailing,
                                                  WidgetKind::ReferenceLine};

std::optional<Scene> old_scene(const Json& value, std::uint64_t version) {
    auto record = core::Record::read(value, kOldSceneShape);
    if (!record) return std::nullopt;
    // The text look, description and update time aren't among the old fields and keep the struct's
    // defaults. Those are the same values add_scene_text and add_description_and_time write into
    // trees, so a change to the defaults should keep the two in step.
    Scene scene;
    auto id = record->get<std::string>("id");
    auto name = record->get<std::string>("name");
    auto name_key = record->get_optional<std::string>("nameKey");
    auto revision = record->get<std::uint64_t>("revision");
    auto sim_value = record->require("sim");
    auto kinds_value = record->require("assignedSessionKinds");
    auto widgets_value = record->require("widgets");
    // nameKey may be absent, but one of the wrong type still refuses the scene.
    if (!id || !name || !name_key || !revision || !sim_value || !kinds_value || !widgets_value) return std::nullopt;
    auto sim = read_simulator_kind(**sim_value);
    auto kinds = core::read_array(**kinds_value);
    auto widgets = core::read_array(**widgets_value);
    if (!sim || !kinds || !widgets) return std::nullopt;
    scene.id = std::move(*id);
    scene.name = std::move(*name);
    scene.name_key = std::move(*name_key);
    scene.sim = *sim;
    scene.revision = *revision;
    for (const Json& k : *kinds) {
        auto kind = read_scene_session_kind(k);
        if (!kind) return std::nullopt;
        scene.assigned_session_kinds.push_back(*kind);
    }
    // An absent viewport and a null one both mean none; anything else must read as a full
    // viewport.
    if (const Json* viewport = record->find("viewport"); viewport != nullptr && !viewport->is_null()) {
        auto read = read_viewport(*viewport);
        if (!read) return std::nullopt;
        scene.viewport = std::move(*read);
    }
    // The count must match exactly. Version 2 stores 20 widgets and gains the 4 of kSchema2Added,
    // making 24; a scene with 19 is refused rather than filled up.
    if (widgets->size() != (version == 1 ? 10u : 20u)) return std::nullopt;
    for (const Json& w : *widgets) {
        auto widget = old_widget(w, version, scene.sim);
        if (!widget) return std::nullopt;
        // Stored widgets of these kinds would be doubled by the loop that appends them below.
        if (version == 2 &&
            std::find(kSchema2Added.begin(), kSchema2Added.end(), widget->kind) != kSchema2Added.end()) {
            return std::nullopt;
        }
        scene.widgets.push_back(std::move(*widget));
    }
    if (version == 1) {
        // Appends in enumerator order, with settings for the scene's own simulator, which is why
        // sim is read before the widgets.
        for (std::size_t k = 10; k < widget_kind_count; ++k) {
            scene.widgets.push_back(added_widget(static_cast<WidgetKind>(k), scene.sim));
        }
    } else {
        for (const WidgetKind k : kSchema2Added) scene.widgets.push_back(added_widget(k, scene.sim));
    }
    return scene;
}

// All or nothing: a single scene or widget that can't be read refuses the document, so no scene is
// dropped silently. The stored revision is kept, and only the schema version moves to the current
// one.
std::optional<SceneSettings> convert_old_settings(const Json& tree, std::uint64_t version) {
    auto record = core::Record::read(tree, kOldDocumentShape);
    if (!record) return std::nullopt;
    auto schema = record->get<std::uint8_t>("schemaVersion");
    auto revision = record->get<std::uint64_t>("revision");
    auto enabled = record->get<bool>("enabled");
    auto scenes_value = record->require("scenes");
    if (!schema || *schema != version || !revision || !enabled || !scenes_value) return std::nullopt;
    auto scenes = core::read_array(**scenes_value);
    if (!scenes) return std::nullopt;
    SceneSettings document{.schema_version = kSceneSchemaVersion, .revision = *revision, .enabled = *enabled, .scenes = {}};
    for (const Json& s : *scenes) {
        auto scene = old_scene(s, version);
        if (!scene) return std::nullopt;
        document.scenes.push_back(std::move(*scene));
    }
    // The readers check types only, so the ranges are checked here, on the finished document.
    if (validate_scene_document(document) != SceneValidationStatus::Valid) return std::nullopt;
    return document;
}

// The tree must already declare the current version: the callers set it or have compared it.
// Reading checks keys and types, validation the ranges, and a failure of either gives nothing.
std::optional<SceneSettings> read_current(const Json& tree) {
    auto document = read_scene_document(tree);
    if (!document || validate_scene_document(*document) != SceneValidationStatus::Valid) return std::nullopt;
    return std::move(*document);
}

}  // namespace

// Edits the tree in place and tells whether something was removed. Widgets whose kind can't be
// read are left alone, since the kind decides which keys are retired.
bool strip_retired_settings(Json& tree) {
    bool removed = false;
    each_widget(tree, [&](Json& widget) {
        auto kind_it = widget.find("kind");
        auto settings = widget.find("settings");
        if (kind_it == widget.end() || settings == widget.end()) return;
        auto kind = deserialize_widget_kind_value(*kind_it);
        if (kind && strip_retired_widget_keys(*kind, *settings)) removed = true;
    });
    return removed;
}

// Takes the tree by value because it takes it apart. Only widgets of unknown kind are forgiven:
// the rest must still pass the strict current reader, so an unknown key in a scene or in a kept
// widget refuses the document.
std::optional<SceneSettings> read_newer_scene_document(Json tree) {
    Json* scenes = tree.is_object() ? scenes_of(tree) : nullptr;
    if (scenes == nullptr) return std::nullopt;
    for (Json& scene : *scenes) {
        Json* widgets = widgets_of(scene);
        if (widgets == nullptr) return std::nullopt;
        Json kept = Json::array();
        for (Json& widget : *widgets) {
            auto kind = widget.find("kind");
            if (widget.is_object() && kind != widget.end() && kind->is_string() && deserialize_widget_kind_value(*kind)) {
                // The order of the kept widgets is preserved. The moved-from values stay in the
                // old array, which is replaced as a whole after the loop.
                kept.push_back(std::move(widget));
            }
        }
        *widgets = std::move(kept);
    }
    // Relabelled so that the current reader and the validation can be applied to what is left.
    tree["schemaVersion"] = kSceneSchemaVersion;
    return read_current(tree);
}

// Any parse failure other than a repeated key, including text over the size limit, is reported as
// NotJson.
SceneUpgradeOutcome upgrade_scene_text(std::string_view text) {
    auto parsed = core::parse_strict(text, {.max_bytes = kSceneStoreMaxBytes});
    if (!parsed) {
        // A key given twice is a damaged document, not a text that is no JSON.
        return rejected(parsed.error().kind == core::JsonErrorKind::DuplicateField ? SceneRejectReason::Unusable
                                                                                 : SceneRejectReason::NotJson);
    }
    Json& tree = *parsed;
    const auto version_it = tree.is_object() ? tree.find("schemaVersion") : tree.end();
    // A version of -1, 19.0 or "19" isn't an unsigned integer, so it is treated like a missing
    // one.
    if (!tree.is_object() || version_it == tree.end() || !version_it->is_number_unsigned()) {
        return rejected(SceneRejectReason::NotJson);
    }
    const auto version = version_it->get<std::uint64_t>();

    if (version == kSceneSchemaVersion) {
        // The cleaning must come before the strict reading, which would refuse the retired keys.
        // The result is reported as CurrentCleaned so the caller can tell that it differs from the
        // stored text.
        const bool cleaned = strip_retired_settings(tree);
        auto document = read_current(tree);
        if (!document) return rejected(SceneRejectReason::Unusable);
        return {.kind = cleaned ? Kind::CurrentCleaned : Kind::Current, .document = std::move(*document)};
    }
    if (version > kSceneSchemaVersion) {
        // The tree is moved away here and must not be used afterwards; both ways out of this
        // branch return.
        auto document = read_newer_scene_document(std::move(tree));
        if (!document) return rejected(SceneRejectReason::NewerUnreadable);
        return {.kind = Kind::Newer, .document = std::move(*document)};
    }
    if (version == 0) return rejected(SceneRejectReason::Unusable);
    // A document declaring 15 is tested against the markers 18, 17, 16 and 15 but not 14, so it
    // may hold PIT_EXIT_REQUESTED_RECAP but not setupNamePatterns. This has to run before the
    // upgrade, which adds a reference line itself.
    for (const Marker& marker : kMarkers) {
        if (version <= marker.newest_refused && marker_present(tree, marker)) return rejected(SceneRejectReason::Unusable);
    }
    std::optional<SceneSettings> document;
    if (version <= 2) {
        document = convert_old_settings(tree, version);
    } else if (run_json_steps(tree, version)) {
        tree["schemaVersion"] = kSceneSchemaVersion;
        document = read_current(tree);
    }
    if (!document) return rejected(SceneRejectReason::Unusable);
    return {.kind = Kind::Upgraded, .document = std::move(*document), .source_version = version};
}

}  // namespace zv::readout
