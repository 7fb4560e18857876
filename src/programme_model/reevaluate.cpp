/*
 * Judges stored run evidence against a plan's objectives again, working from JSON. is_met_run
 * recomputes the digests of the evidence and its baseline, puts them into a context and asks
 * item_blocks_met about the primary objective and then the conditions. reevaluate_objective reads
 * measure, context and evidence into checked structs, compares identity and, where the measure
 * needs one, the baseline, and only then hands the laps to the rule for that measure. Evidence
 * that cannot be read or matched ends as insufficient_evidence with a reason, not as missed, so a
 * defect in the data does not count against the driver.
 */
#include "programme_model/reevaluate.hpp"

#include "core/clock.hpp"
#include "core/simulator_kind.hpp"
#include "core/source_identity.hpp"
#include "core/try.hpp"
#include "programme_model/measure_read.hpp"
#include "programme_model/plan_check.hpp"

#include <cmath>
#include <expected>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace zv::programme_model {

namespace {

// Below this bound a double holds every whole number exactly, so integers and floats can share one
// limit.
constexpr double kBelowSafeInteger = 9007199254740992.0;  // 2^53

// The reasons are views of string literals, which live as long as the program, so a Refusal can be
// passed up through the readers without a copy.
constexpr std::string_view kUnsupported = "unsupported_contract";
constexpr std::string_view kContextMismatch = "evidence_context_mismatch";
constexpr std::string_view kBaselineRequired = "compatible_frozen_baseline_required";
constexpr std::string_view kConditionsMismatch = "baseline_conditions_mismatch";
constexpr std::string_view kTruncated = "truncated_population";

// Any defect of the stored data ends the reading with this reason.
using Refusal = std::string_view;
template <typename T>
using Checked = std::expected<T, Refusal>;

EvidenceVerdict refusal(std::string_view reason) {
    return EvidenceVerdict{.verdict = VerdictWord::insufficient_evidence, .reason = std::string(reason)};
}

// Tests presence only: a key holding null counts as present, and extra keys are allowed. A value
// that is not an object has no keys and fails.
bool has_keys(const Json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object()) return false;
    for (const auto key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

// The pointer leads to the string inside `value`, so it must not outlive that JSON value.
const std::string* text_of(const Json& value) {
    return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

bool is_part(const Json& value) {
    const auto* text = text_of(value);
    return text != nullptr && is_valid_combo_part(*text);
}

// Two levels of optional keep two cases apart: an empty outer one means the value has the wrong
// type, an empty inner one means it was null.
std::optional<std::optional<std::string>> optional_text(const Json& value) {
    if (value.is_null()) return std::optional<std::string>{};
    if (const auto* text = text_of(value)) return std::optional<std::string>{*text};
    return std::nullopt;
}

// A whole number from 0 to below 2^53.
std::optional<std::uint64_t> safe_whole(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        // 2^53 + 1 has no exact double and rounds to a neighbour, but no neighbour lies below the
        // bound, so the comparison still refuses it.
        if (static_cast<double>(v) < kBelowSafeInteger) return v;
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= 0 && static_cast<double>(v) < kBelowSafeInteger) return static_cast<std::uint64_t>(v);
        return std::nullopt;
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // A whole number written as a float is accepted, so 3.0 gives 3 while 3.5 and -1.0 are
        // refused. The finite and range tests come before the cast, which is undefined for values
        // the integer type cannot hold.
        if (std::isfinite(v) && v >= 0 && std::trunc(v) == v && v < kBelowSafeInteger) {
            return static_cast<std::uint64_t>(v);
        }
    }
    return std::nullopt;
}

// null, or a finite number above 0.
Checked<std::optional<double>> positive_or_null(const Json& value) {
    if (value.is_null()) return std::optional<double>{};
    if (!value.is_number()) return std::unexpected(kUnsupported);
    const double v = value.get<double>();
    if (!std::isfinite(v) || !(v > 0)) return std::unexpected(kUnsupported);
    return std::optional<double>{v};
}

// ---- combos ----

using Combo = ComboKeys;

// Checks the types only; track and layout may be null. The evidence and baseline readers add
// is_valid_combo, while the context's combo is only compared with the evidence's.
Checked<Combo> read_combo(const Json& value) {
    if (!has_keys(value, {"sim", "carId", "trackId", "layoutId"})) return std::unexpected(kUnsupported);
    const auto* sim = text_of(value["sim"]);
    const auto* car = text_of(value["carId"]);
    const auto track = optional_text(value["trackId"]);
    const auto layout = optional_text(value["layoutId"]);
    if (sim == nullptr || car == nullptr || !track || !layout) return std::unexpected(kUnsupported);
    return Combo{*sim, *car, *track, *layout};
}

// ---- the evidence ----

struct Baseline {
    std::string digest;
    Combo combo;
    std::string conditions;
    std::optional<double> best_ms;
    std::optional<double> ideal_ms;
};

// The evidence after all checks. The laps and the qualifying part sit in `rules`, the form the
// rule functions take; the other fields serve the comparison with the context.
struct Evidence {
    std::string owner_id{};
    std::string environment{};
    std::string digest{};
    Combo combo{};
    std::optional<Baseline> baseline{};
    RuleEvidence rules{};
    bool population_complete = false;
};

// What the evidence has to agree with. Owner and environment may be null here, but a null one
// equals no evidence, since the evidence always carries a text for both.
struct Context {
    std::optional<std::string> owner_id;
    std::optional<std::string> environment;
    Combo combo;
    std::string evidence_digest;
    std::optional<std::string> baseline_digest;
};

// Has to pass before the readers below run: they index with operator[] on const JSON, which is
// undefined for a missing key. It covers the nested combo, driven, baseline, lap and incident
// objects, and leaves types and values to the readers. The entries of the attempts list are the
// exception, checked in read_qualifying.
bool raw_shape_holds(const Json& e) {
    if (!has_keys(e, {"version", "policyVersion", "digest", "ownerId", "environment", "combo", "sourceSessionId",
                      "driven", "closedReason", "baseline", "laps", "qualifying"})) {
        return false;
    }
    if (!has_keys(e["combo"], {"sim", "carId", "trackId", "layoutId"})) return false;
    if (!has_keys(e["driven"], {"startedAt", "closedAt", "domain"})) return false;
    const Json& baseline = e["baseline"];
    if (!baseline.is_null() &&
        (!has_keys(baseline, {"digest", "populationDigest", "combo", "conditions", "bestLapMs", "idealLapMs"}) ||
         !has_keys(baseline["combo"], {"sim", "carId", "trackId", "layoutId"}))) {
        return false;
    }
    if (!e["laps"].is_array()) return false;
    for (const auto& lap : e["laps"]) {
        if (!has_keys(lap, {"lapId", "ordinal", "continuityId", "complete", "outlap", "inlap", "timeMs", "valid",
                            "offTrack", "incidents"}) ||
            !has_keys(lap["incidents"], {"delta", "coverage"})) {
            return false;
        }
    }
    const Json& qualifying = e["qualifying"];
    return qualifying.is_null() || has_keys(qualifying, {"pitExitObserved", "outlapObserved", "attempts", "closed"});
}

bool is_one_of(const Json& value, std::initializer_list<std::string_view> words) {
    const auto* text = text_of(value);
    if (text == nullptr) return false;
    for (const auto word : words) {
        if (*text == word) return true;
    }
    return false;
}

Checked<Baseline> read_baseline(const Json& b) {
    if (!is_part(b["digest"]) || !is_part(b["populationDigest"])) return std::unexpected(kUnsupported);
    auto combo = read_combo(b["combo"]);
    if (!combo || !is_valid_combo(*combo)) return std::unexpected(kUnsupported);
    const auto* conditions = text_of(b["conditions"]);
    if (conditions == nullptr || !is_condition_match_word(*conditions)) return std::unexpected(kUnsupported);
    auto best = positive_or_null(b["bestLapMs"]);
    auto ideal = positive_or_null(b["idealLapMs"]);
    if (!best || !ideal) return std::unexpected(kUnsupported);
    // An ideal lap can't be slower than the best one. With a best of 90000 ms an ideal of 89500
    // passes and 90500 is refused; the test is skipped when either is null.
    if (*best && *ideal && **ideal > **best) return std::unexpected(kUnsupported);
    return Baseline{*text_of(b["digest"]), std::move(*combo), *conditions, *best, *ideal};
}

// Keeps the laps in stored order and refuses the whole list on the first bad lap. In an accepted
// list each lap id occurs once, laps of one continuity id stand together, and ordinals rise within
// such a run.
Checked<std::vector<EvidenceLap>> read_evidence_laps(const Json& laps) {
    std::vector<EvidenceLap> out;
    out.reserve(laps.size());
    std::set<std::string> ids;
    std::set<std::string> finished_runs;  // continuity ids of runs of laps already left
    for (const auto& lap : laps) {
        if (!is_part(lap["lapId"]) || !is_part(lap["continuityId"])) return std::unexpected(kUnsupported);
        const auto ordinal = safe_whole(lap["ordinal"]);
        if (!ordinal) return std::unexpected(kUnsupported);
        if (!lap["complete"].is_boolean() || !lap["outlap"].is_boolean() || !lap["inlap"].is_boolean()) {
            return std::unexpected(kUnsupported);
        }
        auto time = positive_or_null(lap["timeMs"]);
        if (!time) return std::unexpected(kUnsupported);
        const Json& valid = lap["valid"];
        if (!valid.is_null() && !valid.is_boolean()) return std::unexpected(kUnsupported);
        if (!is_one_of(lap["offTrack"], {"clean", "dirty", "unknown"})) return std::unexpected(kUnsupported);
        const Json& incidents = lap["incidents"];
        if (!is_one_of(incidents["coverage"], {"complete", "partial", "unknown"})) return std::unexpected(kUnsupported);
        std::optional<std::uint64_t> delta;
        // A null delta means the count is not known, which stays apart from a count of 0.
        if (!incidents["delta"].is_null()) {
            delta = safe_whole(incidents["delta"]);
            if (!delta) return std::unexpected(kUnsupported);
        }

        // A null `valid` becomes OwnClean::unknown rather than no, so the rules can tell an
        // unjudged lap from a bad one.
        EvidenceLap read{.time_ms = *time,
                         .lap_id = *text_of(lap["lapId"]),
                         .continuity_id = *text_of(lap["continuityId"]),
                         .ordinal = *ordinal,
                         .complete = lap["complete"].get<bool>(),
                         .outlap = lap["outlap"].get<bool>(),
                         .inlap = lap["inlap"].get<bool>(),
                         .clean = valid.is_null() ? OwnClean::unknown : valid.get<bool>() ? OwnClean::yes : OwnClean::no,
                         .off_track = *text_of(lap["offTrack"]),
                         .incidents = delta,
                         .incidents_coverage = *text_of(incidents["coverage"])};
        if (!ids.insert(read.lap_id).second) return std::unexpected(kUnsupported);
        // Ordinals are compared only inside one run and may start again in the next. A1, A2, B1 is
        // accepted; A2, A2 fails because the ordinal must rise; A1, B1, A2 fails because run A had
        // already been left when B1 came.
        if (!out.empty() && out.back().continuity_id == read.continuity_id) {
            if (read.ordinal <= out.back().ordinal) return std::unexpected(kUnsupported);
        } else {
            // The run is marked as left before the new id is looked up, so a return to any earlier
            // run is found and not just to the last one.
            if (!out.empty()) finished_runs.insert(out.back().continuity_id);
            if (finished_runs.contains(read.continuity_id)) return std::unexpected(kUnsupported);
        }
        out.push_back(std::move(read));
    }
    return out;
}

// The stored attempts have to agree one to one, in the same order, with the laps that are complete
// and neither an outlap nor an inlap. They bring no timing of their own: the result holds lap ids.
Checked<QualifyingEvidence> read_qualifying(const Json& q, const std::vector<EvidenceLap>& laps) {
    if (!q["pitExitObserved"].is_boolean() || !q["outlapObserved"].is_boolean() || !q["closed"].is_boolean() ||
        !q["attempts"].is_array()) {
        return std::unexpected(kUnsupported);
    }
    const Json& attempts = q["attempts"];
    if (attempts.size() > kMaxEvidenceAttempts) return std::unexpected(kUnsupported);
    // These pointers lead into `laps`, which must stay in place until the loop below is done.
    std::vector<const EvidenceLap*> flying;
    for (const auto& lap : laps) {
        if (lap.complete && !lap.outlap && !lap.inlap) flying.push_back(&lap);
    }
    if (attempts.size() != flying.size()) return std::unexpected(kUnsupported);
    QualifyingEvidence out{.pit_exit_observed = q["pitExitObserved"].get<bool>(),
                           .outlap_observed = q["outlapObserved"].get<bool>(),
                           .closed = q["closed"].get<bool>(),
                           .attempt_laps = {}};
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        const Json& attempt = attempts[i];
        if (!attempt.is_object() || !attempt.contains("ordinal") || !attempt.contains("lapId")) {
            return std::unexpected(kUnsupported);
        }
        const auto* lap_id = text_of(attempt["lapId"]);
        // Attempt ordinals count from 1 without gaps, so for laps of outlap, L2, L3, inlap the
        // attempts must be 1 with L2 and 2 with L3.
        if (!is_integer_value(attempt["ordinal"], i + 1) || lap_id == nullptr || *lap_id != flying[i]->lap_id) {
            return std::unexpected(kUnsupported);
        }
        out.attempt_laps.push_back(*lap_id);
    }
    return out;
}

