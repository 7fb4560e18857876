/*
 * Turns the JSON form of a plan into a ProgramPlan and stops at the first problem.
 * read_program_plan takes the top-level fields in a fixed order, and the helpers above it fill
 * outputs owned by their caller while carrying the path of the value at hand, so a problem deep
 * down reads like "stints[1].primary.label: must be a string". Types, the fixed words and the
 * range of a stint index are settled here, while the helpers check no text lengths or list sizes.
 * A problem returns an error in place of the plan, so a half-filled output never gets out.
 */
#include "programme_model/plan_read.hpp"

#include "core/try.hpp"
#include "programme_model/measure_read.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

namespace zv::programme_model {

namespace {

using Read = std::expected<void, std::string>;

// Gives the same "{path}: {message}" form as the plan check, so callers can treat both kinds of
// message alike.
Read fail(const std::string& path, std::string_view message) {
    return std::unexpected(path + ": " + std::string(message));
}

// The pointer leads into `object` and is good only while that object lives unchanged. Null means
// the key is absent; a key that holds JSON null gives a real pointer, so callers that accept null
// test for it themselves.
const Json* member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An empty `path` stands for the top level: key "title" is then reported as "title", while
// "presetId" under "origin" becomes "origin.presetId". An absent key and a wrong type get the same
// message, and an empty string passes.
Read read_text(const Json& object, std::string_view key, const std::string& path, std::string& out) {
    const Json* value = member(object, key);
    const std::string at = path.empty() ? std::string(key) : path + "." + std::string(key);
    if (value == nullptr || !value->is_string()) return fail(at, "must be a string");
    out = value->get<std::string>();
    return {};
}

Read read_note(const Json& value, const std::string& path, PlannedNote& out) {
    if (!value.is_object()) return fail(path, "must be an object");
    if (auto r = read_text(value, "itemId", path, out.item_id); !r) return r;
    if (auto r = read_text(value, "label", path, out.label); !r) return r;
    const Json* done = member(value, "done");
    if (done != nullptr && !done->is_boolean() && !done->is_null()) return fail(path + ".done", "must be a boolean");
    // Absent and null both read as not done; any other non-boolean was refused above.
    out.done = done != nullptr && done->is_boolean() && done->get<bool>();
    return {};
}

// Absent and null both leave `out` as it is, which for a fresh plan or stint is an empty list.
// Notes are appended, so `out` must start empty.
Read read_notes(const Json& object, std::string_view key, const std::string& path,
                std::vector<PlannedNote>& out) {
    const Json* list = member(object, key);
    const std::string at = path.empty() ? std::string(key) : path + "." + std::string(key);
    if (list == nullptr || list->is_null()) return {};
    if (!list->is_array()) return fail(at, "must be an array");
    for (std::size_t i = 0; i < list->size(); ++i) {
        PlannedNote note;
        // The index in the path counts from 0, so the second note of the plan is "notes[1]".
        if (auto r = read_note((*list)[i], at + "[" + std::to_string(i) + "]", note); !r) return r;
        out.push_back(std::move(note));
    }
    return {};
}

Read read_objective(const Json& value, const std::string& path, PlannedObjective& out) {
    if (!value.is_object()) return fail(path, "must be an object");
    if (auto r = read_text(value, "itemId", path, out.item_id); !r) return r;
    if (auto r = read_text(value, "label", path, out.label); !r) return r;
    const Json* measure = member(value, "measure");
    // An absent measure goes to the measure reader as null, which leaves the wording of the
    // problem to that reader.
    auto read = read_measure_value(measure != nullptr ? *measure : Json(nullptr));
    if (!read) return fail(path + ".measure", read.error());
    out.measure = std::move(*read);
    return {};
}

Read read_stint(const Json& value, const std::string& path, PlannedStint& out) {
    if (!value.is_object()) return fail(path, "must be an object");
    const Json* index = member(value, "index");
    // The range is tested before the narrowing below, because 256 would otherwise wrap to 0 in the
    // 8-bit index. A float such as 3.0 is refused too. The index is not compared with the stint's
    // place in the list.
    if (index == nullptr || !index->is_number_integer() || index->get<std::int64_t>() < 0 ||
        index->get<std::int64_t>() > std::numeric_limits<std::uint8_t>::max()) {
        return fail(path + ".index", "must be an integer from 0 to 255");
    }
    out.index = static_cast<std::uint8_t>(index->get<std::int64_t>());
    if (auto r = read_text(value, "id", path, out.id); !r) return r;
    if (auto r = read_text(value, "label", path, out.label); !r) return r;
    const Json* primary = member(value, "primary");
    // The primary objective is required: an absent one is passed on as null and fails as "primary:
    // must be an object" under the stint's path.
    if (auto r = read_objective(primary != nullptr ? *primary : Json(nullptr), path + ".primary", out.primary); !r) {
        return r;
    }
    // Conditions are optional, so absent and null both mean none.
    if (const Json* conditions = member(value, "conditions"); conditions != nullptr && !conditions->is_null()) {
        if (!conditions->is_array()) return fail(path + ".conditions", "must be an array");
        for (std::size_t i = 0; i < conditions->size(); ++i) {
            PlannedObjective condition;
            if (auto r = read_objective((*conditions)[i], path + ".conditions[" + std::to_string(i) + "]", condition);
                !r) {
                return r;
            }
            out.conditions.push_back(std::move(condition));
        }
    }
    return read_notes(value, "notes", path, out.notes);
}

// "type" has to be listed as well, because the key check runs over the whole origin object.
constexpr std::string_view kPresetOriginKeys[] = {"type", "presetId"};
constexpr std::string_view kPreparationOriginKeys[] = {"type", "preparationId", "raceEventId", "phaseId", "revision"};

// Each origin form takes only its own keys.
Read refuse_unlisted_origin_keys(const Json& origin, std::span<const std::string_view> keys) {
    for (const auto& [key, unused] : origin.items()) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            return fail("origin", core::unknown_field(key, keys).message);
        }
    }
    return {};
}

