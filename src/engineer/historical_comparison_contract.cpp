/*
 * Writes the body of a historical comparison request and decides whether the answer is the
 * comparison that was asked for. A reply text is parsed strictly into a SavedComparison, whose
 * fields are not yet compared with the request; validate_comparison_deltas then holds its deltas
 * document against the request and the saved lap times. That check walks from the document down to
 * its laps, compatibility and zones, and confirms the exact members of an object before looking
 * them up by name. A failed check answers false without telling which rule broke. The functions
 * share no changing state.
 */
#include "engineer/historical_comparison_contract.hpp"

#include "core/try.hpp"
#include "core/utf8.hpp"
#include "engineer/comparison_coverage.hpp"
#include "engineer/historical_exercise_reply.hpp"
#include "workspace/imported_save_records.hpp"
#include "workspace/record_fields.hpp"

#include <array>
#include <cmath>
#include <span>
#include <utility>

namespace zv::engineer {

namespace {

// Indexed by the numeric value of ReferenceSource and searched for the way back, so the order must
// follow the enum: public_lap is 1 and reads "public".
constexpr std::array<std::string_view, 3> kReferenceSourceNames = {"own", "public", "teammate"};

constexpr std::array<std::string_view, 9> kSavedFields = {
    "id",      "referenceSource", "trackName",  "carName", "driverLapTimeMs", "referenceLapTimeMs",
    "deltaMs", "deltasJson",      "note"};
// Arrays are turned off, so a reply that lists the nine values without their keys is refused.
constexpr core::RecordShape kSavedShape{.name = "SavedComparison", .fields = kSavedFields, .allow_array = false};

constexpr std::array<std::string_view, 6> kDocumentMembers = {
    "schemaVersion", "alignmentPolicyVersion", "driverSessionId", "referenceLap", "comparedLaps", "zones"};
constexpr std::array<std::string_view, 4> kReferenceLapMembers = {"lapId", "lapNumber", "sessionId", "lapTimeMs"};
constexpr std::array<std::string_view, 7> kComparedLapMembers = {
    "lapId", "lapNumber", "lapTimeMs", "sessionId", "timeDeltaMs", "compatibility", "coverage"};
constexpr std::array<std::string_view, 3> kCompatibilityMembers = {"status", "reasons", "dimensions"};
constexpr std::array<std::string_view, 4> kDimensions = {"sim", "track", "layout", "car"};
constexpr std::array<std::string_view, 2> kDimensionMembers = {"status", "basis"};
constexpr std::array<std::string_view, 4> kDimensionBases = {"exact_label", "missing_identity", "canonical_id",
                                                             "same_session"};
constexpr std::array<std::string_view, 3> kZoneMembers = {"zoneNumber", "reference", "deltas"};
constexpr std::array<std::string_view, 4> kZoneReferenceValues = {"entrySpeed", "minSpeed", "maxBrake",
                                                                  "startDistPct"};
// The delta members that hold a measured value. Each must also stand in kDeltaMembers, because
// zone_valid confirms that list before these names are looked up.
constexpr std::array<std::string_view, 9> kDeltaValues = {
    "entrySpeedDelta", "minSpeedDelta",       "maxBrakeDelta",         "brakingPointDelta", "mrpDistDelta",
    "mrpSpeedDelta",   "trailBrakeDistDelta", "absActivationPctDelta", "avgTrailBrakeDelta"};
// The compared lap, its match and the nine deltas.
constexpr std::array<std::string_view, 12> kDeltaMembers = {
    "lapId",         "matchStatus",       "matchedZoneNumber",   "entrySpeedDelta",
    "minSpeedDelta", "maxBrakeDelta",     "brakingPointDelta",   "mrpDistDelta",
    "mrpSpeedDelta", "trailBrakeDistDelta", "absActivationPctDelta", "avgTrailBrakeDelta"};
constexpr std::array<std::string_view, 4> kMatchStatuses = {"matched", "unmatched", "ambiguous",
                                                            "identity_unknown"};

// An object with exactly these members: as many as listed, each present.
bool has_exactly(const core::Json& value, std::span<const std::string_view> members) {
    // Equal counts plus each name present leave no room for an extra member. This holds as long as
    // the list has no repeats: a list naming one key twice would let a foreign key fill the second
    // place.
    if (!value.is_object() || value.size() != members.size()) return false;
    for (const std::string_view member : members) {
        if (!value.contains(member)) return false;
    }
    return true;
}

bool is_one_of(const core::Json& value, std::span<const std::string_view> texts) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    for (const std::string_view allowed : texts) {
        if (text == allowed) return true;
    }
    return false;
}

bool is_text(const core::Json& value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// A JSON integer (written without fraction or exponent) from 0 to `max`.
bool is_integer_up_to(const core::Json& value, std::uint64_t max) {
    // Unsigned values are compared as they are, since one above the signed 64-bit range would not
    // survive being read as signed. The signed branch tests for a negative before its cast,
    // because -1 as unsigned would be 2^64 - 1.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= max;
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return n >= 0 && static_cast<std::uint64_t>(n) <= max;
    }
    return false;
}

bool is_integer_equal(const core::Json& value, std::int64_t expected) {
    if (value.is_number_unsigned()) {
        // A negative expectation cannot match an unsigned value. Without that test, -1 would be
        // cast to 2^64 - 1 and equal a document that carries that number.
        return expected >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
    }
    return value.is_number_integer() && value.get<std::int64_t>() == expected;
}

// The caller must have confirmed that the members exist, as zone_valid does with has_exactly,
// because they are looked up without a test.
bool all_null_or_finite(const core::Json& object, std::span<const std::string_view> members) {
    for (const std::string_view member : members) {
        if (!is_null_or_finite_number(object.at(member))) return false;
    }
    return true;
}

// The session only has to be a well-formed id, since the request names the driver's session and
// not the reference lap's. The lap id and time have to match exactly.
bool reference_lap_valid(const core::Json& lap, const std::string& reference_lap_id, std::int64_t lap_time_ms) {
    return has_exactly(lap, kReferenceLapMembers) && is_text(lap.at("lapId"), reference_lap_id) &&
           is_integer_up_to(lap.at("lapNumber"), kMaxComparisonLapNumber) && is_uuid_json_string(lap.at("sessionId")) &&
           is_integer_equal(lap.at("lapTimeMs"), lap_time_ms);
}

bool compared_lap_valid(const core::Json& lap, const std::string& driver_lap_id, const std::string& session_id,
                        const ComparisonLapTimes& expected) {
    // has_exactly stands first so that the lookups after it find their members. The delta may be
    // negative: an expected -500 is met by the integer -500, while -500.0 is refused as a fraction
    // form.
    return has_exactly(lap, kComparedLapMembers) && is_text(lap.at("lapId"), driver_lap_id) &&
           is_integer_up_to(lap.at("lapNumber"), kMaxComparisonLapNumber) &&
           is_integer_equal(lap.at("lapTimeMs"), expected.driver_lap_time_ms) &&
           is_text(lap.at("sessionId"), session_id) && is_integer_equal(lap.at("timeDeltaMs"), expected.delta_ms) &&
           check_comparison_compatibility(lap.at("compatibility")) && coverage_counters_valid(lap);
}

bool zone_valid(const core::Json& zone, const std::string& compared_lap_id) {
    if (!has_exactly(zone, kZoneMembers)) return false;
    if (!is_integer_up_to(zone.at("zoneNumber"), kMaxComparisonLapNumber)) return false;
    const core::Json& reference = zone.at("reference");
    // One list serves both tests, as each member of the reference object is itself a value that
    // may be null or finite.
    if (!has_exactly(reference, kZoneReferenceValues) || !all_null_or_finite(reference, kZoneReferenceValues)) {
        return false;
    }
    const core::Json& deltas = zone.at("deltas");
    // One delta per zone, because the document compares a single lap. The size is tested before
    // front(), which needs a non-empty array.
    if (!deltas.is_array() || deltas.size() != 1) return false;
    const core::Json& delta = deltas.front();
    if (!has_exactly(delta, kDeltaMembers)) return false;
    if (!is_text(delta.at("lapId"), compared_lap_id)) return false;
    if (!is_one_of(delta.at("matchStatus"), kMatchStatuses)) return false;
    const core::Json& matched_zone = delta.at("matchedZoneNumber");
    if (!matched_zone.is_null() && !is_integer_up_to(matched_zone, kMaxComparisonLapNumber)) return false;
    // Covers nine of the twelve members; the lap id, match status and matched zone were checked
    // above by their own rules.
    return all_null_or_finite(delta, kDeltaValues);
}

// An absent text passes because there are no bytes to spoil; the body then carries null for it.
bool is_utf8_or_absent(const std::optional<std::string>& text) { return !text || core::is_valid_utf8(*text); }

}  // namespace

