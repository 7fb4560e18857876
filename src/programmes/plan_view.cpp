/*
 * Turns the JSON of a plan into a typed plan, and a typed plan into the view it would start with.
 * Reading is built from small readers that take one JSON value and return either a result or a
 * message. plan_record_fields puts a record's members into key order, and the record readers then
 * pick them by position. ZV_TRY hands the first message straight up, so the order in which fields
 * are read decides which problem is reported.
 */
#include "programmes/plan_view.hpp"

#include "core/try.hpp"
#include "core/uuid.hpp"
#include "programme_model/engine.hpp"
#include "programme_model/measure_read.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <variant>

namespace zv::programmes {

namespace {

using core::Json;
using programme_model::PlannedObjective;
using Fields = std::vector<const Json*>;

template <class T>
using Read = std::expected<T, std::string>;

// A record as an object of its keys or an array of its values in key order;
// the keys from `required` on may be left out. Absent values come back null.
Read<Fields> plan_record_fields(const Json& value, std::string_view record, std::span<const std::string_view> keys,
                                std::size_t required) {
    // One place per key, in the order of `keys`, whatever order an object uses. The pointers lead
    // into `value`, which has to outlive the result. With three keys and `required` at 2, as for a
    // note, an array of two leaves the last place null, while one or four elements are refused.
    Fields fields(keys.size(), nullptr);
    if (value.is_array()) {
        if (value.size() < required || value.size() > keys.size()) {
            return std::unexpected(core::invalid_length(value.size(), "struct " + std::string(record) + " with " +
                                                                          std::to_string(keys.size()) + " elements")
                                       .message);
        }
        for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
        return fields;
    }
    if (!value.is_object()) return std::unexpected(core::invalid_type(value, "struct " + std::string(record)).message);
    for (const auto& [key, member] : value.items()) {
        const auto found = std::find(keys.begin(), keys.end(), key);
        // An unknown key is refused, not skipped, so a misspelt optional key is reported instead
        // of counting as left out.
        if (found == keys.end()) return std::unexpected(core::unknown_field(key, keys).message);
        fields[static_cast<std::size_t>(found - keys.begin())] = &member;
    }
    // Only presence is checked: a key given as JSON null has a non-null pointer here and is left
    // to the reader of that field.
    for (std::size_t i = 0; i < required; ++i) {
        if (fields[i] == nullptr) return std::unexpected(core::missing_field(keys[i]).message);
    }
    return fields;
}

Read<std::string> plan_text(const Json& value) {
    auto text = core::read_string(value);
    if (!text) return std::unexpected(std::move(text.error().message));
    return std::string(*text);
}

// Stops at the first item that fails and drops those read before it. Items keep their order, and
// an empty array gives an empty list.
template <class T, class Item>
Read<std::vector<T>> plan_list(const Json& value, Item read_item) {
    auto items = core::read_array(value);
    if (!items) return std::unexpected(std::move(items.error().message));
    std::vector<T> out;
    for (const auto& item : *items) {
        out.push_back(ZV_TRY(read_item(item)));
    }
    return out;
}

Read<programme_model::PlannedNote> plan_note(const Json& value) {
    static constexpr std::array<std::string_view, 3> keys{"itemId", "label", "done"};
    auto fields = ZV_TRY(plan_record_fields(value, "PlannedNote", keys, 2));
    programme_model::PlannedNote note;
    auto id = ZV_TRY(plan_text(*fields[0]));
    auto label = ZV_TRY(plan_text(*fields[1]));
    note.item_id = std::move(id);
    note.label = std::move(label);
    // The first two places are filled because two keys are required. This one may be null, and
    // then `done` keeps the value a new note has.
    if (const Json* done = fields[2]) {
        auto flag = core::read_bool(*done);
        if (!flag) return std::unexpected(std::move(flag.error().message));
        note.done = *flag;
    }
    return note;
}

Read<PlannedObjective> plan_objective(const Json& value) {
    static constexpr std::array<std::string_view, 3> keys{"itemId", "label", "measure"};
    auto fields = ZV_TRY(plan_record_fields(value, "PlannedObjective", keys, 3));
    auto id = ZV_TRY(plan_text(*fields[0]));
    auto label = ZV_TRY(plan_text(*fields[1]));
    const Json& measure = *fields[2];
    // Checked first because keys are written into the copy below, which needs an object.
    if (!measure.is_object()) return std::unexpected(std::string("measure must be an object"));
    // Where the objective stands decides its role, not what the object says.
    Json item = measure;
    // The parser takes a whole item, so the copy is given a stint and a role, replacing whatever
    // was sent under those keys. Neither reaches the plan, as only the measure is taken from the
    // result.
    item["stint"] = 1;
    item["role"] = "primary";
    auto read = ZV_TRY(programme_model::parse_measure_item(item));
    return PlannedObjective{std::move(id), std::move(label), std::move(read.measure)};
}

// All six keys are required, so f[0] to f[5] are never null, and a stint without conditions or
// notes has to send empty lists. One reader serves the primary and the conditions, which have the
// same form.
Read<programme_model::PlannedStint> plan_stint(const Json& value) {
    static constexpr std::array<std::string_view, 6> keys{"index", "id", "label", "primary", "conditions", "notes"};
    auto fields = ZV_TRY(plan_record_fields(value, "PlannedStint", keys, 6));
    const auto& f = fields;
    programme_model::PlannedStint stint;
    auto index = core::read<std::uint8_t>(*f[0]);
    if (!index) return std::unexpected(std::move(index.error().message));
    auto id = ZV_TRY(plan_text(*f[1]));
    auto label = ZV_TRY(plan_text(*f[2]));
    auto primary = ZV_TRY(plan_objective(*f[3]));
    auto conditions = ZV_TRY(plan_list<PlannedObjective>(*f[4], plan_objective));
    auto notes = ZV_TRY(plan_list<programme_model::PlannedNote>(*f[5], plan_note));
    stint.index = *index;
    stint.id = std::move(id);
    stint.label = std::move(label);
    stint.primary = std::move(primary);
    stint.conditions = std::move(conditions);
    stint.notes = std::move(notes);
    return stint;
}

// The tag decides which keys the record is checked against, so it is looked up before the other
// members are read. It is element 0 of an array or the "type" of an object; an empty array has no
// tag and is refused as a wrong type.
Read<programme_model::PlanOrigin> plan_origin(const Json& value) {
    static constexpr std::array<std::string_view, 2> variants{"preset", "preparation"};
    static constexpr std::array<std::string_view, 2> preset_keys{"type", "presetId"};
    static constexpr std::array<std::string_view, 5> preparation_keys{"type", "preparationId", "raceEventId",
                                                                      "phaseId", "revision"};
    const Json* tag = nullptr;
    if (value.is_array() && !value.empty()) {
        tag = &value[0];
    } else if (value.is_object()) {
        const auto found = value.find("type");
        if (found == value.end()) return std::unexpected(core::missing_field("type").message);
        tag = &*found;
    } else {
        return std::unexpected(core::invalid_type(value, "internally tagged enum PlanOrigin").message);
    }
    auto kind = ZV_TRY(plan_text(*tag));
    const bool preset = kind == "preset";
    if (!preset && kind != "preparation") return std::unexpected(core::unknown_variant(kind, variants).message);
    const std::span<const std::string_view> keys =
        preset ? std::span<const std::string_view>(preset_keys) : std::span<const std::string_view>(preparation_keys);
    auto fields = ZV_TRY(plan_record_fields(value, preset ? "PresetOrigin" : "PreparationOrigin", keys, keys.size()));
    std::vector<std::string> texts;
    // Starts at 1 to pass over the tag, so texts[0] holds the value of keys[1]. From ["preset",
    // "x"] the loop reads just "x", which becomes the preset's id; a preparation gives four texts,
    // in key order.
    for (std::size_t i = 1; i < keys.size(); ++i) {
        auto text = ZV_TRY(plan_text(*fields[i]));
        texts.push_back(std::move(text));
    }
    if (preset) return programme_model::PresetOrigin{std::move(texts[0])};
    return programme_model::PreparationOrigin{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]),
                                      std::move(texts[3])};
}

