/*
 * Turns one closed stint attempt into a row of program_results and stores it so that a repeated
 * store lands on the same row. Building is pure: build_program_result_record renders the run, its
 * plan and its conditions into JSON texts, column by column. Storing happens in one transaction,
 * where write_program_result first swaps the native evidence for the owned form if the live
 * session's activation names an owner, then updates or inserts. The two halves meet in the
 * record's texts: the owned form is rebuilt by parsing the stored JSON and by comparing outcome
 * and close-reason strings, so their spellings must agree across the namespaces.
 */
#include "storage/programmes/program_results.hpp"

#include "core/try.hpp"
#include "core/uuid.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace zv::storage {

// Names kept out of the anonymous namespace: the module is built in unity
// batches, where file-local helpers of different files meet.
namespace program_record {

using core::Json;

// Each table here is indexed by the numeric value of its enumeration, so the entries must stand in
// the enumerators' order: ProgramOutcome::missed is 2 and reads the third entry, "missed". A
// reordered enumerator would silently store another text.
constexpr std::array<std::string_view, 4> kOutcomeTexts = {"perfect", "partial", "missed", "interrupted"};
// Several of these spellings are compared again in qualifying_closed, so a changed text must be
// changed there too.
constexpr std::array<std::string_view, 10> kCloseReasonTexts = {
    "attemptsExhausted", "pitRoad", "garage", "scopeReset", "contextChange",
    "suspended",         "sourceLost", "repeat", "skip",   "deactivated"};
// The text "qualifying" is also what is_qualifying_run looks for, though it reads it from the
// plan's measure and not from an objective.
constexpr std::array<std::string_view, 11> kObjectiveKindTexts = {
    "qualifying", "laps",        "bestLap",     "consistency",        "longRun", "paceWindow",
    "fuelRange",  "degradation", "brakingConsistency", "incidentFree", "manual"};
constexpr std::array<std::string_view, 3> kObjectiveRoleTexts = {"primary", "condition", "note"};
constexpr std::array<std::string_view, 6> kObjectiveUnitTexts = {"laps",          "lapTime",         "seconds",
                                                                 "litresPerLap", "secondsPerLap", "metres"};
constexpr std::array<std::string_view, 9> kValidityReasonTexts = {
    "observedInvalidation",      "trackLimitsExceeded",    "nativeCountRejected",
    "startNotObserved",          "coverageUnavailable",    "nativeClosureUnattributed",
    "nativeClosureConfirmed",    "timeWithheld",           "limitsNotPoliced"};
constexpr std::array<std::string_view, 3> kTrackSurfaceTexts = {"dry", "wet", "mixed"};
constexpr std::array<std::string_view, 4> kConditionChangeTexts = {"wetness", "precipitation", "trackTemp",
                                                                   "declaredWet"};

// The bounds-checked at() makes a value past the table's end throw std::out_of_range instead of
// reading foreign memory. The functions here do not catch it, so it reaches the caller of the
// record builder.
template <std::size_t N, class E>
std::string_view enum_text(const std::array<std::string_view, N>& texts, E value) {
    return texts.at(static_cast<std::size_t>(value));
}

// A measured value: a float, or null when absent or not finite.
Json measured(std::optional<double> value) {
    // JSON has no spelling for NaN or infinity, so both become null, the same as an absent value.
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

// Scale is the number of steps per unit: 91.23456 with scale 1000 becomes 91234.56, rounds to
// 91235 and returns 91.235. Halves round away from zero.
double round_to(double value, double scale) { return std::round(value * scale) / scale; }

// Rounds by the objective's unit so that tiny floating-point differences do not change the stored
// text: laps to whole numbers, lap times and seconds to thousandths. Per-lap rates and metres keep
// their full precision. A non-finite value passes through untouched and becomes null in measured.
std::optional<double> round_by_unit(std::optional<double> value, ObjectiveUnit unit) {
    if (!value || !std::isfinite(*value)) return value;
    switch (unit) {
        case ObjectiveUnit::laps: return std::round(*value);
        case ObjectiveUnit::lap_time:
        case ObjectiveUnit::seconds: return round_to(*value, 1000.0);
        default: return value;
    }
}

// The plan snapshot of the run's own stint; the whole value is stored in canonical form.
Json plan_json_value(const ClosedProgramRun& run, const ProgramPlan& plan) {
    // Stays null when the plan holds no stint with the run's index; the record is still built. The
    // match is on the stint's own index field, not its position in the list, and the first match
    // wins.
    Json stint = nullptr;
    for (const auto& s : plan.stints) {
        if (s.index != run.stint_index) continue;
        stint = programme_model::planned_stint_json(s);
        break;
    }
    // is_qualifying_run later walks "stint" in this value, so the key is part of the contract
    // between building and restamping.
    return Json{{"origin", programme_model::plan_origin_json(run.origin)},
                {"onMiss", programme_model::on_miss_text(plan.on_miss)},
                {"stageId", run.stage_id},
                {"stint", std::move(stint)}};
}

// Unknown optional values are written as null and keep their key, so a lap whose validity was not
// determined differs from one marked false.
Json evidence_lap_json(const EvidenceLap& lap) {
    Json out{{"lapId", lap.lap_id},
             {"ordinal", lap.ordinal},
             {"continuityId", lap.continuity_id},
             {"complete", lap.complete},
             {"outlap", lap.outlap},
             {"inlap", lap.inlap},
             {"timeMs", core::optional_json(lap.time_ms)},
             {"valid", core::optional_json(lap.valid)},
             {"offTrack", lap.off_track},
             {"incidents", Json{{"delta", core::optional_json(lap.incidents_delta)}, {"coverage", lap.incidents_coverage}}}};
    // Unlike the optional fields above, this key is left out entirely when the lap has no such
    // record.
    if (lap.native_lmu_validity) {
        const auto& v = *lap.native_lmu_validity;
        // Codes other than 0 and 1 read as "unknown", so an unexpected number cannot throw here,
        // unlike the reason below, which goes through enum_text.
        std::string_view validity = v.validity == 0 ? "valid" : v.validity == 1 ? "invalid" : "unknown";
        out["nativeLmuValidity"] = Json{{"policy", v.policy},
                                        {"lap", v.lap},
                                        {"lapStartS", measured(v.lap_start_s)},
                                        {"lapEndS", measured(v.lap_end_s)},
                                        {"validity", validity},
                                        {"reason", enum_text(kValidityReasonTexts, v.reason)},
                                        {"nativeTimeMs", core::optional_json(v.native_time_ms)},
                                        {"offTrack", v.off_track}};
    }
    return out;
}

// Writes the native form of the evidence. owned_evidence reads these keys by name, among them
// "idealConditions", "frozenBestMs", "ideal" and "laps", and treats a missing one as null, so a
// renamed key would yield nulls there and not an error.
Json evidence_json(const RunEvidence& e) {
    Json ideal = nullptr;
    if (e.ideal) {
        Json winners = Json::array();
        for (const auto& w : e.ideal->winners) {
            // Each winner is a pair in array form: the sector number first, then an object with
            // its source session and lap.
            winners.push_back(Json::array({w.sector, Json{{"sessionId", w.session_id}, {"lap", core::optional_json(w.lap)}}}));
        }
        ideal = Json{{"ms", e.ideal->ms}, {"winners", std::move(winners)}, {"laps", e.ideal->laps},
                     {"bestLapMs", e.ideal->best_lap_ms}};
    }
    Json laps = Json::array();
    for (const auto& lap : e.laps) laps.push_back(evidence_lap_json(lap));
    return Json{{"version", e.version},
                {"policyVersion", e.policy_version},
                {"complete", e.complete},
                {"qualifyingAttempts", e.qualifying_attempts},
                {"pitExitObserved", e.pit_exit_observed},
                {"idealConditions", programme_model::ideal_conditions_text(e.ideal_conditions)},
                {"frozenBestMs", core::optional_json(e.frozen_best_ms)},
                {"combo", e.combo},
                {"idealTrace", e.ideal_trace},
                {"ideal", std::move(ideal)},
                {"laps", std::move(laps)}};
}

// The target is rounded by the same rule as the value, so the two stay comparable in the stored
// text. "met" and "judged" are copied from the run, not worked out again from the rounded numbers.
Json outcome_json_value(const ClosedProgramRun& run) {
    Json objectives = Json::array();
    for (const auto& o : run.objectives) {
        objectives.push_back(Json{{"itemId", o.item_id},
                                  {"kind", enum_text(kObjectiveKindTexts, o.kind)},
                                  {"role", enum_text(kObjectiveRoleTexts, o.role)},
                                  {"unit", enum_text(kObjectiveUnitTexts, o.unit)},
                                  {"value", measured(round_by_unit(o.value, o.unit))},
                                  {"target", measured(round_by_unit(o.target, o.unit))},
                                  {"met", o.met},
                                  {"judged", o.judged}});
    }
    Json out{{"objectives", std::move(objectives)}, {"laps", run.laps}, {"lapsDriven", run.laps_driven}};
    // The key is absent without evidence, not null; restamped_outcome then finds nothing to
    // replace and stores the text as it is.
    if (run.evidence) out["evidence"] = evidence_json(*run.evidence);
    if (run.ideal_lap_ms) out["idealLapMs"] = *run.ideal_lap_ms;
    return out;
}

// An empty list gives no text at all, so the column holds NULL and not "[]". A missing sector time
// inside a split stays as null in its place, which keeps the positions of the later sectors.
std::optional<std::string> sector_splits_text(const std::vector<SectorSplit>& splits) {
    if (splits.empty()) return std::nullopt;
    Json out = Json::array();
    for (const auto& split : splits) {
        Json sectors = Json::array();
        for (const auto& ms : split.sector_ms) sectors.push_back(core::optional_json(ms));
        out.push_back(Json{{"lap", core::optional_json(split.lap)},
                           {"lapMs", core::optional_json(split.lap_ms)},
                           {"clean", split.clean},
                           {"sectorMs", std::move(sectors)}});
    }
    return core::write_json(out);
}

// Shared by the start and end snapshots, so both have the same keys. Floating-point readings go
// through measured, which also turns non-finite ones into null; the other optionals need no such
// check.
Json snapshot_json(const ConditionsSnapshot& s) {
    return Json{{"trackTempC", measured(s.track_temp_c)},
                {"trackTempCrewC", measured(s.track_temp_crew_c)},
                {"airTempC", measured(s.air_temp_c)},
                {"wetness", core::optional_json(s.wetness)},
                {"wet", core::optional_json(s.wet)},
                {"declaredWet", core::optional_json(s.declared_wet)},
                {"precipitationPct", measured(s.precipitation_pct)},
                {"skies", core::optional_json(s.skies)},
                {"windSpeedMps", measured(s.wind_speed_mps)},
                {"windDirDeg", measured(s.wind_dir_deg)},
                {"humidityPct", measured(s.humidity_pct)},
                {"fogPct", measured(s.fog_pct)},
                {"timeOfDayS", measured(s.time_of_day_s)},
                {"rubber", core::optional_json(s.rubber)},
                {"dynamicTrack", core::optional_json(s.dynamic_track)},
                {"fuelL", measured(s.fuel_l)},
                {"tyreCompound", core::optional_json(s.tyre_compound)}};
}

// Change reasons keep the run's order and any duplicates. An unset surface is written as null.
std::string conditions_text(const RunConditions& c) {
    Json reasons = Json::array();
    for (auto reason : c.changed_reasons) reasons.push_back(enum_text(kConditionChangeTexts, reason));
    Json surface = nullptr;
    if (c.surface) surface = enum_text(kTrackSurfaceTexts, *c.surface);
    return core::write_json(Json{{"v", c.version},
                                 {"surface", std::move(surface)},
                                 {"changed", c.changed},
                                 {"changedReasons", std::move(reasons)},
                                 {"start", snapshot_json(c.start)},
                                 {"end", snapshot_json(c.end)}});
}

// closed_at minus the attempt's session-clock duration, rounded to whole
// milliseconds; a duration that cannot be trusted gives closed_at itself.
core::WallTime opened_at_of(const ClosedProgramRun& run, core::WallTime closed_at) {
    // Both times come from the session clock, so only their difference has meaning on the wall
    // clock. A clock that ran backwards between them gives a negative duration, which the next
    // line turns away.
    const double seconds = run.close_session_s - run.open_session_s;
    if (!std::isfinite(seconds) || seconds < 0 || std::fpclassify(seconds) == FP_SUBNORMAL) return closed_at;
    // For example, a duration of 83.4567 s becomes 83457 ms.
    const double millis = std::round(seconds * 1000.0);
    // Milliseconds between the earliest representable wall time and closed_at; dividing by 1e6
    // relies on the clock counting nanoseconds. Both counts become doubles before the subtraction
    // because the difference can exceed a 64-bit integer.
    const double room_ms = (static_cast<double>(closed_at.time_since_epoch().count()) -
                            static_cast<double>(core::WallTime::min().time_since_epoch().count())) /
                           1e6;
    // The multiplication may have overflowed to infinity, and a huge finite duration would take
    // the result below the earliest wall time. This check must come before the cast, since
    // converting an out-of-range double to an integer is undefined.
    if (!std::isfinite(millis) || millis >= room_ms) return closed_at;
    return closed_at - std::chrono::milliseconds(static_cast<std::int64_t>(millis));
}

// Readings outside -100 to 200 degrees, and non-finite ones, are dropped so the column holds NULL;
// both limits themselves are accepted. The rest is kept to one decimal: 31.26 becomes 31.3.
std::optional<double> surface_temperature(std::optional<float> celsius) {
    if (!celsius) return std::nullopt;
    const double t = *celsius;
    if (!std::isfinite(t) || t < -100.0 || t > 200.0) return std::nullopt;
    return round_to(t, 10.0);
}

}  // namespace program_record

// ---- version-2 evidence ----
namespace program_evidence {

namespace {

using core::Json;

// Written into the evidence before its digest is taken, so another value here changes the digest
// of each newly stamped evidence.
constexpr std::string_view kPolicyVersion = "preparation-v2.1";
constexpr std::string_view kDrivenDomainPrefix = "divuved-live:";

// Lets lookups be chained through optional levels: a missing key or a non-object gives null, and
// looking into null gives null again. The result refers into the given object or to one shared
// static null, so the object must outlive it; do not pass a temporary.
const Json& member_or_null(const Json& object, std::string_view key) {
    static const Json null_value = nullptr;
    if (!object.is_object()) return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// Only the JSON boolean true counts; null, a missing key, the number 1 or the text "true" all give
// false.
bool is_true(const Json& object, std::string_view key) {
    const Json& v = member_or_null(object, key);
    return v.is_boolean() && v.get<bool>();
}

// Works on the stored text, not the enumeration. A partial outcome counts as "missed", and an
// unfamiliar text falls to "interrupted".
std::string_view closed_reason_of(std::string_view outcome) {
    if (outcome == "perfect") return "met";
    if (outcome == "partial" || outcome == "missed") return "missed";
    return "interrupted";
}

// A positive attempt count settles the matter. Otherwise, with a count of zero or none, the
// planned stint's primary measure decides, so a qualifying stint without a single attempt is still
// reported as qualifying.
bool is_qualifying_run(const Json& native, const Json& plan) {
    const Json& attempts = member_or_null(native, "qualifyingAttempts");
    if (attempts.is_number_integer()) {
        // The library counts unsigned numbers as integers too. They are read as unsigned because a
        // value above the signed 64-bit maximum would turn negative in the other type and fail the
        // test.
        if (attempts.is_number_unsigned() ? attempts.get<std::uint64_t>() > 0 : attempts.get<std::int64_t>() > 0) {
            return true;
        }
    }
    const Json& kind = member_or_null(member_or_null(member_or_null(member_or_null(plan, "stint"), "primary"), "measure"),
                                      "kind");
    return kind.is_string() && kind.get_ref<const std::string&>() == "qualifying";
}

// A run the attempt did not finish on its own terms stays open for more attempts.
bool qualifying_closed(std::string_view close_reason) {
    // These are the spellings of kCloseReasonTexts; a text that matches none of them, such as
    // "pitRoad" or "garage", counts as closed.
    return close_reason != "suspended" && close_reason != "contextChange" && close_reason != "sourceLost" &&
           close_reason != "scopeReset";
}

// Counts as attempts the complete laps that are neither outlap nor inlap, numbered afresh from 1
// in list order. With an outlap, two complete laps and an inlap, the two middle laps get ordinals
// 1 and 2, whatever their own ordinals are. The outlap flag does not require that the outlap was
// complete.
Json qualifying_json(const Json& native, const Json& laps, std::string_view close_reason) {
    bool outlap_observed = false;
    Json attempts = Json::array();
    std::int64_t number = 0;
    for (const auto& lap : laps) {
        if (is_true(lap, "outlap")) outlap_observed = true;
        if (is_true(lap, "complete") && !is_true(lap, "outlap") && !is_true(lap, "inlap")) {
            attempts.push_back(Json{{"lapId", member_or_null(lap, "lapId")}, {"ordinal", ++number}});
        }
    }
    return Json{{"pitExitObserved", member_or_null(native, "pitExitObserved")},
                {"outlapObserved", outlap_observed},
                {"attempts", std::move(attempts)},
                {"closed", qualifying_closed(close_reason)}};
}

}  // namespace

// Builds the owned form from the parsed native evidence, the plan and the record's own times and
// texts. Nested digests are computed from the inside out: population, then baseline, then the
// whole evidence, so a change in the ideal shows in all three.
Json owned_evidence(const Json& native, const Json& plan, const ProgramResultRecord& record, std::string_view owner,
                    std::string_view environment) {
    const Json& combo = member_or_null(native, "combo");
    const Json& ideal = member_or_null(native, "ideal");
    const Json& ideal_ms = member_or_null(ideal, "ms");

    Json baseline{{"combo", combo},
                  {"conditions", member_or_null(native, "idealConditions")},
                  {"bestLapMs", member_or_null(native, "frozenBestMs")},
                  {"idealLapMs", ideal_ms},
                  {"populationDigest", json_sha256_hex(ideal)}};
    // The digest covers the baseline without its own "digest" key. That holds because the right
    // side of an assignment is evaluated before the left, which is what inserts the key; whoever
    // recomputes the digest must remove the key first.
    baseline["digest"] = json_sha256_hex(baseline);

    const Json& native_laps = member_or_null(native, "laps");
    // A copy, since the native evidence is read-only here. Anything but an array is replaced by an
    // empty one, so the owned form has a list of laps in either case.
    Json laps = native_laps.is_array() ? native_laps : Json::array();

    std::string domain(kDrivenDomainPrefix);
    domain += record.live_session_id;
    // The source session falls back to the live session id when the record has no session_id,
    // which is the case for records fresh from build_program_result_record.
    Json evidence{{"version", 2},
                  {"policyVersion", kPolicyVersion},
                  {"ownerId", owner},
                  {"environment", environment},
                  {"combo", combo},
                  {"sourceSessionId", record.session_id.value_or(record.live_session_id)},
                  {"driven", Json{{"startedAt", rfc3339_text(record.opened_at)},
                                  {"closedAt", rfc3339_text(record.closed_at)},
                                  {"domain", std::move(domain)}}},
                  {"closedReason", closed_reason_of(record.outcome)},
                  {"baseline", std::move(baseline)},
                  {"populationComplete", member_or_null(native, "complete")},
                  {"qualifying", is_qualifying_run(native, plan) ? qualifying_json(native, laps, record.close_reason)
                                                                 : Json(nullptr)},
                  {"nativeIdeal", ideal},
                  {"nativeIdealTrace", member_or_null(native, "idealTrace")}};
    // Moved in only now because qualifying_json reads the laps while the object above is being
    // built.
    evidence["laps"] = std::move(laps);
    // Must stay the last change: it covers everything above, including the laps and the baseline
    // with its digest, but not itself. A field added after it would not be covered.
    evidence["digest"] = json_sha256_hex(evidence);
    return evidence;
}

}  // namespace program_evidence

namespace program_store {

constexpr std::string_view kSelectActivationOwner =
    "SELECT owner_user_id, owner_environment FROM program_activations WHERE live_session_id = ?1";

// These four columns identify a live run. The row id cannot serve for that, since each build of a
// record draws a new one.
constexpr std::string_view kFindLiveRun =
    "SELECT id FROM program_results WHERE live_session_id = ?1 AND stint_index = ?2 AND attempt = ?3 AND run = ?4";

// Content columns ?2..?12; the CASEs read the stored values before the SET
// takes effect, so "unchanged" compares old against new.
#define ZV_PROGRAMME_MODEL_CONTENT_SAME                                                                          \
    "race_event_id IS ?2 AND preparation_id IS ?3 AND phase_id IS ?4 AND origin IS ?5 AND outcome IS ?6 " \
    "AND close_reason IS ?7 AND plan_json IS ?8 AND outcome_json IS ?9 AND sector_splits_json IS ?10 "   \
    "AND track_surface_temp_c IS ?11 AND conditions_json IS ?12"
// The comparisons use IS because NULL IS NULL is true, whereas = would give NULL and make an
// unchanged row with empty columns look changed. An is_synced of 2 is kept even when content
// changes, though a change still clears sync_rejected. Names and times are not compared as
// columns, but owned evidence carries the times inside outcome_json, so there a new closing time
// does count as a change. The columns session_id and created_at keep their first values.
constexpr std::string_view kUpdateLiveRun =
    "UPDATE program_results SET "
    "is_synced = CASE WHEN is_synced = 2 THEN 2 WHEN " ZV_PROGRAMME_MODEL_CONTENT_SAME " THEN is_synced ELSE 0 END, "
    "sync_rejected = CASE WHEN " ZV_PROGRAMME_MODEL_CONTENT_SAME " THEN sync_rejected ELSE NULL END, "
    "race_event_id = ?2, preparation_id = ?3, phase_id = ?4, origin = ?5, outcome = ?6, close_reason = ?7, "
    "plan_json = ?8, outcome_json = ?9, sector_splits_json = ?10, track_surface_temp_c = ?11, conditions_json = ?12, "
    "sim = ?13, car_name = ?14, track_name = ?15, opened_at = ?16, closed_at = ?17, updated_at = ?18 "
    "WHERE id = ?1";
#undef ZV_PROGRAMME_MODEL_CONTENT_SAME

// Parameters are bound by position, so the argument list in write_program_result must follow this
// column order exactly.
constexpr std::string_view kInsertResult =
    "INSERT INTO program_results (id, session_id, live_session_id, sim, car_name, track_name, opened_at, closed_at, "
    "race_event_id, preparation_id, phase_id, stint_index, attempt, run, origin, outcome, close_reason, plan_json, "
    "outcome_json, sector_splits_json, track_surface_temp_c, is_synced, sync_rejected, created_at, updated_at, "
    "conditions_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
    "?20, ?21, ?22, ?23, ?24, ?25, ?26)";

// The outcome text to store: the native evidence replaced by the owned
// version-2 form when the live session's activation names its account.
Result<std::string> restamped_outcome(Connection& connection, const ProgramResultRecord& record) {
    auto outcome = core::parse_strict(record.outcome_json);
    // Text that does not parse to an object is stored unchanged; restamping is an addition and not
    // a condition for keeping the result.
    if (!outcome || !outcome->is_object()) return record.outcome_json;
    auto native = outcome->find("evidence");
    // Evidence that already has an "ownerId" is left alone. Running it through again would look
    // for native keys such as "idealConditions" at the top level, where the owned form no longer
    // has them, and lose the baseline.
    if (native == outcome->end() || !native->is_object() || native->contains("ownerId")) return record.outcome_json;

    auto stmt = ZV_TRY(connection.prepare(kSelectActivationOwner));
    ZV_TRY(stmt.bind_all(record.live_session_id));
    auto row = ZV_TRY(stmt.step());
    // Without an activation row, or with either owner column NULL, the native form is stored. A
    // later store of the same native record can still restamp it once the owner is known.
    if (!row) return record.outcome_json;
    auto owner = ZV_TRY(stmt.get<std::optional<std::string>>(0));
    auto environment = ZV_TRY(stmt.get<std::optional<std::string>>(1));
    if (!owner || !environment) return record.outcome_json;

    // An unreadable plan does not stop the restamp: it is passed as null, and then only the
    // attempt count can mark the run as qualifying.
    auto plan = core::parse_strict(record.plan_json);
    *native = program_evidence::owned_evidence(*native, plan ? *plan : core::Json(nullptr), record, *owner,
                                               *environment);
    // Canonical text makes equal content equal byte for byte, which the update's comparison of
    // outcome_json depends on to recognise an unchanged store.
    return core::canonical_json(*outcome);
}

}  // namespace program_store

std::string_view program_outcome_text(ProgramOutcome outcome) { return program_record::enum_text(program_record::kOutcomeTexts, outcome); }
std::string_view program_close_reason_text(ProgramCloseReason reason) {
    return program_record::enum_text(program_record::kCloseReasonTexts, reason);
}

std::string json_sha256_hex(const core::Json& value) { return core::canonical_sha256_hex(value); }

// Leaves session_id and sync_rejected unset and is_synced at 0, so a newly inserted row starts
// without an upload state. An out-of-range enumeration value in the run throws from here.
ProgramResultRecord build_program_result_record(const ClosedProgramRun& run, const ProgramPlan& plan,
                                                const ProgramResultContext& context, const core::Clock& clock) {
    ProgramResultRecord record;
    // Becomes the row's id only on a first store; on a repeat, write_program_result keeps the
    // existing id and ignores this one.
    record.id = core::new_uuid_v4().to_string();
    record.live_session_id = context.live_session_id;
    record.sim = context.sim;
    record.car_name = context.car_name;
    record.track_name = context.track_name;
    record.closed_at = context.closed_at;
    record.opened_at = program_record::opened_at_of(run, context.closed_at);
    // An origin of another kind is stored as "preset", and its event, preparation and phase
    // columns stay NULL.
    if (const auto* prep = std::get_if<programme_model::PreparationOrigin>(&run.origin)) {
        record.origin = "preparation";
        record.race_event_id = prep->race_event_id;
        record.preparation_id = prep->preparation_id;
        record.phase_id = prep->phase_id;
    } else {
        record.origin = "preset";
    }
    record.stint_index = run.stint_index;
    record.attempt = run.attempt;
    record.run = run.run;
    record.outcome = std::string(program_outcome_text(run.outcome));
    record.close_reason = std::string(program_close_reason_text(run.close_reason));
    // Canonical, like the outcome below, so that rebuilding the same run gives the same text and
    // does not look like a change on the next store.
    record.plan_json = core::canonical_json(program_record::plan_json_value(run, plan));
    record.outcome_json = core::canonical_json(program_record::outcome_json_value(run));
    record.sector_splits_json = program_record::sector_splits_text(run.sector_splits);
    record.track_surface_temp_c = program_record::surface_temperature(context.track_surface_temp_c);
    if (run.conditions) record.conditions_json = program_record::conditions_text(*run.conditions);
    record.created_at = now_text(clock);
    record.updated_at = record.created_at;
    return record;
}

// The caller must use the returned id and not record.id, since the two differ whenever the run was
// stored before.
Result<std::string> write_program_result(Connection& connection, const ProgramResultRecord& record) {
    // Immediate mode takes SQLite's write lock at the start, so no other connection can write
    // between the lookups and the insert or update. With a deferred start, two writers could both
    // find no row and both try to insert.
    auto tx = ZV_TRY(Transaction::begin(connection, Transaction::Mode::immediate));

    // Done inside the transaction so that the owner it reads belongs to the same database state as
    // the row written below.
    auto outcome_json = ZV_TRY(program_store::restamped_outcome(connection, record));
    const std::string opened_at = rfc3339_text(record.opened_at);
    const std::string closed_at = rfc3339_text(record.closed_at);

    auto existing = ZV_TRY(
        connection.query_optional<std::string>(program_store::kFindLiveRun, record.live_session_id, record.stint_index,
                                               record.attempt, static_cast<std::int64_t>(record.run)));
    std::string id;
    if (existing) {
        id = std::move(*existing);
        // Arguments follow ?1 to ?18 of the statement, with the restamped outcome_json in place of
        // record.outcome_json. The record's is_synced and sync_rejected are not passed: the
        // statement derives both from the stored row.
        ZV_TRY(connection.execute(program_store::kUpdateLiveRun, id, record.race_event_id, record.preparation_id,
                                  record.phase_id, record.origin, record.outcome, record.close_reason,
                                  record.plan_json, outcome_json, record.sector_splits_json,
                                  record.track_surface_temp_c, record.conditions_json, record.sim,
                                  record.car_name, record.track_name, opened_at, closed_at,
                                  record.updated_at));
    } else {
        id = record.id;
        // A first store takes the upload state and created_at straight from the record, so a
        // caller that fills them in beforehand has them kept.
        ZV_TRY(connection.execute(
            program_store::kInsertResult, record.id, record.session_id, record.live_session_id, record.sim, record.car_name,
            record.track_name, opened_at, closed_at, record.race_event_id, record.preparation_id, record.phase_id,
            record.stint_index, record.attempt, static_cast<std::int64_t>(record.run), record.origin, record.outcome,
            record.close_reason, record.plan_json, outcome_json, record.sector_splits_json,
            record.track_surface_temp_c, record.is_synced, record.sync_rejected, record.created_at,
            record.updated_at, record.conditions_json));
    }
    // The id is returned only after the commit has succeeded, so a caller that receives one can
    // rely on the row being stored.
    ZV_TRY(tx.commit());
    return id;
}

}  // namespace zv::storage