// The order matters in two places: the shape check comes first because the lines after it index
// without looking, and the laps are read before the qualifying part, which is checked against
// them.
Checked<Evidence> read_evidence(const Json& e) {
    if (!raw_shape_holds(e)) return std::unexpected(kUnsupported);
    const Json& driven = e["driven"];
    const auto* started_text = text_of(driven["startedAt"]);
    const auto* closed_text = text_of(driven["closedAt"]);
    const auto started = started_text ? core::parse_rfc3339(*started_text) : std::nullopt;
    const auto closed = closed_text ? core::parse_rfc3339(*closed_text) : std::nullopt;
    if (!started || !closed) return std::unexpected(kUnsupported);
    if (!is_integer_value(e["version"], 2)) return std::unexpected(kUnsupported);
    if (!is_one_of(e["policyVersion"], {kEvidencePolicyVersion})) return std::unexpected(kUnsupported);
    if (!is_part(e["digest"]) || !is_part(e["ownerId"]) || !is_part(driven["domain"]) || !is_part(e["sourceSessionId"])) {
        return std::unexpected(kUnsupported);
    }
    if (!is_one_of(e["environment"], {"production", "staging"})) return std::unexpected(kUnsupported);
    auto combo = read_combo(e["combo"]);
    if (!combo || !is_valid_combo(*combo)) return std::unexpected(kUnsupported);
    if (!is_one_of(e["closedReason"], {"met", "missed", "interrupted"})) return std::unexpected(kUnsupported);
    // Equal times pass; only a close before the start is refused.
    if (*closed < *started) return std::unexpected(kUnsupported);
    if (e["laps"].size() > kMaxEvidenceLaps) return std::unexpected(kUnsupported);

    Evidence out{.owner_id = *text_of(e["ownerId"]),
                 .environment = *text_of(e["environment"]),
                 .digest = *text_of(e["digest"]),
                 .combo = std::move(*combo)};
    if (!e["baseline"].is_null()) {
        auto baseline = ZV_TRY(read_baseline(e["baseline"]));
        out.baseline = std::move(baseline);
    }
    auto laps = ZV_TRY(read_evidence_laps(e["laps"]));
    if (!e["qualifying"].is_null()) {
        auto qualifying = ZV_TRY(read_qualifying(e["qualifying"], laps));
        out.rules.qualifying = std::move(qualifying);
    }
    out.rules.sim = out.combo.sim;
    // The laps are moved only now, because read_qualifying still needed them above. The attempts
    // hold copies of the lap ids, so the move does not affect them.
    out.rules.laps = std::move(laps);
    // Anything but an explicit true leaves the population unproven.
    const auto complete = e.find("populationComplete");
    out.population_complete = complete != e.end() && complete->is_boolean() && complete->get<bool>();
    return out;
}

