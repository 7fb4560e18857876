/*
 * Turns the JSON of a proposal into a typed scene or runtime request, or into the text of the
 * first error met. The "kind" tag picks the variant and is taken off, and the remaining fields are
 * read as a record with a fixed field list. A scene request also carries a list of actions, two
 * types of which are read here while the others go to the scene codec. The readers of single
 * widgets return a JsonError; the layers above them pass on only its message.
 */
#include "overlays/proposals/proposal_request.hpp"

#include "core/try.hpp"
#include "readout/scene/settings_codec.hpp"

#include <utility>

namespace zv::overlays {

namespace {
namespace request_reader {

using core::Json;
using core::JsonError;
using core::Record;
using core::RecordShape;

// The order counts: parse_proposal_request takes index 0 to be the scene variant.
constexpr std::array<std::string_view, 2> kKinds{"scene", "runtime"};
// Positions in this list are cast to RuntimeAction and used to look names up again, so the order
// must stay that of the enum.
constexpr std::array<std::string_view, 2> kRuntimeActions{"arm", "hide"};
// The "kind" tag is not listed, because it is removed before the record is read.
constexpr std::array<std::string_view, 4> kSceneFields{"baseRevision", "targetDisplayId", "actions", "note"};
constexpr std::array<std::string_view, 2> kRuntimeFields{"action", "note"};
// The "kind" in this list and the next is the widget's kind. The tag of an action entry is "type",
// which is removed beforehand.
constexpr std::array<std::string_view, 5> kPlaceFields{"sceneId", "kind", "anchor", "size", "rect"};
constexpr std::array<std::string_view, 6> kEditFields{"sceneId", "kind", "enabled", "opacity", "textSize", "settings"};

constexpr RecordShape kSceneShape{.name = "SceneRequest", .fields = kSceneFields, .allow_array = false};
constexpr RecordShape kRuntimeShape{.name = "RuntimeRequest", .fields = kRuntimeFields, .allow_array = false};
constexpr RecordShape kPlaceShape{.name = "PlaceWidget", .fields = kPlaceFields, .allow_array = false};
constexpr RecordShape kEditShape{.name = "EditWidget", .fields = kEditFields, .allow_array = false};

template <class T>
using Read = std::expected<T, JsonError>;

// The object without its tag key, for the record reader of the variant.
Json without(const Json& object, std::string_view key) {
    // Begins as an object, so input holding nothing but the tag yields {} and not null. The
    // caller's value is left as it was.
    Json rest = Json::object();
    for (const auto& [k, v] : object.items()) {
        if (k != key) rest[k] = v;
    }
    return rest;
}

// Gives the position of a name in the list: with kRuntimeActions, "hide" gives 1. Text outside the
// list becomes an error built from the text and the allowed names.
Read<std::size_t> read_name(const Json& v, std::span<const std::string_view> names) {
    auto text = ZV_TRY(core::read_string(v));
    const auto index = readout::codec::index_of(names, text);
    if (!index) return std::unexpected(core::unknown_variant(text, names));
    return *index;
}

template <class E, std::size_t N>
Read<std::optional<E>> optional_name(const Record& record, std::string_view field,
                                     const std::array<std::string_view, N>& names) {
    const Json* v = record.find(field);
    // A missing field and an explicit null both mean "not given". Otherwise the position is cast
    // to the enum, so the name list must follow the enum's order.
    if (v == nullptr || v->is_null()) return std::optional<E>{};
    return std::optional<E>(static_cast<E>(ZV_TRY(read_name(*v, names))));
}

Read<readout::WidgetKind> required_kind(const Record& record) {
    const Json* v = ZV_TRY(record.require("kind"));
    return readout::deserialize_widget_kind_value(*v);
}

// Only the scene id and the widget kind are required. Anchor, size and rect are read independently
// of each other, and whether they go together is not decided here.
Read<PlaceWidget> read_place(const Json& fields) {
    const Record record = ZV_TRY(Record::read(fields, kPlaceShape));
    PlaceWidget place;
    place.scene_id = ZV_TRY(record.get<std::string>("sceneId"));
    place.kind = ZV_TRY(required_kind(record));
    place.anchor = ZV_TRY(optional_name<PlacementAnchor>(record, "anchor", placement_anchor_names));
    place.size = ZV_TRY(optional_name<readout::WidgetSize>(record, "size", readout::codec::EnumNames<readout::WidgetSize>::names));
    if (const Json* rect = record.find("rect"); rect != nullptr && !rect->is_null()) {
        place.rect = ZV_TRY(readout::read_normalized_rect(*rect));
    }
    return place;
}

// Fields that are not given stay unset, so an edit can name just the properties it is about.
Read<EditWidget> read_edit(const Json& fields) {
    const Record record = ZV_TRY(Record::read(fields, kEditShape));
    EditWidget edit;
    edit.scene_id = ZV_TRY(record.get<std::string>("sceneId"));
    edit.kind = ZV_TRY(required_kind(record));
    edit.enabled = ZV_TRY(record.get_optional<bool>("enabled"));
    edit.opacity = ZV_TRY(record.get_optional<double>("opacity"));
    edit.text_size = ZV_TRY(optional_name<readout::WidgetSize>(record, "textSize", readout::codec::EnumNames<readout::WidgetSize>::names));
    if (const Json* settings = record.find("settings"); settings != nullptr && !settings->is_null()) {
        // Settings must be an object, but its keys are not looked at here; the whole value is
        // carried along.
        if (!settings->is_object()) return std::unexpected(core::invalid_type(*settings, "a map of settings"));
        edit.settings = *settings;
    }
    return edit;
}

// Any failure of one entry fails the whole list; the program's own text is
// for an entry that cannot say what it is.
std::expected<std::vector<ProposalAction>, std::string> parse_proposal_actions(const Json& value) {
    // An empty array passes and gives an empty list.
    if (!value.is_array()) return std::unexpected(core::invalid_type(value, "a sequence of actions").message);
    std::vector<ProposalAction> actions;
    actions.reserve(value.size());
    for (const Json& entry : value) {
        // For an entry that is no object, end() stands in for the missing tag. The test below then
        // rejects it before the iterator is dereferenced.
        const auto type = entry.is_object() ? entry.find("type") : entry.end();
        if (!entry.is_object() || type == entry.end() || !type->is_string()) {
            return std::unexpected(std::string("action without a type"));
        }
        const std::string& name = type->get_ref<const std::string&>();
        if (name == "placeWidget") {
            // The tag is stripped because the field list of the record does not contain "type".
            auto place = read_place(without(entry, "type"));
            if (!place) return std::unexpected(std::move(place.error().message));
            actions.emplace_back(std::move(*place));
        } else if (name == "editWidget") {
            auto edit = read_edit(without(entry, "type"));
            if (!edit) return std::unexpected(std::move(edit.error().message));
            actions.emplace_back(std::move(*edit));
        } else {
            // This entry is passed whole, with its "type", since the scene codec has to pick the
            // action by it. A name unknown here is therefore judged there.
            auto action = readout::read_scene_action(entry);
            if (!action) return std::unexpected(std::move(action.error().message));
            actions.emplace_back(std::move(*action));
        }
    }
    return actions;
}

std::expected<SceneRequest, std::string> read_scene_request(const Json& fields) {
    auto record = Record::read(fields, kSceneShape);
    if (!record) return std::unexpected(std::move(record.error().message));
    SceneRequest request;
    // The order of the reads decides which error is reported when several fields are wrong: a bad
    // baseRevision hides a missing "actions", and a bad targetDisplayId hides a bad action inside
    // the list.
    auto base = record->get<std::uint64_t>("baseRevision");
    if (!base) return std::unexpected(std::move(base.error().message));
    request.base_revision = *base;
    auto actions = record->require("actions");
    if (!actions) return std::unexpected(std::move(actions.error().message));
    auto display = record->get_optional<std::string>("targetDisplayId");
    if (!display) return std::unexpected(std::move(display.error().message));
    request.target_display_id = std::move(*display);
    // The error is already plain text here, so it can be passed on directly; the other reads must
    // first take the message out of a JsonError.
    request.actions = ZV_TRY(parse_proposal_actions(**actions));
    auto note = record->get_optional<std::string>("note");
    if (!note) return std::unexpected(std::move(note.error().message));
    request.note = std::move(*note);
    return request;
}

std::expected<RuntimeRequest, std::string> read_runtime_request(const Json& fields) {
    auto record = Record::read(fields, kRuntimeShape);
    if (!record) return std::unexpected(std::move(record.error().message));
    RuntimeRequest request;
    auto action = record->require("action");
    if (!action) return std::unexpected(std::move(action.error().message));
    // "arm" gives index 0 and "hide" gives 1, which the cast below turns into the enum value.
    auto index = read_name(**action, kRuntimeActions);
    if (!index) return std::unexpected(std::move(index.error().message));
    request.action = static_cast<RuntimeAction>(*index);
    auto note = record->get_optional<std::string>("note");
    if (!note) return std::unexpected(std::move(note.error().message));
    request.note = std::move(*note);
    return request;
}

}  // namespace request_reader
}  // namespace


std::expected<ProposalRequest, std::string> parse_proposal_request(const Json& value) {
    using namespace request_reader;
    // Each way the tag can be wrong has its own message: not an object, no "kind", a "kind" that
    // is no string, and a name outside kKinds.
    if (!value.is_object()) return std::unexpected(core::invalid_type(value, "a proposal object").message);
    const auto kind = value.find("kind");
    if (kind == value.end()) return std::unexpected(core::missing_field("kind").message);
    auto index = read_name(*kind, kKinds);
    if (!index) return std::unexpected(std::move(index.error().message));
    const Json fields = without(value, "kind");
    if (*index == 0) {
        return ProposalRequest(ZV_TRY(read_scene_request(fields)));
    }
    // kKinds has two names, so any index other than 0 is the runtime variant. A third kind would
    // land here unless it gets its own branch.
    return ProposalRequest(ZV_TRY(read_runtime_request(fields)));
}

// The inverse of the lookup in read_runtime_request. The view refers to constant text and stays
// valid; the action must be one of the enumerators, because its value is used as an index.
std::string_view runtime_action_name(RuntimeAction action) { return request_reader::kRuntimeActions[static_cast<std::size_t>(action)]; }

}  // namespace zv::overlays