std::string_view reference_source_text(ReferenceSource source) {
    // The value indexes the table directly, so it has to be one of the three enumerators.
    // parse_reference_source returns no other.
    return kReferenceSourceNames[static_cast<std::size_t>(source)];
}

std::optional<ReferenceSource> parse_reference_source(std::string_view text) {
    for (std::size_t i = 0; i < kReferenceSourceNames.size(); ++i) {
        if (kReferenceSourceNames[i] == text) return static_cast<ReferenceSource>(i);
    }
    return std::nullopt;
}

std::expected<std::string, core::JsonError> write_comparison_request_body(const ComparisonRequest& request) {
    // Our writer would put U+FFFD in place of bytes that are not UTF-8: the
    // server would then save, and echo, a text other than the driver's.
    if (!core::is_valid_utf8(request.expected_track_context.track_name) ||
        !is_utf8_or_absent(request.expected_track_context.track_config) || !is_utf8_or_absent(request.note)) {
        return std::unexpected(core::JsonError{.kind = core::JsonErrorKind::InvalidValue,
                                               .message = "a text of the comparison request is not UTF-8"});
    }
    core::Json body = core::Json::object();
    body["schemaVersion"] = request.schema_version;
    body["operationId"] = request.operation_id.to_string();
    body["sessionId"] = request.session_id.to_string();
    body["sim"] = core::simulator_kind_text(request.sim);
    workspace::serialize_track_context_entry(body, "expectedTrackContext", request.expected_track_context);
    body["driverLapId"] = request.driver_lap_id.to_string();
    body["referenceLapId"] = request.reference_lap_id.to_string();
    body["referenceSource"] = reference_source_text(request.reference_source);
    body["note"] = core::optional_json(request.note);
    return core::write_json(body);
}

