/*
 * Reads scene documents from JSON, writes them back, and copies and compares their parts. Reading
 * works downwards, from document to scene to widget: a reader first matches the value against its
 * record shape, then takes the members by key and hands nested ones to the next reader. Writing
 * appends text to one string in the order of the field lists. The buffered flag widens the
 * accepted forms of enumerations and picks the widget deserialisers; the scene action code sets
 * it, while the scene reader here calls without it. Readers convert types and names, and judging
 * whether a document is valid is left to the validation.
 */
#include "readout/scene/scene_document.hpp"

#include "core/try.hpp"
#include "readout/scene/scene_json.hpp"

#include <cmath>
#include <span>

namespace zv::readout {

namespace {

using scene_json::field_with;
using core::Json;
using core::JsonError;
using core::Record;
using core::RecordShape;

// Names in enumeration order.
constexpr std::array<std::string_view, 2> kSimulatorNames{"iracing", "lmu"};
constexpr std::array<std::string_view, 3> kSessionKindNames{"practice", "qualify", "race"};
constexpr std::array<std::string_view, 3> kSizeNames{"s", "m", "l"};
constexpr std::array<std::string_view, 2> kThemeNames{"workshop", "apex"};
constexpr std::array<std::string_view, 2> kLookNames{"brand", "cockpit"};

// The keys of each record, in the order the writers below emit them. As Record::read also takes
// arrays, the order gives the elements their meaning too, so a new key needs care about its place
// as well as its name.
constexpr std::array<std::string_view, 4> kDocumentFields{"schemaVersion", "revision", "enabled", "scenes"};
constexpr std::array<std::string_view, 11> kSceneFields{"id",       "name",    "nameKey", "sim",
                                                        "revision", "assignedSessionKinds",
                                                        "viewport", "widgets", "text",    "description",
                                                        "updatedAtMs"};
constexpr std::array<std::string_view, 6> kWidgetFields{"kind", "enabled", "rect", "size", "opacity", "settings"};
constexpr std::array<std::string_view, 4> kRectFields{"x", "y", "width", "height"};
constexpr std::array<std::string_view, 6> kViewportFields{"monitorId", "x", "y", "width", "height", "scaleFactor"};
constexpr std::array<std::string_view, 4> kTextFields{"scalePct", "theme", "typeface", "compact"};

constexpr RecordShape kDocumentShape{.name = "SceneSettings", .fields = kDocumentFields};
constexpr RecordShape kSceneShape{.name = "Scene", .fields = kSceneFields};
constexpr RecordShape kWidgetShape{.name = "Widget", .fields = kWidgetFields};
constexpr RecordShape kRectShape{.name = "NormalizedRect", .fields = kRectFields};
constexpr RecordShape kViewportShape{.name = "Viewport", .fields = kViewportFields};
constexpr RecordShape kTextShape{.name = "SceneText", .fields = kTextFields};

// An enumeration from its string, or from an object whose one member is
// that string with null (on the buffered path also with an empty object).
template <class E, std::size_t N>
std::expected<E, JsonError> read_enum(const Json& value, const std::array<std::string_view, N>& names,
                                      bool buffered = false) {
    // A view into the value's own string or member key, which outlives this call.
    std::string_view name;
    // With the session names, "race" and {"race": null} both give index 2, and {"race": {}} does
    // so only when buffered. An empty object or one with two members is refused for its size.
    if (value.is_string()) {
        name = value.get_ref<const std::string&>();
    } else if (value.is_object() && value.size() == 1 &&
               (value.begin().value().is_null() ||
                (buffered && value.begin().value().is_object() && value.begin().value().empty()))) {
        name = value.begin().key();
    } else if (value.is_object() && value.size() != 1) {
        return std::unexpected(core::invalid_value(value, "map with a single key"));
    } else {
        return std::unexpected(core::invalid_type(value, "string or map"));
    }
    // The position in the names is the enumerator's value, so the list and the enumeration must
    // keep the same order, counted from 0.
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<E>(i);
    }
    return std::unexpected(core::unknown_variant(name, names));
}

template <class E, std::size_t N>
std::string_view enum_name(E value, const std::array<std::string_view, N>& names) {
    // Indexes without a range check: the value must be a named enumerator, as the results of
    // read_enum are.
    return names[static_cast<std::size_t>(value)];
}

// Reads the items in order with the given reader. One item that can't be read fails the whole
// list, so a caller doesn't get a list with gaps.
template <class T, class Read>
std::expected<std::vector<T>, JsonError> read_list(const Json& value, Read read) {
    const std::span<const Json> items = ZV_TRY(core::read_array(value));
    std::vector<T> out;
    out.reserve(items.size());
    for (const Json& item : items) out.push_back(ZV_TRY(read(item)));
    return out;
}

void append_rect(std::string& out, const NormalizedRect& rect) {
    // Each object starts a flag of its own at true, and the key writer uses it to tell the first
    // key from those that follow.
    bool first = true;
    out += '{';
    core::append_json_key(out, first, "x");
    core::append_f64(out, rect.x);
    core::append_json_key(out, first, "y");
    core::append_f64(out, rect.y);
    core::append_json_key(out, first, "width");
    core::append_f64(out, rect.width);
    core::append_json_key(out, first, "height");
    core::append_f64(out, rect.height);
    out += '}';
}


// Writes the members in the order of kSceneFields. Absent optional members are written as null
// rather than left out, which read_scene takes back as absent.
void append_scene(std::string& out, const Scene& scene) {
    bool first = true;
    out += '{';
    core::append_json_key(out, first, "id");
    core::append_json_string(out, scene.id);
    core::append_json_key(out, first, "name");
    core::append_json_string(out, scene.name);
    core::append_json_key(out, first, "nameKey");
    if (scene.name_key) {
        core::append_json_string(out, *scene.name_key);
    } else {
        out += "null";
    }
    core::append_json_key(out, first, "sim");
    core::append_json_string(out, enum_name(scene.sim, kSimulatorNames));
    core::append_json_key(out, first, "revision");
    // Whole numbers go through std::to_string, fractional ones through append_f64. std::to_string
    // on a double would give six decimals and lose the rest.
    out += std::to_string(scene.revision);
    core::append_json_key(out, first, "assignedSessionKinds");
    out += '[';
    // Keeps the stored order, which scenes_equal also compares, so writing and reading back
    // doesn't make a scene differ by order.
    for (std::size_t i = 0; i < scene.assigned_session_kinds.size(); ++i) {
        if (i > 0) out += ',';
        core::append_json_string(out, enum_name(scene.assigned_session_kinds[i], kSessionKindNames));
    }
    out += ']';
    core::append_json_key(out, first, "viewport");
    if (const auto& v = scene.viewport) {
        // A separate flag, because first already stands past the scene's opening keys and would be
        // wrong for the viewport's first one.
        bool inner = true;
        out += '{';
        core::append_json_key(out, inner, "monitorId");
        core::append_json_string(out, v->monitor_id);
        core::append_json_key(out, inner, "x");
        // The position is signed, so a negative coordinate is written with its minus sign.
        out += std::to_string(v->x);
        core::append_json_key(out, inner, "y");
        out += std::to_string(v->y);
        core::append_json_key(out, inner, "width");
        out += std::to_string(v->width);
        core::append_json_key(out, inner, "height");
        out += std::to_string(v->height);
        core::append_json_key(out, inner, "scaleFactor");
        core::append_f64(out, v->scale_factor);
        out += '}';
    } else {
        out += "null";
    }
    core::append_json_key(out, first, "widgets");
    out += '[';
    for (std::size_t i = 0; i < scene.widgets.size(); ++i) {
        if (i > 0) out += ',';
        append_widget(out, scene.widgets[i]);
    }
    out += ']';
    core::append_json_key(out, first, "text");
    append_scene_text(out, scene.text);
    core::append_json_key(out, first, "description");
    core::append_json_string(out, scene.description);
    core::append_json_key(out, first, "updatedAtMs");
    out += std::to_string(scene.updated_at_ms);
    out += '}';
}

// Floats as numbers: a NaN never equals, so a widget holding one is never equal.
bool same_rect(const NormalizedRect& a, const NormalizedRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

bool same_viewport(const std::optional<Viewport>& a, const std::optional<Viewport>& b) {
    // Once this has passed, both are present or both absent, so testing a alone below settles it
    // for b as well.
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->monitor_id == b->monitor_id && a->x == b->x && a->y == b->y && a->width == b->width &&
           a->height == b->height && a->scale_factor == b->scale_factor;
}

}  // namespace

// Writes the members in the order of kWidgetFields. It appends to the string, so append_scene can
// place widgets one after another and put the commas between them itself.
void append_widget(std::string& out, const Widget& widget) {
    bool first = true;
    out += '{';
    core::append_json_key(out, first, "kind");
    core::append_json_string(out, widget_kind_name(widget.kind));
    core::append_json_key(out, first, "enabled");
    out += widget.enabled ? "true" : "false";
    core::append_json_key(out, first, "rect");
    append_rect(out, widget.rect);
    core::append_json_key(out, first, "size");
    core::append_json_string(out, enum_name(widget.size, kSizeNames));
    core::append_json_key(out, first, "opacity");
    core::append_f64(out, widget.opacity);
    core::append_json_key(out, first, "settings");
    // The settings come first in this call and the string second, the reverse of the appenders
    // here.
    write_widget_settings(widget.settings, out);
    out += '}';
}

// Writes the members in the order of kTextFields. The theme and typeface go out as names, so their
// numeric values can change without altering stored text.
void append_scene_text(std::string& out, const SceneText& text) {
    bool inner = true;
    out += '{';
    core::append_json_key(out, inner, "scalePct");
    out += std::to_string(text.scale_pct);
    core::append_json_key(out, inner, "theme");
    core::append_json_string(out, enum_name(text.theme, kThemeNames));
    core::append_json_key(out, inner, "typeface");
    core::append_json_string(out, enum_name(text.typeface, kLookNames));
    core::append_json_key(out, inner, "compact");
    out += text.compact ? "true" : "false";
    out += '}';
}

// The view is of a constant in this file, so it stays valid for as long as the program runs.
std::string_view scene_session_kind_text(SceneSessionKind kind) { return enum_name(kind, kSessionKindNames); }

// Names are matched exactly, so "LMU" is not "lmu". With buffered set, a single-member object
// holding an empty object is accepted as well.
std::expected<SimulatorKind, JsonError> read_simulator_kind(const Json& value, bool buffered) {
    return read_enum<SimulatorKind>(value, kSimulatorNames, buffered);
}

std::expected<SceneSessionKind, JsonError> read_scene_session_kind(const Json& value, bool buffered) {
    return read_enum<SceneSessionKind>(value, kSessionKindNames, buffered);
}

// Takes no buffered flag, as a viewport has no enumeration that could come in another form. The
// position is read as signed and the size as unsigned.
std::expected<Viewport, JsonError> read_viewport(const Json& value) {
    const Record record = ZV_TRY(Record::read(value, kViewportShape));
    Viewport out;
    out.monitor_id = ZV_TRY(record.get<std::string>("monitorId"));
    out.x = ZV_TRY(record.get<std::int32_t>("x"));
    out.y = ZV_TRY(record.get<std::int32_t>("y"));
    out.width = ZV_TRY(record.get<std::uint32_t>("width"));
    out.height = ZV_TRY(record.get<std::uint32_t>("height"));
    out.scale_factor = ZV_TRY(record.get<double>("scaleFactor"));
    return out;
}

// Stores the four numbers as read and doesn't test them against a range. A bad rectangle is a
// matter for the validation, which has a status for geometry.
std::expected<NormalizedRect, JsonError> read_normalized_rect(const Json& value) {
    const Record record = ZV_TRY(Record::read(value, kRectShape));
    NormalizedRect out;
    out.x = ZV_TRY(record.get<double>("x"));
    out.y = ZV_TRY(record.get<double>("y"));
    out.width = ZV_TRY(record.get<double>("width"));
    out.height = ZV_TRY(record.get<double>("height"));
    return out;
}

// Passes buffered on to the two enumerations, the only members with more than one form. The scale
// is stored as read; the limits of 80 to 200 in steps of 10 are applied by the SetText action, not
// here.
std::expected<SceneText, JsonError> read_scene_text(const Json& value, bool buffered) {
    const Record record = ZV_TRY(Record::read(value, kTextShape));
    SceneText out;
    out.scale_pct = ZV_TRY(record.get<std::uint16_t>("scalePct"));
    out.theme = ZV_TRY(field_with<SceneTheme>(record, "theme", [buffered](const Json& v) {
        return read_enum<SceneTheme>(v, kThemeNames, buffered);
    }));
    out.typeface = ZV_TRY(field_with<SceneLook>(record, "typeface", [buffered](const Json& v) {
        return read_enum<SceneLook>(v, kLookNames, buffered);
    }));
    out.compact = ZV_TRY(record.get<bool>("compact"));
    return out;
}

// Used for stored scenes and for the SetWidget action, which differ in the flag. It has to reach
// the kind, the size and the settings alike, otherwise one widget would be read by two sets of
// rules.
std::expected<Widget, JsonError> read_widget(const Json& value, bool buffered) {
    const Record record = ZV_TRY(Record::read(value, kWidgetShape));
    Widget out;
    out.kind = ZV_TRY(field_with<WidgetKind>(record, "kind", [buffered](const Json& v) {
        // The two paths have separate functions: the plain name is for buffered input, the one
        // ending in _value for the other. The settings below are chosen the same way.
        return buffered ? deserialize_widget_kind(v) : deserialize_widget_kind_value(v);
    }));
    out.enabled = ZV_TRY(record.get<bool>("enabled"));
    out.rect = ZV_TRY(field_with<NormalizedRect>(record, "rect", read_normalized_rect));
    out.size = ZV_TRY(field_with<WidgetSize>(record, "size", [buffered](const Json& v) {
        return read_enum<WidgetSize>(v, kSizeNames, buffered);
    }));
    out.opacity = ZV_TRY(record.get<double>("opacity"));
    out.settings = ZV_TRY(field_with<WidgetSettings>(record, "settings", [buffered](const Json& v) {
        return buffered ? deserialize_widget_settings(v) : deserialize_widget_settings_value(v);
    }));
    return out;
}

// Fills the scene member by member, so an error leaves no half-read scene with the caller: the
// result is either a scene or an error.
std::expected<Scene, JsonError> read_scene(const Json& value) {
    const Record record = ZV_TRY(Record::read(value, kSceneShape));
    Scene out;
    out.id = ZV_TRY(record.get<std::string>("id"));
    out.name = ZV_TRY(record.get<std::string>("name"));
    // May be absent, giving an empty optional, which append_scene writes as null.
    out.name_key = ZV_TRY(record.get_optional<std::string>("nameKey"));
    out.sim = ZV_TRY(field_with<SimulatorKind>(record, "sim", [](const Json& v) { return read_simulator_kind(v); }));
    out.revision = ZV_TRY(record.get<std::uint64_t>("revision"));
    out.assigned_session_kinds =
        ZV_TRY(field_with<std::vector<SceneSessionKind>>(record, "assignedSessionKinds", [](const Json& v) {
            return read_list<SceneSessionKind>(v, [](const Json& k) { return read_scene_session_kind(k); });
        }));
    // A missing viewport and a null one both leave the optional empty. Any other value must be a
    // complete viewport, and an error in it fails the scene.
    if (const Json* viewport = record.find("viewport"); viewport != nullptr && !viewport->is_null()) {
        out.viewport = ZV_TRY(read_viewport(*viewport));
    }
    out.widgets = ZV_TRY(field_with<std::vector<Widget>>(record, "widgets", [](const Json& v) {
        return read_list<Widget>(v, [](const Json& w) { return read_widget(w); });
    }));
    out.text = ZV_TRY(field_with<SceneText>(record, "text", [](const Json& v) { return read_scene_text(v); }));
    out.description = ZV_TRY(record.get<std::string>("description"));
    out.updated_at_ms = ZV_TRY(record.get<std::uint64_t>("updatedAtMs"));
    return out;
}

// Reads the schema version without judging it, so a document with an unknown one can still be
// read. The validation can then answer with UnsupportedSchema.
std::expected<SceneSettings, JsonError> read_scene_document(const Json& value) {
    const Record record = ZV_TRY(Record::read(value, kDocumentShape));
    SceneSettings out;
    out.schema_version = ZV_TRY(record.get<std::uint8_t>("schemaVersion"));
    out.revision = ZV_TRY(record.get<std::uint64_t>("revision"));
    out.enabled = ZV_TRY(record.get<bool>("enabled"));
    out.scenes = ZV_TRY(field_with<std::vector<Scene>>(record, "scenes",
                                                       [](const Json& v) { return read_list<Scene>(v, read_scene); }));
    return out;
}

// Appends to the string and doesn't clear it, so the document can be placed inside a larger text.
// The commas between scenes are written here, as append_scene writes just its own object.
void serialize_scene_document(std::string& out, const SceneSettings& document) {
    bool first = true;
    out += '{';
    core::append_json_key(out, first, "schemaVersion");
    // The version is read as an 8-bit number. std::to_string promotes it to int and gives its
    // digits, where appending it directly would add a single character with that code.
    out += std::to_string(document.schema_version);
    core::append_json_key(out, first, "revision");
    out += std::to_string(document.revision);
    core::append_json_key(out, first, "enabled");
    out += document.enabled ? "true" : "false";
    core::append_json_key(out, first, "scenes");
    out += '[';
    for (std::size_t i = 0; i < document.scenes.size(); ++i) {
        if (i > 0) out += ',';
        append_scene(out, document.scenes[i]);
    }
    out += "]}";
}

// The form for callers that want the text alone. It starts with an empty string and leaves the
// work to the appending overload, so both give the same text.
std::string serialize_scene_document(const SceneSettings& document) {
    std::string out;
    // A first size only; the string grows as scenes are added.
    out.reserve(128);
    serialize_scene_document(out, document);
    return out;
}

// Builds a JSON value rather than text, under the same keys as append_widget. The two are written
// separately, so a new widget member has to be added to both, and to kWidgetFields and
// read_widget.
core::Json widget_to_value(const Widget& widget) {
    // JSON has no NaN or infinity, so such a number becomes null here.
    const auto number = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
    Json out = Json::object();
    out["kind"] = widget_kind_name(widget.kind);
    out["enabled"] = widget.enabled;
    // A braced list whose items are all pairs headed by a string makes an object, not an array of
    // arrays.
    out["rect"] = Json{{"x", number(widget.rect.x)},
                       {"y", number(widget.rect.y)},
                       {"width", number(widget.rect.width)},
                       {"height", number(widget.rect.height)}};
    out["size"] = enum_name(widget.size, kSizeNames);
    out["opacity"] = number(widget.opacity);
    out["settings"] = widget_settings_to_value(widget.settings);
    return out;
}

// The copy is what apply_scene_actions changes in place of the document's own scene, and what
// Duplicate turns into a new one, so it must share nothing that can be altered with the original.
Scene clone_scene(const Scene& scene) { return scene; }

// Compares the settings through a function of their own. The opacity is compared as a number, so
// as with same_rect a NaN makes a widget unequal even to itself.
bool widgets_equal(const Widget& a, const Widget& b) {
    return a.kind == b.kind && a.enabled == b.enabled && same_rect(a.rect, b.rect) && a.size == b.size &&
           a.opacity == b.opacity && widget_settings_equal(a.settings, b.settings);
}

// Compares the bookkeeping as well as the content: two scenes that look the same but have
// revisions 3 and 4 are unequal. The order of widgets and of assigned kinds counts too. The sizes
// are compared first, so the loop below can index both lists with one counter.
bool scenes_equal(const Scene& a, const Scene& b) {
    if (a.id != b.id || a.name != b.name || a.name_key != b.name_key || a.sim != b.sim ||
        a.revision != b.revision || a.assigned_session_kinds != b.assigned_session_kinds ||
        !same_viewport(a.viewport, b.viewport) || a.widgets.size() != b.widgets.size() ||
        a.text.scale_pct != b.text.scale_pct || a.text.theme != b.text.theme ||
        a.text.typeface != b.text.typeface || a.text.compact != b.text.compact ||
        a.description != b.description || a.updated_at_ms != b.updated_at_ms) {
        return false;
    }
    for (std::size_t i = 0; i < a.widgets.size(); ++i) {
        if (!widgets_equal(a.widgets[i], b.widgets[i])) return false;
    }
    return true;
}

// Matches widgets by kind, not by position: lists holding the same two widgets in opposite order
// are equal here, though scenes_equal would tell them apart. It relies on a kind occurring once
// per list, since the search stops at the first widget of that kind.
bool widget_layout_equal(const std::vector<Widget>& widgets, const std::vector<Widget>& layout) {
    // The loop looks only for the widgets of the layout, so without this test an extra widget in
    // the scene would go unnoticed.
    if (widgets.size() != layout.size()) return false;
    for (const Widget& wanted : layout) {
        const auto found = std::find_if(widgets.begin(), widgets.end(),
                                        [&](const Widget& w) { return w.kind == wanted.kind; });
        if (found == widgets.end() || !widgets_equal(*found, wanted)) return false;
    }
    return true;
}

}  // namespace zv::readout