// A null owner, environment or baseline digest is readable here, and so is no reason for
// unsupported_contract. The evidence digest must be a text.
Checked<Context> read_context(const Json& c) {
    if (!has_keys(c, {"ownerId", "environment", "combo", "verifiedEvidenceDigest", "verifiedBaselineDigest"})) {
        return std::unexpected(kUnsupported);
    }
    const auto owner = optional_text(c["ownerId"]);
    const auto environment = optional_text(c["environment"]);
    const auto* digest = text_of(c["verifiedEvidenceDigest"]);
    const auto baseline = optional_text(c["verifiedBaselineDigest"]);
    auto combo = read_combo(c["combo"]);
    if (!owner || !environment || digest == nullptr || !baseline || !combo) return std::unexpected(kUnsupported);
    return Context{*owner, *environment, std::move(*combo), *digest, *baseline};
}

// The measure read by the plan's own rules for version 2: a run the plan
// allowed and the live engine judged met is judged by the same ranges here.
std::optional<Measure> read_v2_measure(const Json& measure) {
    if (!measure.is_object()) return std::nullopt;
    // Works on a copy, since the version is written into it. A measure without a version is taken
    // as version 2; one that names another version is refused before it could be overwritten.
    Json value = measure;
    if (value.contains("version") && !is_integer_value(value["version"], 2)) return std::nullopt;
    value["version"] = 2;
    auto read = read_measure_value(value);
    if (!read || measure_version(*read) != 2) return std::nullopt;
    return std::move(*read);
}

