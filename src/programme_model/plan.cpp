/*
 * Writes plans, measures, warnings and derivation errors as JSON, and reads a plan back from that
 * JSON. Writing goes down from the plan through its stints and objectives to the measure, where
 * one visitor gives each measure form its keys. Reading walks the same levels with helpers that
 * fill an output argument and return only success or a text naming the path of the first bad
 * value. The key names stand separately in the writers and the readers, so a renamed key must
 * change in both. Reading checks types and words, while numbering, counts and text lengths are
 * left to validate_plan. No state is kept between calls.
 */
#include "programme_model/plan.hpp"

#include "core/overloaded.hpp"
#include "core/try.hpp"
#include "programme_model/measure_read.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

namespace zv::programme_model {

namespace {

// Through the map-backed JSON type, whose objects hold their keys in
// ascending byte order at every level.
Json sorted(const Json& value) { return Json(nlohmann::json(value)); }

Json laps_params(const LapsParams& p) { return Json{{"minLaps", p.min_laps}, {"consecutive", p.consecutive}}; }

// A limit that is not set leaves out its key, so a reader can tell an unset limit from a limit of
// 0. With last_n 5 and only a sigma of 1.5 percent the result is {"lastN": 5, "maxSigmaPct": 1.5}.
Json consistency_params(const ConsistencyParams& p) {
    Json out{{"lastN", p.last_n}};
    if (p.max_sigma_pct) out["maxSigmaPct"] = *p.max_sigma_pct;
    if (p.max_sigma_ms) out["maxSigmaMs"] = *p.max_sigma_ms;
    if (p.max_pace_delta_pct) out["maxPaceDeltaPct"] = *p.max_pace_delta_pct;
    return out;
}

// The active mode decides both the keys and whether any_conditions may be written at all. An
// AbsoluteLap of 90000 gives {"mode": "absolute", "absoluteMs": 90000} even when any_conditions is
// true, so the flag does not survive writing in that mode.
Json best_lap_v1_params(const BestLapV1& m) {
    Json out = Json::object();
    bool takes_conditions = false;
    std::visit(core::Overloaded{
                   [&](const IdealHalfway& mode) {
                       out["mode"] = "idealHalfway";
                       // The margin is optional, so an explicit 0 is still written and stays
                       // distinct from no margin.
                       if (mode.margin_ms) out["marginMs"] = *mode.margin_ms;
                       takes_conditions = true;
                   },
                   [&](const AverageHalfway& mode) {
                       out["mode"] = "averageHalfway";
                       // extra_ms is a plain number with 0 as its default, so 0 is expressed by
                       // leaving the key out.
                       if (mode.extra_ms != 0) out["extraMs"] = mode.extra_ms;
                       takes_conditions = true;
                   },
                   [&](const PreviousBestMinus& mode) {
                       out["mode"] = "previousBestMinus";
                       out["marginMs"] = mode.margin_ms;
                   },
                   [&](const AbsoluteLap& mode) {
                       out["mode"] = "absolute";
                       out["absoluteMs"] = mode.absolute_ms;
                   },
               },
               m.mode);
    // Only the halfway modes know the conditions word.
    if (takes_conditions && m.any_conditions) out["idealConditions"] = "any";
    return out;
}

// Every form with its keys in their declared order; version 2 adds `version` last.
Json measure_declared(const Measure& measure) {
    // The visitor has no catch-all branch, so a new alternative in Measure does not compile until
    // its written form is added here.
    return std::visit(
        core::Overloaded{
            [](const LapsV1& m) { return Json{{"kind", "laps"}, {"params", laps_params(m.params)}}; },
            [](const ConsistencyV1& m) {
                return Json{{"kind", "consistency"}, {"params", consistency_params(m.params)}};
            },
            [](const BestLapV1& m) { return Json{{"kind", "bestLap"}, {"params", best_lap_v1_params(m)}}; },
            [](const LapsV2& m) { return Json{{"kind", "laps"}, {"params", laps_params(m.params)}, {"version", 2}}; },
            [](const ConsistencyV2& m) {
                // Version 2 has a fixed set of keys: lastN is the constant 5 whatever last_n
                // holds, both percentages are present with 0 standing in for an unset one, and
                // max_sigma_ms is not written.
                Json params{{"lastN", 5},
                            {"maxSigmaPct", m.params.max_sigma_pct.value_or(0)},
                            {"maxPaceDeltaPct", m.params.max_pace_delta_pct.value_or(0)}};
                return Json{{"kind", "consistency"}, {"params", std::move(params)}, {"version", 2}};
            },
            [](const BestLapV2& m) {
                // BestLapV2 has no mode field, so the mode word is a constant here.
                Json params{{"mode", "idealHalfway"},
                            {"toleranceMs", m.tolerance_ms},
                            {"idealConditions", ideal_conditions_text(m.ideal_conditions)}};
                return Json{{"kind", "bestLap"}, {"params", std::move(params)}, {"version", 2}};
            },
            [](const QualifyingV2& m) {
                Json params{{"attempts", m.params.attempts},
                            {"maxDeltaPct", m.params.max_delta_pct},
                            {"idealConditions", ideal_conditions_text(m.params.ideal_conditions)}};
                return Json{{"kind", "qualifying"}, {"params", std::move(params)}, {"version", 2}};
            },
        },
        measure);
}

// These words become the "kind" entry in plan_warning_json, so changing one changes the JSON that
// callers receive.
std::string_view warning_kind_text(const PlanWarning& warning) {
    return std::visit(core::Overloaded{
                          [](const MeasureRejected&) { return std::string_view("measureRejected"); },
                          [](const ItemDropped&) { return std::string_view("itemDropped"); },
                          [](const StintDropped&) { return std::string_view("stintDropped"); },
                          [](const OnMissDefaulted&) { return std::string_view("onMissDefaulted"); },
                      },
                      warning);
}

// ---- reading a plan back ----

using Read = std::expected<void, std::string>;

// Builds the error form shared by the readers, path first, as in "stints[2].index: must be an
// integer from 0 to 255".
Read fail(const std::string& path, std::string_view message) {
    return std::unexpected(path + ": " + std::string(message));
}

// Null means the key is absent; a key holding JSON null gives a pointer to that null value, and
// callers treat the two cases separately where it matters. The pointer refers into the object and
// is valid only while the object lives unchanged.
const Json* member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Absent, null and non-text values are all refused, and the output is left untouched then. An
// empty path marks the top level of the plan, so the error reads "title: ..." without a leading
// dot. Empty text passes here; validate_plan refuses it later.
Read read_text(const Json& object, std::string_view key, const std::string& path, std::string& out) {
    const Json* value = member(object, key);
    const std::string at = path.empty() ? std::string(key) : path + "." + std::string(key);
    if (value == nullptr || !value->is_string()) return fail(at, "must be a string");
    out = value->get<std::string>();
    return {};
}

// An absent or null "done" counts as false, which matches planned_note_json leaving the key out
// for open notes. Any other non-boolean is an error.
Read read_note(const Json& value, const std::string& path, PlannedNote& out) {
    if (!value.is_object()) return fail(path, "must be an object");
    if (auto r = read_text(value, "itemId", path, out.item_id); !r) return r;
    if (auto r = read_text(value, "label", path, out.label); !r) return r;
    const Json* done = member(value, "done");
    if (done != nullptr && !done->is_boolean() && !done->is_null()) return fail(path + ".done", "must be a boolean");
    out.done = done != nullptr && done->is_boolean() && done->get<bool>();
    return {};
}

// An absent or null list means no notes, and only another non-array type is refused. Notes are
// appended to the output, so the caller passes an empty vector. An entry's error carries its
// position from 0, as in "stints[0].notes[1].label: must be a string".
Read read_notes(const Json& object, std::string_view key, const std::string& path,
                std::vector<PlannedNote>& out) {
    const Json* list = member(object, key);
    const std::string at = path.empty() ? std::string(key) : path + "." + std::string(key);
    if (list == nullptr || list->is_null()) return {};
    if (!list->is_array()) return fail(at, "must be an array");
    for (std::size_t i = 0; i < list->size(); ++i) {
        PlannedNote note;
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
    // A missing measure is handed on as null, so read_measure_value alone decides what to answer,
    // and its message is put behind the path of the measure.
    auto read = read_measure_value(measure != nullptr ? *measure : Json(nullptr));
    if (!read) return fail(path + ".measure", read.error());
    out.measure = std::move(*read);
    return {};
}

// Reads the shape of one stint only. Index 0 or a third condition gets through here and is refused
// by check_stint in validate_plan.
Read read_stint(const Json& value, const std::string& path, PlannedStint& out) {
    if (!value.is_object()) return fail(path, "must be an object");
    const Json* index = member(value, "index");
    // The range is checked before the narrowing cast below; without it 257 would become stint 1.
    // An unsigned number too large for 64 signed bits turns negative in the conversion and so
    // fails the lower bound.
    if (index == nullptr || !index->is_number_integer() || index->get<std::int64_t>() < 0 ||
        index->get<std::int64_t>() > std::numeric_limits<std::uint8_t>::max()) {
        return fail(path + ".index", "must be an integer from 0 to 255");
    }
    out.index = static_cast<std::uint8_t>(index->get<std::int64_t>());
    if (auto r = read_text(value, "id", path, out.id); !r) return r;
    if (auto r = read_text(value, "label", path, out.label); !r) return r;
    const Json* primary = member(value, "primary");
    // A missing primary is passed on as null, which read_objective refuses with "must be an
    // object" under the primary's path.
    if (auto r = read_objective(primary != nullptr ? *primary : Json(nullptr), path + ".primary", out.primary); !r) {
        return r;
    }
    // Conditions may be absent or null, both meaning none, unlike the primary, which a stint
    // cannot do without.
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

// "type" is listed along with the fields because the check goes over every key of the origin
// object, including the one that selected the form.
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

// Selects the origin form by its type word, refuses foreign keys, then reads the form's texts. The
// output is assigned only after all texts were read, so a failure leaves it as it was.
Read read_origin(const Json* value, PlanOrigin& out) {
    if (value == nullptr || !value->is_object()) return fail("origin", "must be an object");
    const Json* type = member(*value, "type");
    const std::string text = type != nullptr && type->is_string() ? type->get<std::string>() : "";
    // Foreign keys are refused before any field is read, so a preset origin that also carries a
    // "revision" fails even with a good presetId. An unknown type skips this step and ends at the
    // refusal on the last line.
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

// Accepts exactly the texts practice_type_label writes, so each type has one spelling: "fp1" to
// "fp10" and "quali".
std::optional<PracticeType> parse_practice_type(std::string_view text) {
    if (text == "quali") return PracticeType::quali;
    if (text.size() < 3 || text.size() > 4 || text.substr(0, 2) != "fp") return std::nullopt;
    const auto digits = text.substr(2);
    // Refuses "fp0" as well as second spellings such as "fp01".
    if (digits.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // The upper bound must stay at 10: "fp11" gives 11, which is the enum value of quali, and
    // would otherwise be read as a qualifying session.
    if (value < 1 || value > 10) return std::nullopt;
    return static_cast<PracticeType>(value);
}

// Relies on the enum values of the practice sessions being their numbers; quali has to be taken
// out first or it would come out as "fp11".
std::string practice_type_label(PracticeType type) {
    if (type == PracticeType::quali) return "quali";
    return "fp" + std::to_string(static_cast<unsigned>(type));
}

std::string_view on_miss_text(OnMiss on_miss) { return on_miss == OnMiss::advance ? "advance" : "retry"; }

std::string_view ideal_conditions_text(IdealConditions conditions) {
    return conditions == IdealConditions::any ? "any" : "similar";
}

// Depends on the order of the Measure variant, whose first three alternatives are the version 1
// forms. Inserting or moving an alternative there means changing this bound too.
int measure_version(const Measure& measure) { return measure.index() < 3 ? 1 : 2; }

std::string_view measure_kind_text(const Measure& measure) {
    return std::visit(core::Overloaded{
                          [](const LapsV1&) { return std::string_view("laps"); },
                          [](const LapsV2&) { return std::string_view("laps"); },
                          [](const ConsistencyV1&) { return std::string_view("consistency"); },
                          [](const ConsistencyV2&) { return std::string_view("consistency"); },
                          [](const BestLapV1&) { return std::string_view("bestLap"); },
                          [](const BestLapV2&) { return std::string_view("bestLap"); },
                          [](const QualifyingV2&) { return std::string_view("qualifying"); },
                      },
                      measure);
}

bool is_v2_qualifying(const Measure& measure) { return std::holds_alternative<QualifyingV2>(measure); }

// Sorting reaches the parameters as well: laps parameters declared as minLaps, consecutive come
// out as consecutive, minLaps. Since this form is hashed, a change in its keys or values changes
// the hash of the same measure.
Json measure_to_value(const Measure& measure) { return sorted(measure_declared(measure)); }

// Only version 1 keeps the declared key order. The two versions therefore order their parameters
// differently inside the same plan.
Json measure_plan_json(const Measure& measure) {
    Json declared = measure_declared(measure);
    return measure_version(measure) == 1 ? declared : sorted(declared);
}

// The switch has no default, so a compiler can warn about a new kind that lacks a word; the return
// after it covers values outside the enum.
std::string_view plan_derivation_kind_text(PlanDerivationKind kind) {
    switch (kind) {
        case PlanDerivationKind::not_practice: return "notPractice";
        case PlanDerivationKind::no_stints: return "noStints";
        case PlanDerivationKind::invalid_stints: return "invalidStints";
        case PlanDerivationKind::malformed: return "malformed";
        case PlanDerivationKind::invalid: return "invalid";
        case PlanDerivationKind::context_unconfirmed: return "contextUnconfirmed";
        case PlanDerivationKind::identity_unavailable: return "identityUnavailable";
    }
    return "malformed";
}

// The detail plays a different part by kind: for not_practice it is the session type found, with
// "absent" when there was none, for the last two kinds it is the whole message, and no_stints
// ignores it.
std::string plan_derivation_message(const PlanDerivationError& error) {
    const std::string detail = error.detail.value_or("");
    switch (error.kind) {
        case PlanDerivationKind::not_practice:
            return "not a practice phase (sessionType " + (error.detail ? detail : std::string("absent")) + ")";
        case PlanDerivationKind::no_stints: return "no stint can run";
        case PlanDerivationKind::invalid_stints: return "invalid stints: " + detail;
        case PlanDerivationKind::malformed: return "malformed phase: " + detail;
        case PlanDerivationKind::invalid: return "invalid plan: " + detail;
        case PlanDerivationKind::context_unconfirmed:
        case PlanDerivationKind::identity_unavailable: return detail;
    }
    return detail;
}

// "done" is written only when true; read_note takes the missing key as false, so both states
// survive a round trip.
Json planned_note_json(const PlannedNote& note) {
    Json out{{"itemId", note.item_id}, {"label", note.label}};
    if (note.done) out["done"] = true;
    return out;
}

Json planned_notes_json(const std::vector<PlannedNote>& notes) {
    Json out = Json::array();
    for (const auto& note : notes) out.push_back(planned_note_json(note));
    return out;
}

// The keys written here must stay equal to the two key lists used by read_origin, which refuses an
// origin with any key outside them.
Json plan_origin_json(const PlanOrigin& origin) {
    return std::visit(core::Overloaded{
                          [](const PresetOrigin& o) { return Json{{"type", "preset"}, {"presetId", o.preset_id}}; },
                          [](const PreparationOrigin& o) {
                              return Json{{"type", "preparation"},
                                          {"preparationId", o.preparation_id},
                                          {"raceEventId", o.race_event_id},
                                          {"phaseId", o.phase_id},
                                          {"revision", o.revision}};
                          },
                      },
                      origin);
}

// Uses the plan form of the measure rather than the hashed one, so a version 1 measure keeps its
// declared key order.
Json planned_objective_json(const PlannedObjective& objective) {
    return Json{{"itemId", objective.item_id},
                {"label", objective.label},
                {"measure", measure_plan_json(objective.measure)}};
}

// Conditions and notes are written as empty arrays when there are none, although read_stint would
// also accept them missing.
Json planned_stint_json(const PlannedStint& stint) {
    Json conditions = Json::array();
    for (const auto& condition : stint.conditions) conditions.push_back(planned_objective_json(condition));
    return Json{{"index", stint.index},
                {"id", stint.id},
                {"label", stint.label},
                {"primary", planned_objective_json(stint.primary)},
                {"conditions", std::move(conditions)},
                {"notes", planned_notes_json(stint.notes)}};
}

Json program_plan_json(const ProgramPlan& plan) {
    Json stints = Json::array();
    for (const auto& stint : plan.stints) stints.push_back(planned_stint_json(stint));
    return Json{{"origin", plan_origin_json(plan.origin)},
                {"title", plan.title},
                {"sessionType", practice_type_label(plan.session_type)},
                {"onMiss", on_miss_text(plan.on_miss)},
                {"stints", std::move(stints)},
                {"notes", planned_notes_json(plan.notes)}};
}

Json optional_plan_json(const std::optional<ProgramPlan>& plan) {
    return plan ? program_plan_json(*plan) : Json(nullptr);
}

// Every warning starts with its kind, followed by the fields of that alternative alone, so a
// reader has to look at the kind before expecting "itemId", "index", "stint" or "value".
Json plan_warning_json(const PlanWarning& warning) {
    Json out{{"kind", warning_kind_text(warning)}};
    std::visit(core::Overloaded{
                   [&](const MeasureRejected& w) {
                       out["itemId"] = w.item_id;
                       out["reason"] = w.reason;
                   },
                   [&](const ItemDropped& w) {
                       out["index"] = w.index;
                       out["reason"] = w.reason;
                   },
                   [&](const StintDropped& w) {
                       out["stint"] = w.stint;
                       out["reason"] = w.reason;
                   },
                   [&](const OnMissDefaulted& w) { out["value"] = w.value; },
               },
               warning);
    return out;
}

Json plan_warnings_json(const std::vector<PlanWarning>& warnings) {
    Json out = Json::array();
    for (const auto& warning : warnings) out.push_back(plan_warning_json(warning));
    return out;
}

Json plan_derivation_error_json(const PlanDerivationError& error) {
    return Json{{"kind", plan_derivation_kind_text(error.kind)}, {"message", plan_derivation_message(error)}};
}

// Builds the plan field by field and returns it only when every part was readable. An empty stint
// list, a blank title or gaps in the numbering still pass, so a plan from outside needs
// validate_plan as well. Unknown keys beside the plan's own are ignored here, in contrast to the
// origin.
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
    // From here on this local hides the function on_miss_text, which cannot be called by its plain
    // name in the rest of this body. The reader's own error is dropped for the fixed text below.
    const auto on_miss_text = core::read_unit_variant(*on_miss_value, "a string");
    if (!on_miss_text) return std::unexpected(std::string("onMiss: must be a string"));
    const std::string_view on_miss = *on_miss_text;
    // Both words are checked before the assignment below, which would otherwise turn any unknown
    // word into retry.
    if (on_miss != "retry" && on_miss != "advance") {
        return std::unexpected(std::string("onMiss: must be retry or advance"));
    }
    plan.on_miss = on_miss == "advance" ? OnMiss::advance : OnMiss::retry;
    const Json* stints = member(value, "stints");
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
