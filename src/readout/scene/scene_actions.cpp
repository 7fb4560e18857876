/*
 * Turns JSON into typed scene actions and applies a list of them to a scene document. Reading goes
 * from the type name to an index, which picks both the record shape and the case in read_variant
 * that fills the action. Applying checks the revision and the document, clones the scenes, and
 * runs the Apply visitor over the actions in order on that copy. The copy is validated as a whole
 * before its scenes move into the document. A failure on the way returns its status and leaves the
 * document as it was.
 */
#include "readout/scene/scene_actions.hpp"

#include "core/try.hpp"
#include "core/utf8.hpp"
#include "readout/scene/scene_json.hpp"

#include <algorithm>
#include <array>

namespace zv::readout {

namespace {

using scene_json::field_with;
using core::Json;
using core::JsonError;
using core::Record;
using core::RecordShape;
namespace sa = scene_action;

// An action's members are buffered: enumerations take that path's forms too.
std::expected<SimulatorKind, JsonError> action_sim(const Json& v) { return read_simulator_kind(v, true); }
std::expected<SceneSessionKind, JsonError> action_session(const Json& v) { return read_scene_session_kind(v, true); }

// The index of a name here is the type number used by kShapes and by the cases of read_variant, so
// the three change together. "rename", for one, is 5 in each.
constexpr std::array<std::string_view, 11> kTypeNames{"create", "setWidget",  "setEnabled", "clearWidgets",
                                                      "setDescription", "rename", "setText", "assign",
                                                      "duplicate", "applyRecommended", "delete"};

// The order in these field lists is the order of the array form: ["create", id, sim, name].
// Reordering a list changes what existing arrays mean.
constexpr std::array<std::string_view, 3> kCreateFields{"id", "sim", "name"};
constexpr std::array<std::string_view, 2> kSetWidgetFields{"id", "widget"};
constexpr std::array<std::string_view, 1> kSetEnabledFields{"enabled"};
constexpr std::array<std::string_view, 1> kIdFields{"id"};
constexpr std::array<std::string_view, 2> kDescriptionFields{"id", "description"};
constexpr std::array<std::string_view, 2> kRenameFields{"id", "name"};
constexpr std::array<std::string_view, 2> kSetTextFields{"id", "text"};
constexpr std::array<std::string_view, 3> kAssignFields{"id", "kind", "assigned"};
constexpr std::array<std::string_view, 4> kDuplicateFields{"id", "newId", "targetSim", "name"};
constexpr std::array<std::string_view, 3> kRecommendedFields{"id", "session", "confirmReplace"};

// Indexed like kTypeNames; the name is what the array form's length refusal says.
constexpr std::array<RecordShape, 11> kShapes{{
    {.name = "variant SceneAction::Create", .fields = kCreateFields},
    {.name = "variant SceneAction::SetWidget", .fields = kSetWidgetFields},
    {.name = "variant SceneAction::SetEnabled", .fields = kSetEnabledFields},
    {.name = "variant SceneAction::ClearWidgets", .fields = kIdFields},
    {.name = "variant SceneAction::SetDescription", .fields = kDescriptionFields},
    {.name = "variant SceneAction::Rename", .fields = kRenameFields},
    {.name = "variant SceneAction::SetText", .fields = kSetTextFields},
    {.name = "variant SceneAction::Assign", .fields = kAssignFields},
    {.name = "variant SceneAction::Duplicate", .fields = kDuplicateFields},
    {.name = "variant SceneAction::ApplyRecommended", .fields = kRecommendedFields, .min_elements = 2},
    {.name = "variant SceneAction::Delete", .fields = kIdFields},
}};

// The type must come from read_type and the record must have been read with kShapes[type],
// otherwise the keys asked for here aren't those the shape names.
std::expected<SceneAction, JsonError> read_variant(std::size_t type, const Record& r) {
    switch (type) {
        case 0: {
            sa::Create a;
            a.id = ZV_TRY(r.get<std::string>("id"));
            a.sim = ZV_TRY(field_with<SimulatorKind>(r, "sim", action_sim));
            a.name = ZV_TRY(r.get<std::string>("name"));
            return a;
        }
        case 1: {
            sa::SetWidget a;
            a.id = ZV_TRY(r.get<std::string>("id"));
            // The true asks for the buffered forms, as in action_sim, and read_widget hands it on
            // to the widget's kind, size and settings.
            a.widget = ZV_TRY(field_with<Widget>(r, "widget", [](const Json& v) { return read_widget(v, true); }));
            return a;
        }
        case 2: {
            sa::SetEnabled a;
            a.enabled = ZV_TRY(r.get<bool>("enabled"));
            return a;
        }
        case 3: {
            sa::ClearWidgets a;
            a.id = ZV_TRY(r.get<std::string>("id"));
            return a;
        }
        case 4: {
            sa::SetDescription a;
            a.id = ZV_TRY(r.get<std::string>("id"));
            a.description = ZV_TRY(r.get<std::string>("description"));
            return a;
        }
        case 5: {
            sa::Rename a;
            a.id = ZV_TRY(r.get<std::string>("id"));
            a.name = ZV_TRY(r.get<std::string>("name"));
            return a;
        }
        case 6: {
            sa::SetText a;
            a.id = ZV_TRY(r.get<std::string>("id"));
            a.text = ZV_TRY(field_with<SceneText>(r, "text", [](const Json& v) { return read_scene_text(v, true); }));
            return a;
        }
        case 7: {
            sa::Assign a;
            a.id = ZV_TRY(r.get<std::string>("id"));
            a.kind = ZV_TRY(field_with<SceneSessionKind>(r, "kind", action_session));
            a.assigned = ZV_TRY(r.get<bool>("assigned"));
            return a;
        }
        case 8: {
            sa::Duplicate a;
            a.id = ZV_TRY(r.get<std::string>("id"));
            a.new_id = ZV_TRY(r.get<std::string>("newId"));
            a.target_sim = ZV_TRY(field_with<SimulatorKind>(r, "targetSim", action_sim));
            a.name = ZV_TRY(r.get<std::string>("name"));
            return a;
        }
        case 9: {
            sa::ApplyRecommended a;
            a.id = ZV_TRY(r.get<std::string>("id"));
            a.session = ZV_TRY(field_with<SceneSessionKind>(r, "session", action_session));
            // The one field that may be left out, which is why this shape sets min_elements to 2.
            // Without it confirm_replace stays false, so a caller has to ask for the replacement
            // explicitly.
            if (const Json* confirm = r.find("confirmReplace"); confirm != nullptr) {
                a.confirm_replace = ZV_TRY(core::read_bool(*confirm));
            }
            return a;
        }
        // Type 10, "delete". read_type returns nothing above 10, so no other number arrives here.
        default: {
            sa::Delete a;
            a.id = ZV_TRY(r.get<std::string>("id"));
            return a;
        }
    }
}

// Finds the type by an exact, case-sensitive match. An unknown name yields an error built from the
// name and the full list of known ones.
std::expected<std::size_t, JsonError> read_type(const Json& tag) {
    const std::string_view name = ZV_TRY(core::read_string(tag));
    for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
        if (kTypeNames[i] == name) return i;
    }
    return std::unexpected(core::unknown_variant(name, kTypeNames));
}

// ---- applying ---------------------------------------------------------------

using Status = SceneActionStatus;

Status from_validation(SceneValidationStatus status) {
    switch (status) {
        case SceneValidationStatus::Valid: return Status::Applied;
        case SceneValidationStatus::UnsupportedSchema: return Status::UnsupportedSchema;
        case SceneValidationStatus::InvalidGeometry: return Status::InvalidGeometry;
        // Leaves the switch for the return below, so a status value without a case of its own also
        // counts as Invalid and can't pass as Applied.
        case SceneValidationStatus::Invalid: break;
    }
    return Status::Invalid;
}

// The pointer leads into the vector, so it holds only until a scene is added or erased. If an id
// occurs twice, the first scene wins.
Scene* find_scene(std::vector<Scene>& scenes, std::string_view id) {
    const auto it = std::find_if(scenes.begin(), scenes.end(), [&](const Scene& s) { return s.id == id; });
    return it == scenes.end() ? nullptr : &*it;
}

// Both the upper limit in Create and Duplicate and the lower one in Delete count per simulator,
// not over the whole document.
std::size_t scenes_of(const std::vector<Scene>& scenes, SimulatorKind sim) {
    return static_cast<std::size_t>(
        std::count_if(scenes.begin(), scenes.end(), [&](const Scene& s) { return s.sim == sim; }));
}

bool holds(const Scene& scene, SceneSessionKind kind) {
    const auto& kinds = scene.assigned_session_kinds;
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Counts changes to one scene. The document's revision is separate and rises once per list: three
// renames of a scene add 3 here and 1 there.
void bump(Scene& scene) { ++scene.revision; }

// The visitor that carries out one action on the working copy. Its overloads may return a failure
// halfway, since apply_scene_actions then discards the copy. std::visit needs an overload for each
// alternative, so a new action won't compile until it has one here. An action sees what the ones
// before it did: a list can create a scene and then set its text.
struct Apply {
    SceneSettings& work;

    Status operator()(const sa::Create& a) const {
        if (scenes_of(work.scenes, a.sim) >= kMaxScenesPerSimulator) return Status::SceneLimit;
        // Starts from a copy of the first built-in scene, so members not assigned below, such as
        // the text settings, keep that scene's values.
        Scene scene = builtin_scenes().scenes.front();
        scene.id = a.id;
        scene.name = a.name;
        scene.name_key.reset();
        scene.sim = a.sim;
        // A new scene holds no session kind until an Assign gives it one, so creating it takes no
        // kind from another scene.
        scene.assigned_session_kinds.clear();
        scene.widgets = default_scene_widgets(a.sim, SceneSessionKind::Practice);
        work.scenes.push_back(std::move(scene));
        return Status::Applied;
    }
    Status operator()(const sa::SetWidget& a) const {
        Scene* scene = find_scene(work.scenes, a.id);
        if (scene == nullptr) return Status::NotFound;
        // Replaces the widget of the same kind in place, so the order of widgets stays. A kind the
        // scene lacks is NotFound, the same status as a missing scene; this action can't add a
        // widget.
        const auto it = std::find_if(scene->widgets.begin(), scene->widgets.end(),
                                     [&](const Widget& w) { return w.kind == a.widget.kind; });
        if (it == scene->widgets.end()) return Status::NotFound;
        *it = a.widget;
        bump(*scene);
        return Status::Applied;
    }
    Status operator()(const sa::SetEnabled& a) const {
        // Concerns the document as a whole, so no scene's revision rises.
        work.enabled = a.enabled;
        return Status::Applied;
    }
    Status operator()(const sa::ClearWidgets& a) const {
        Scene* scene = find_scene(work.scenes, a.id);
        if (scene == nullptr) return Status::NotFound;
        // The widgets stay in the list with their rectangles and settings and are merely switched
        // off. SetWidget can therefore still find them by kind later.
        for (Widget& w : scene->widgets) w.enabled = false;
        bump(*scene);
        return Status::Applied;
    }
    Status operator()(const sa::SetDescription& a) const {
        Scene* scene = find_scene(work.scenes, a.id);
        if (scene == nullptr) return Status::NotFound;
        // The trimmed text is what gets both tested and stored, so outer white space doesn't count
        // towards acceptance.
        const std::string_view trimmed = core::trim_white_space(a.description);
        if (!description_acceptable(trimmed)) return Status::Invalid;
        scene->description = std::string(trimmed);
        bump(*scene);
        return Status::Applied;
    }
    Status operator()(const sa::Rename& a) const {
        Scene* scene = find_scene(work.scenes, a.id);
        if (scene == nullptr) return Status::NotFound;
        const std::string_view trimmed = core::trim_white_space(a.name);
        // A name of white space alone is empty after trimming and is refused before the scene
        // changes.
        if (trimmed.empty()) return Status::Invalid;
        scene->name = std::string(trimmed);
        // The key belonged to the old name; if it stayed, the scene would carry a key next to a
        // name the user chose.
        scene->name_key.reset();
        bump(*scene);
        return Status::Applied;
    }
    Status operator()(const sa::SetText& a) const {
        Scene* scene = find_scene(work.scenes, a.id);
        if (scene == nullptr) return Status::NotFound;
        const auto pct = a.text.scale_pct;
        // Accepts 80, 90, 100 and so on up to 200. 85 is in range but fails the remainder test,
        // and 210 fails the upper bound.
        if (pct < 80 || pct > 200 || pct % 10 != 0) return Status::Invalid;
        scene->text = a.text;
        bump(*scene);
        return Status::Applied;
    }
    Status operator()(const sa::Assign& a) const {
        Scene* target = find_scene(work.scenes, a.id);
        if (target == nullptr) return Status::NotFound;
        const SimulatorKind sim = target->sim;
        // Keeps a session kind with at most one scene per simulator when assigning. Say A and B
        // share a simulator and B holds Race: assigning Race to A adds it to A and takes it from
        // B, and both revisions rise. Scenes of another simulator are passed over.
        for (Scene& scene : work.scenes) {
            if (scene.sim != sim) continue;
            const bool now = holds(scene, a.kind);
            // The target gets what was asked. Another scene keeps the kind only when this is an
            // unassignment; with assigned true it loses it, with assigned false its state stays as
            // it is.
            const bool should = &scene == target ? a.assigned : now && !a.assigned;
            // Scenes whose state doesn't change keep their revision, so repeating an assignment
            // has no effect on any scene.
            if (now == should) continue;
            std::erase(scene.assigned_session_kinds, a.kind);
            if (should) scene.assigned_session_kinds.push_back(a.kind);
            bump(scene);
        }
        return Status::Applied;
    }
    Status operator()(const sa::Duplicate& a) const {
        const Scene* source = find_scene(work.scenes, a.id);
        if (source == nullptr) return Status::NotFound;
        if (scenes_of(work.scenes, a.target_sim) >= kMaxScenesPerSimulator) return Status::SceneLimit;
        Scene copy = clone_scene(*source);
        copy.id = a.new_id;
        copy.name = a.name;
        copy.name_key.reset();
        // The copy would otherwise hold the same kinds as its source, against the one-scene rule
        // that Assign keeps.
        copy.assigned_session_kinds.clear();
        // The copy is a new scene with a history of its own, so the source's count and time don't
        // carry over.
        copy.revision = 0;
        copy.updated_at_ms = 0;
        // Compares with the source before push_back, which may move the scenes and leave the
        // source pointer dangling. For another simulator the viewport is dropped and the settings
        // of each widget are converted; within the same one both are kept.
        if (a.target_sim != source->sim) {
            copy.viewport.reset();
            for (Widget& w : copy.widgets) w.settings = settings_for_simulator(w.settings, a.target_sim);
        }
        copy.sim = a.target_sim;
        work.scenes.push_back(std::move(copy));
        return Status::Applied;
    }
    Status operator()(const sa::ApplyRecommended& a) const {
        Scene* scene = find_scene(work.scenes, a.id);
        if (scene == nullptr) return Status::NotFound;
        std::vector<Widget> recommended = default_scene_widgets(scene->sim, a.session);
        // Without confirmation the action passes only if the widgets already match the recommended
        // ones, whatever their order. Otherwise the whole list fails with ConfirmationRequired and
        // the caller can send it again with confirm_replace set.
        if (!a.confirm_replace && !widget_layout_equal(scene->widgets, recommended)) {
            return Status::ConfirmationRequired;
        }
        scene->widgets = std::move(recommended);
        bump(*scene);
        return Status::Applied;
    }
    Status operator()(const sa::Delete& a) const {
        const Scene* scene = find_scene(work.scenes, a.id);
        if (scene == nullptr) return Status::NotFound;
        // Deleting needs at least two scenes for that simulator, so one remains; scenes of other
        // simulators don't help.
        if (scenes_of(work.scenes, scene->sim) < 2) return Status::LastScene;
        // A copy, because scene points into the vector being erased from: once later scenes shift
        // into its slot, scene->id would be another scene's id and the predicate would match the
        // wrong ones.
        const std::string id = scene->id;
        std::erase_if(work.scenes, [&](const Scene& s) { return s.id == id; });
        return Status::Applied;
    }
};

}  // namespace

std::expected<SceneAction, JsonError> read_scene_action(const Json& value) {
    if (const auto* object = value.get_ptr<const Json::object_t*>()) {
        const auto tag = value.find("type");
        if (tag == value.end()) return std::unexpected(core::missing_field("type"));
        const std::size_t type = ZV_TRY(read_type(*tag));
        // The fields are copied without the tag, since "type" is in none of the shapes.
        Json fields = Json::object();
        for (const auto& [key, member] : *object) {
            if (key != "type") fields[key] = member;
        }
        return read_variant(type, ZV_TRY(Record::read(fields, kShapes[type])));
    }
    if (value.is_array()) {
        // Must come before front(), which is undefined on an empty array.
        if (value.empty()) return std::unexpected(core::missing_field("type"));
        const std::size_t type = ZV_TRY(read_type(value.front()));
        // The rest of the array becomes the record: ["rename", "a", "Wet"] gives type 5 and the
        // fields ["a", "Wet"].
        const Json fields(Json::array_t(value.begin() + 1, value.end()));
        return read_variant(type, ZV_TRY(Record::read(fields, kShapes[type])));
    }
    return std::unexpected(core::invalid_type(value, "internally tagged enum SceneAction"));
}

// The pointer leads into the action and lives no longer than it. For Create it is the id of the
// scene to be made, and for Duplicate that of the source, not new_id.
const std::string* scene_action_target(const SceneAction& action) {
    return std::visit(
        []<class A>(const A& a) -> const std::string* {
            // Decided at compile time, as SetEnabled has no id member and the other branch
            // wouldn't compile for it.
            if constexpr (std::same_as<A, sa::SetEnabled>) {
                return nullptr;
            } else {
                return &a.id;
            }
        },
        action);
}

SceneActionStatus apply_scene_actions(SceneSettings& document, std::uint64_t expected_revision,
                                      std::span<const SceneAction> actions) {
    // Comes first, so a caller with an outdated revision learns of the conflict before anything is
    // said about its actions.
    if (expected_revision != document.revision) return Status::RevisionConflict;
    if (actions.empty()) return Status::Invalid;
    // Checks the document before touching it, so a fault it already had isn't put down to the
    // actions.
    if (const auto before = from_validation(validate_scene_document(document)); before != Status::Applied) {
        return before;
    }
    SceneSettings work{.schema_version = document.schema_version,
                       .revision = document.revision,
                       .enabled = document.enabled,
                       .scenes = {}};
    // Room for one more scene, so a single Create or Duplicate appends without moving the clones.
    work.scenes.reserve(document.scenes.size() + 1);
    for (const Scene& scene : document.scenes) work.scenes.push_back(clone_scene(scene));
    for (const SceneAction& action : actions) {
        if (const auto status = std::visit(Apply{work}, action); status != Status::Applied) return status;
    }
    // Set before the validation, so what is validated is the document exactly as it will stand.
    work.revision = expected_revision + 1;
    if (const auto after = from_validation(validate_scene_document(work)); after != Status::Applied) return after;
    // Reached only when nothing can fail any more: the scenes are moved, and the rest are plain
    // values. The schema version isn't among them because no action changes it.
    document.scenes = std::move(work.scenes);
    document.revision = work.revision;
    document.enabled = work.enabled;
    return Status::Applied;
}

}  // namespace zv::readout