// A digest can't cover itself, so it is taken out before hashing. Only the outermost one goes: the
// digest inside a nested baseline stays part of the evidence's hash. Values that are not objects
// come back unchanged.
Json without_digest(const Json& value) {
    Json copy = value;
    if (copy.is_object()) copy.erase("digest");
    return copy;
}

}  // namespace

bool is_condition_match_word(std::string_view text) { return text == "similar" || text == "any"; }

// The checks run from the outside in, and the first that fails gives the reason: readable measure,
// context and evidence, then same owner, environment, digest and combo, then the baseline. The
// rules at the end see only evidence that passed all of these.
EvidenceVerdict reevaluate_objective(const Json& measure_json, const Json& evidence_json, const Json& context_json) {
    const auto measure = read_v2_measure(measure_json);
    if (!measure || !evidence_json.is_object()) return refusal(kUnsupported);
    const auto context = read_context(context_json);
    if (!context) return refusal(context.error());
    const auto evidence = read_evidence(evidence_json);
    if (!evidence) return refusal(evidence.error());

    // The digest in the evidence is compared with the one the caller verified; it is not
    // recomputed here, so the caller must have hashed this same evidence. A combo without a track
    // fails as well, because it matches nothing.
    if (evidence->owner_id != context->owner_id || evidence->environment != context->environment ||
        evidence->digest != context->evidence_digest || !combos_match(evidence->combo, context->combo)) {
        return refusal(kContextMismatch);
    }

    EvidenceVerdict verdict;
    // Clean laps are judged on the laps alone, so this measure works without a baseline.
    if (const auto* laps = std::get_if<LapsV2>(&*measure)) {
        verdict = reevaluate_clean_laps(laps->params.min_laps, laps->params.consecutive, evidence->rules);
    } else {
        const auto& baseline = evidence->baseline;
        // The baseline must be the one the context names, and driven in the same combo. If the
        // context has no baseline digest, no stored baseline can match it.
        if (!baseline || baseline->digest != context->baseline_digest ||
            !combos_match(baseline->combo, evidence->combo)) {
            return refusal(kBaselineRequired);
        }
        if (const auto* best = std::get_if<BestLapV2>(&*measure)) {
            // The words are compared exactly, so a baseline taken under "any" does not serve an
            // objective that asks for "similar", nor the other way round.
            if (baseline->conditions != ideal_conditions_text(best->ideal_conditions)) return refusal(kConditionsMismatch);
            verdict = reevaluate_best_lap(best->tolerance_ms, baseline->best_ms, baseline->ideal_ms, evidence->rules);
        } else if (const auto* quali = std::get_if<QualifyingV2>(&*measure)) {
            if (baseline->conditions != ideal_conditions_text(quali->params.ideal_conditions)) {
                return refusal(kConditionsMismatch);
            }
            // The flag says whether there is an ideal time; the 0 only fills the argument when
            // there is none.
            verdict = reevaluate_qualifying(quali->params.max_delta_pct, quali->params.attempts,
                                            baseline->ideal_ms.has_value(), baseline->ideal_ms.value_or(0),
                                            evidence->rules);
        } else {
            // The last kind is reached by elimination, and std::get throws if the measure holds
            // something else. A new version 2 measure therefore needs its own branch before this
            // one.
            const auto& consistency = std::get<ConsistencyV2>(*measure).params;
            verdict = reevaluate_consistency(consistency.max_sigma_pct.value_or(0),
                                             consistency.max_pace_delta_pct.value_or(0), baseline->best_ms.has_value(),
                                             baseline->best_ms.value_or(0), evidence->rules);
        }
    }
    // With part of the laps possibly left out, a miss proves nothing: the missing laps could have
    // met the objective. So missed turns into insufficient_evidence, while met stays as it is.
    if (verdict.verdict == VerdictWord::missed && !evidence->population_complete) {
        verdict.verdict = VerdictWord::insufficient_evidence;
        verdict.reason = std::string(kTruncated);
    }
    return verdict;
}