Read<programme_model::PracticeType> plan_session_type(const Json& value) {
    // Used only for the error message. parse_practice_type decides what is accepted, so a change
    // there needs this list changed too.
    static constexpr std::array<std::string_view, 11> names{"fp1", "fp2", "fp3", "fp4", "fp5", "fp6",
                                                            "fp7", "fp8", "fp9", "fp10", "quali"};
    auto text = ZV_TRY(plan_text(value));
    const auto type = programme_model::parse_practice_type(text);
    if (!type) return std::unexpected(core::unknown_variant(text, names).message);
    return *type;
}

Read<programme_model::OnMiss> plan_on_miss(const Json& value) {
    static constexpr std::array<std::string_view, 2> names{"retry", "advance"};
    auto text = core::read_unit_variant(value, "enum OnMiss");
    if (!text) return std::unexpected(std::move(text.error().message));
    if (*text == "retry") return programme_model::OnMiss::retry;
    // The comparisons decide and `names` only feeds the message, so a new choice needs both.
    if (*text == "advance") return programme_model::OnMiss::advance;
    return std::unexpected(core::unknown_variant(*text, names).message);
}

}  // namespace

// The six keys must all be there, the lists included, even when they are empty. Unknown or missing
// top-level keys are reported before a field's content is looked at; after that the fields are
// read in key order.
std::expected<programme_model::ProgramPlan, std::string> read_plan_argument(const Json& value) {
    static constexpr std::array<std::string_view, 6> keys{"origin", "title", "sessionType", "onMiss", "stints", "notes"};
    auto fields = ZV_TRY(plan_record_fields(value, "ProgramPlan", keys, 6));
    const auto& f = fields;
    programme_model::ProgramPlan plan;
    auto origin = ZV_TRY(plan_origin(*f[0]));
    auto title = ZV_TRY(plan_text(*f[1]));
    auto session_type = ZV_TRY(plan_session_type(*f[2]));
    auto on_miss = ZV_TRY(plan_on_miss(*f[3]));
    auto stints = ZV_TRY(plan_list<programme_model::PlannedStint>(*f[4], plan_stint));
    auto notes = ZV_TRY(plan_list<programme_model::PlannedNote>(*f[5], plan_note));
    plan.origin = std::move(origin);
    plan.title = std::move(title);
    plan.session_type = session_type;
    plan.on_miss = on_miss;
    plan.stints = std::move(stints);
    plan.notes = std::move(notes);
    return plan;
}

// The plan is copied into the run, so the caller's plan stays as it was, and each call makes a new
// activation id.
std::expected<programme_model::ProgrammeObjectiveView, programme_model::PlanDerivationError> preview_programme_view(
    const programme_model::ProgramPlan& plan, std::span<const std::string> done_primaries) {
    // A run of its own that is never stored: the engine and its view, as an activation would start them.
    programme_model::ProgrammeActivation run{.activation_id = core::new_uuid_v4().to_string(), .plan = plan};
    // Done before, with no stored run to say how well: carried over unrated.
    const std::set<std::string> done(done_primaries.begin(), done_primaries.end());
    for (const std::string& item : done) run.stored.push_back(programme_model::StoredItemOutcome{item, 2});
    auto engine = programme_model::build_programme_engine(std::move(run));
    if (!engine) {
        // Whatever the engine refuses is reported under the one kind `invalid`, with the engine's
        // own error passed along.
        return std::unexpected(programme_model::PlanDerivationError{programme_model::PlanDerivationKind::invalid, engine.error()});
    }
    return programme_model::build_programme_objective_view(*engine);
}

}  // namespace zv::programmes