std::expected<SavedComparison, core::JsonError> read_saved_comparison(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kSavedShape));
    SavedComparison saved;
    std::optional<core::JsonError> failure;
    // The id and the source are read as plain text first, since each needs a second parse before
    // it fits its field in SavedComparison.
    std::string id;
    std::string source;
    workspace::read_field_into(record, "id", id, failure);
    workspace::read_field_into(record, "referenceSource", source, failure);
    workspace::read_field_into(record, "trackName", saved.track_name, failure);
    workspace::read_field_into(record, "carName", saved.car_name, failure);
    workspace::read_field_into(record, "driverLapTimeMs", saved.driver_lap_time_ms, failure);
    workspace::read_field_into(record, "referenceLapTimeMs", saved.reference_lap_time_ms, failure);
    workspace::read_field_into(record, "deltaMs", saved.delta_ms, failure);
    workspace::read_nullable_text_into(record, "note", saved.note, failure);
    // Has to come before the two parses below: after a failed read, id or source may still be
    // empty, and the error would then blame the text and not the field that failed.
    if (failure) return std::unexpected(std::move(*failure));
    const auto parsed_id = core::parse_rfc4122_uuid(id);
    if (!parsed_id) return std::unexpected(core::invalid_value(core::Json(id), "a canonical UUID text"));
    saved.id = *parsed_id;
    const auto parsed_source = parse_reference_source(source);
    if (!parsed_source) return std::unexpected(core::unknown_variant(source, kReferenceSourceNames));
    saved.reference_source = *parsed_source;
    // Kept as it came, whatever its type. A null or an array gets through here and fails later in
    // check_comparison_contract, where has_exactly refuses anything but an object.
    saved.deltas_json = *ZV_TRY(record.require("deltasJson"));
    return saved;
}

std::expected<SavedComparison, core::JsonError> read_saved_comparison_text(std::string_view text) {
    const auto json = ZV_TRY(core::parse_strict(text));
    return read_saved_comparison(json);
}