Read read_origin(const Json* value, PlanOrigin& out) {
    if (value == nullptr || !value->is_object()) return fail("origin", "must be an object");
    const Json* type = member(*value, "type");
    // An absent or non-text type becomes the empty string, which matches neither form and ends at
    // the "origin.type" message below.
    const std::string text = type != nullptr && type->is_string() ? type->get<std::string>() : "";
    // The keys are checked before the fields are read, so an origin with both an unlisted key and
    // a missing id reports the key. For an unknown type there is no list to check against, and the
    // type itself is reported.
    if (text == "preset" || text == "preparation") {
        if (auto r = refuse_unlisted_origin_keys(
                *value, text == "preset" ? std::span<const std::string_view>(kPresetOriginKeys)
                                         : std::span<const std::string_view>(kPreparationOriginKeys));
            !r) {
            return r;
        }
    }
    if (text == "preset") {
        PresetOrigin preset;
        if (auto r = read_text(*value, "presetId", "origin", preset.preset_id); !r) return r;
        out = std::move(preset);
        return {};
    }
    if (text == "preparation") {
        PreparationOrigin prep;
        if (auto r = read_text(*value, "preparationId", "origin", prep.preparation_id); !r) return r;
        if (auto r = read_text(*value, "raceEventId", "origin", prep.race_event_id); !r) return r;
        if (auto r = read_text(*value, "phaseId", "origin", prep.phase_id); !r) return r;
        if (auto r = read_text(*value, "revision", "origin", prep.revision); !r) return r;
        out = std::move(prep);
        return {};
    }
    return fail("origin.type", "must be preset or preparation");
}

}  // namespace

// The order of the reads decides which problem is reported when there are several: origin, title,
// session type, the choice on a miss, stints, then notes.
std::expected<ProgramPlan, std::string> read_program_plan(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("plan must be an object"));
    ProgramPlan plan;
    ZV_TRY(read_origin(member(value, "origin"), plan.origin));
    ZV_TRY(read_text(value, "title", "", plan.title));
    std::string session_type;
    ZV_TRY(read_text(value, "sessionType", "", session_type));
    const auto type = parse_practice_type(session_type);
    if (!type) return std::unexpected(std::string("sessionType: must be fp1 to fp10 or quali"));
    plan.session_type = *type;
    // The choice may also come as the object of its one text with null.
    const Json* on_miss_value = member(value, "onMiss");
    if (on_miss_value == nullptr) return std::unexpected(std::string("onMiss: must be a string"));
    const auto on_miss_text = core::read_unit_variant(*on_miss_value, "a string");
    if (!on_miss_text) return std::unexpected(std::string("onMiss: must be a string"));
    const std::string_view on_miss = *on_miss_text;
    // With other words refused here, the choice below can take everything that is not "advance" as
    // retry.
    if (on_miss != "retry" && on_miss != "advance") {
        return std::unexpected(std::string("onMiss: must be retry or advance"));
    }
    plan.on_miss = on_miss == "advance" ? OnMiss::advance : OnMiss::retry;
    const Json* stints = member(value, "stints");
    // The array is required, but an empty one is accepted at this stage.
    if (stints == nullptr || !stints->is_array()) return std::unexpected(std::string("stints: must be an array"));
    for (std::size_t j = 0; j < stints->size(); ++j) {
        PlannedStint stint;
        ZV_TRY(read_stint((*stints)[j], "stints[" + std::to_string(j) + "]", stint));
        plan.stints.push_back(std::move(stint));
    }
    ZV_TRY(read_notes(value, "notes", "", plan.notes));
    return plan;
}

}  // namespace zv::programme_model