// Anything other than a clear met blocks, insufficient evidence included. Objectives of another
// measure version block at once, without a look at the evidence.
bool item_blocks_met(const Json& evidence, const Json& context, const PlannedObjective& objective) {
    if (measure_version(objective.measure) != 2) return true;
    Json value = measure_to_value(objective.measure);
    // read_v2_measure writes the version back in as 2 before it parses, so the value may go
    // without one.
    if (value.is_object()) value.erase("version");
    return reevaluate_objective(value, evidence, context).verdict != VerdictWord::met;
}

// True only if the outcome belongs to this stint, its evidence still hashes to its stored digest,
// and the primary objective and all conditions are met. Missing or ill-typed combo, evidence or
// digest gives false.
bool is_met_run(const PlannedStint& stint, const Json& outcome) {
    if (!outcome.is_object()) return false;
    const auto combo = outcome.find("_v2Combo");
    const auto evidence = outcome.find("_v2Evidence");
    if (combo == outcome.end() || !combo->is_object() || evidence == outcome.end()) return false;
    // The default makes an outcome without this path read as null, which the next line turns away.
    // The item id ties the outcome to this stint's primary objective.
    const Json& item_id = outcome.value(Json::json_pointer("/stint/primary/itemId"), Json(nullptr));
    if (!item_id.is_string() || item_id.get_ref<const std::string&>() != stint.primary.item_id) return false;

    if (!evidence->is_object()) return false;
    // The digest is worked out from the content and compared with the stored one, so evidence
    // changed after it was hashed is not counted as met.
    const std::string verified = core::canonical_sha256_hex(without_digest(*evidence));
    const auto digest = evidence->find("digest");
    if (digest == evidence->end() || !digest->is_string() || digest->get_ref<const std::string&>() != verified) {
        return false;
    }
    const auto baseline = evidence->find("baseline");
    // An absent or null baseline gives a null digest. Otherwise the recomputed digest goes into
    // the context, and reevaluate_objective compares the baseline's stored digest with it when the
    // measure needs a baseline.
    const Json baseline_digest = baseline == evidence->end() || baseline->is_null()
                                     ? Json(nullptr)
                                     : Json(core::canonical_sha256_hex(without_digest(*baseline)));
    // A missing owner or environment becomes null, which read_context accepts but which then
    // matches no evidence, so the run is not met.
    const auto member = [&](std::string_view key) {
        const auto it = outcome.find(key);
        return it == outcome.end() ? Json(nullptr) : *it;
    };
    const Json context{{"ownerId", member("_v2Owner")},
                       {"environment", member("_v2Environment")},
                       {"combo", *combo},
                       {"verifiedEvidenceDigest", verified},
                       {"verifiedBaselineDigest", baseline_digest}};

    if (item_blocks_met(*evidence, context, stint.primary)) return false;
    // One condition that blocks is enough to fail the run; a stint without conditions rests on its
    // primary objective alone.
    for (const auto& condition : stint.conditions) {
        if (item_blocks_met(*evidence, context, condition)) return false;
    }
    return true;
}

}  // namespace zv::programme_model