bool check_comparison_contract(const core::Json& document, const ComparisonLapTimes& expected,
                               const ComparisonRequest& request) {
    if (!has_exactly(document, kDocumentMembers)) return false;
    // Both versions are matched exactly, so a document of schema 3 is refused and not read as if
    // it were 2.
    if (!is_integer_equal(document.at("schemaVersion"), 2) ||
        !is_integer_equal(document.at("alignmentPolicyVersion"), 1)) {
        return false;
    }
    // Ids are compared as text with what to_string writes. The same UUID spelled another way in
    // the document, for example in braces, does not match.
    const std::string session_id = request.session_id.to_string();
    if (!is_text(document.at("driverSessionId"), session_id)) return false;
    if (!reference_lap_valid(document.at("referenceLap"), request.reference_lap_id.to_string(),
                             expected.reference_lap_time_ms)) {
        return false;
    }
    const core::Json& compared = document.at("comparedLaps");
    const std::string driver_lap_id = request.driver_lap_id.to_string();
    // The size test comes before front(), so an empty list is refused without touching an element
    // that is not there.
    if (!compared.is_array() || compared.size() != 1 ||
        !compared_lap_valid(compared.front(), driver_lap_id, session_id, expected)) {
        return false;
    }
    const core::Json& zones = document.at("zones");
    // The count is tested before the zones are walked, so an oversized array costs no further
    // work. An empty array passes.
    return zones.is_array() && zones.size() <= kMaxComparisonZones && check_comparison_zones(zones, request.driver_lap_id);
}

bool validate_comparison_deltas(const SavedComparison& saved, const ComparisonRequest& request) {
    // The times come from the reply itself, so a pass means that the document agrees with the
    // saved times and with the ids of the request. The names, the note and the reference source of
    // the saved comparison are not looked at here.
    return check_comparison_contract(saved.deltas_json,
                                     ComparisonLapTimes{.driver_lap_time_ms = saved.driver_lap_time_ms,
                                                        .reference_lap_time_ms = saved.reference_lap_time_ms,
                                                        .delta_ms = saved.delta_ms},
                                     request);
}

bool check_comparison_compatibility(const core::Json& compatibility) {
    if (!has_exactly(compatibility, kCompatibilityMembers)) return false;
    if (!is_text(compatibility.at("status"), "compatible")) return false;
    const core::Json& reasons = compatibility.at("reasons");
    // A compatible pair has nothing to explain, so a single entry in the reasons fails the
    // document even beside the status "compatible".
    if (!reasons.is_array() || !reasons.empty()) return false;
    const core::Json& dimensions = compatibility.at("dimensions");
    if (!has_exactly(dimensions, kDimensions)) return false;
    // Each dimension is judged alone: the track may rest on "canonical_id" while the car rests on
    // "exact_label". One missing or unknown dimension fails the whole.
    for (const std::string_view name : kDimensions) {
        const core::Json& dimension = dimensions.at(name);
        if (!has_exactly(dimension, kDimensionMembers) || !is_text(dimension.at("status"), "known") ||
            !is_one_of(dimension.at("basis"), kDimensionBases)) {
            return false;
        }
    }
    return true;
}

bool check_comparison_zones(const core::Json& zones, const core::Uuid& compared_lap) {
    // Tested here as well as in check_comparison_contract, because this function can be called on
    // its own with any JSON value.
    if (!zones.is_array()) return false;
    const std::string compared_lap_id = compared_lap.to_string();
    for (const core::Json& zone : zones) {
        if (!zone_valid(zone, compared_lap_id)) return false;
    }
    return true;
}

bool is_null_or_finite_number(const core::Json& value) {
    // Integers pass without a conversion to double, as they cannot be infinite. Only a float needs
    // the test below, which turns down NaN too; strings and booleans fail both lines.
    if (value.is_null() || value.is_number_integer()) return true;
    return value.is_number_float() && std::isfinite(value.get<double>());
}

bool is_uuid_json_string(const core::Json& value) {
    // The type test guards get_ref, which may only be used on a value that holds a string.
    return value.is_string() && core::parse_rfc4122_uuid(value.get_ref<const std::string&>()).has_value();
}

std::optional<workspace::CalendarFailure> read_remote_failure(long status, std::string_view body) {
    // The status and the body change places in this call. The size limit is the one that also
    // holds for a successful reply.
    return read_historical_failure(body, status, kMaxComparisonReplyBytes);
}

}  // namespace zv::engineer
