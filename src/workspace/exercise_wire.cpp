/*
 * Reads an exercise request from JSON, writes it back as text and checks it. Text input is parsed
 * and then takes the same path as a ready JSON value. Reading settles keys, types, UUIDs, the
 * action and the simulator; ranges, the name, the revision and the hashes are left to
 * validate_exercise_wire_request, which a caller must run as a separate step. That check also
 * builds the JSON text, to hold it to the size limit.
 */
#include "workspace/exercise_wire.hpp"

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <utility>

namespace zv::workspace {

namespace {

// The order decides which missing key is reported first. The writer spells out the same keys by
// hand, so a new field has to be added there, in the reader and, if it tells exercises apart, in
// is_same_exercise.
constexpr std::array<std::string_view, 14> kExerciseWireFields{
    "schemaVersion",  "action",       "operationId", "sessionId", "lapId", "sim",      "expectedMetadataRevision",
    "compressedSha256", "decodedSha256", "zoneIndex", "expectedZone", "name", "duration", "tolerance"};
constexpr std::array<std::string_view, 2> kExerciseZoneFields{"startDistPct", "endDistPct"};
constexpr core::RecordShape kExerciseWireShape{.name = "ExerciseWireRequest", .fields = kExerciseWireFields,
                                               .allow_array = false};
constexpr core::RecordShape kExerciseZoneShape{.name = "ExerciseZoneExpectation", .fields = kExerciseZoneFields,
                                               .allow_array = false};
constexpr std::size_t kExerciseNameMaxCharacters = 120;

std::string_view exercise_action_text(ExerciseAction action) {
    return action == ExerciseAction::status ? "status" : "create";
}

// The shared timestamp form, then exactly six fractional digits.
bool is_exercise_revision(std::string_view text) {
    // Ten characters of date, the T, eight of time, the point, six digits and the Z make 27. With
    // the length settled, the fixed indexes below are in range.
    if (text.size() != 27) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (i) {
            case 4:
            case 7: if (c != '-') return false; break;
            case 10: if (c != 'T') return false; break;
            case 13:
            case 16: if (c != ':') return false; break;
            case 19: if (c != '.') return false; break;
            case 26: if (c != 'Z') return false; break;
            default: if (c < '0' || c > '9') return false;
        }
    }
    // The pattern alone accepts any digits, so the parser judges the values. Index 17 is the tens
    // digit of the seconds: at most 5, it rules out a leap second written as 60.
    return text.substr(0, 4) != "0000" && text[17] <= '5' && core::parse_rfc3339(text).has_value();
}

bool is_exercise_name(std::string_view name) {
    // The UTF-8 check comes before the count, which like the loop below works on code points. The
    // limit is in characters, not bytes: 120 two-byte letters are 240 bytes and pass.
    if (name.empty() || !core::is_valid_utf8(name) || core::code_point_count(name) > kExerciseNameMaxCharacters) {
        return false;
    }
    // White space at either end would shorten the name when trimmed: " a" goes from 2 bytes to 1
    // and is refused. Inner spaces are allowed.
    if (core::trim_white_space(name).size() != name.size()) return false;
    for (const char32_t cp : core::code_points_of(name)) {
        // Control characters are refused inside the name too: those below the space, and 0x7F to
        // 0x9F. A tab or line break falls under the first.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    }
    return true;
}

// Puts the key before the message, as the caller gets a plain text with nothing else to tell the
// field.
template <class T>
std::expected<T, std::string> wire_field(const core::Record& record, std::string_view field) {
    auto value = record.get<T>(field);
    if (!value) return std::unexpected(std::string(field) + ": " + value.error().message);
    return std::move(*value);
}

std::expected<core::Uuid, std::string> wire_uuid(const core::Record& record, std::string_view field) {
    auto text = ZV_TRY(wire_field<std::string>(record, field));
    const auto id = core::parse_rfc4122_uuid(text);
    if (!id) return std::unexpected(std::string(field) + ": not a canonical UUID");
    return *id;
}

}  // namespace

std::expected<ExerciseWireRequest, std::string> exercise_wire_from_json(std::string_view text) {
    auto value = core::parse_strict(text);
    if (!value) return std::unexpected(value.error().message);
    return exercise_wire_from_value(*value);
}

std::expected<ExerciseWireRequest, std::string> exercise_wire_from_value(const core::Json& value) {
    auto record = core::Record::read(value, kExerciseWireShape);
    if (!record) return std::unexpected(record.error().message);
    // Needed before the values are read: it names the missing key, and the pointer to expectedZone
    // is dereferenced below without a further test.
    for (const std::string_view field : kExerciseWireFields) {
        if (record->find(field) == nullptr) return std::unexpected(std::string(field) + ": missing");
    }
    const core::Json* zone_value = record->find("expectedZone");
    auto zone = core::Record::read(*zone_value, kExerciseZoneShape);
    if (!zone) return std::unexpected(zone.error().message);

    // The fields are all read before one is tested. The list below keeps this order and ends at
    // the first error, so with both lapId and name wrong, lapId is the one reported. A field left
    // out of that list would be dereferenced unchecked at the end.
    auto schema_version = wire_field<std::uint8_t>(*record, "schemaVersion");
    auto action = wire_field<std::string>(*record, "action");
    auto operation = wire_uuid(*record, "operationId");
    auto session = wire_uuid(*record, "sessionId");
    auto lap = wire_uuid(*record, "lapId");
    auto sim = wire_field<std::string>(*record, "sim");
    auto revision = wire_field<std::string>(*record, "expectedMetadataRevision");
    auto compressed = wire_field<std::string>(*record, "compressedSha256");
    auto decoded = wire_field<std::string>(*record, "decodedSha256");
    auto zone_index = wire_field<std::uint32_t>(*record, "zoneIndex");
    auto start = wire_field<double>(*zone, "startDistPct");
    auto end = wire_field<double>(*zone, "endDistPct");
    auto name = wire_field<std::string>(*record, "name");
    auto duration = wire_field<double>(*record, "duration");
    auto tolerance = wire_field<double>(*record, "tolerance");
    for (const std::string* failure :
         {schema_version ? nullptr : &schema_version.error(), action ? nullptr : &action.error(),
          operation ? nullptr : &operation.error(), session ? nullptr : &session.error(),
          lap ? nullptr : &lap.error(), sim ? nullptr : &sim.error(), revision ? nullptr : &revision.error(),
          compressed ? nullptr : &compressed.error(), decoded ? nullptr : &decoded.error(),
          zone_index ? nullptr : &zone_index.error(), start ? nullptr : &start.error(),
          end ? nullptr : &end.error(), name ? nullptr : &name.error(), duration ? nullptr : &duration.error(),
          tolerance ? nullptr : &tolerance.error()}) {
        if (failure != nullptr) return std::unexpected(*failure);
    }
    // Without this test the conditional below would turn an unknown action into a create.
    if (*action != "create" && *action != "status") return std::unexpected("action: unknown");
    const auto simulator = core::parse_simulator_kind(*sim);
    if (!simulator) return std::unexpected("sim: unknown");
    return ExerciseWireRequest{
        .schema_version = *schema_version,
        .action = *action == "status" ? ExerciseAction::status : ExerciseAction::create,
        .operation_id = *operation,
        .session_id = *session,
        .lap_id = *lap,
        .sim = *simulator,
        .expected_metadata_revision = std::move(*revision),
        .compressed_sha256 = std::move(*compressed),
        .decoded_sha256 = std::move(*decoded),
        .zone_index = *zone_index,
        .expected_zone = {.start_dist_pct = *start, .end_dist_pct = *end},
        .name = std::move(*name),
        .duration = *duration,
        .tolerance = *tolerance,
    };
}

// Reads the zone alone with the same shape, but returns the JsonError itself instead of a text.
// The order and range of the two ends are not checked here.
std::expected<ExerciseZoneExpectation, core::JsonError> read_exercise_zone(const core::Json& value) {
    auto zone = ZV_TRY(core::Record::read(value, kExerciseZoneShape));
    const auto start = ZV_TRY(zone.get<double>("startDistPct"));
    const auto end = ZV_TRY(zone.get<double>("endDistPct"));
    return ExerciseZoneExpectation{.start_dist_pct = start, .end_dist_pct = end};
}

std::string exercise_wire_to_json(const ExerciseWireRequest& request) {
    std::string out = "{";
    // Tells append_json_key whether a key is the first of its object. The nested zone has its own
    // flag below, because its keys start anew.
    bool first = true;
    const auto text_field = [&](std::string_view key, std::string_view value) {
        core::append_json_key(out, first, key);
        core::append_json_string(out, value);
    };
    core::append_json_key(out, first, "schemaVersion");
    out += std::to_string(request.schema_version);
    text_field("action", exercise_action_text(request.action));
    text_field("operationId", request.operation_id.to_string());
    text_field("sessionId", request.session_id.to_string());
    text_field("lapId", request.lap_id.to_string());
    text_field("sim", core::simulator_kind_text(request.sim));
    text_field("expectedMetadataRevision", request.expected_metadata_revision);
    text_field("compressedSha256", request.compressed_sha256);
    text_field("decodedSha256", request.decoded_sha256);
    core::append_json_key(out, first, "zoneIndex");
    out += std::to_string(request.zone_index);
    core::append_json_key(out, first, "expectedZone");
    out += '{';
    bool zone_first = true;
    core::append_json_key(out, zone_first, "startDistPct");
    core::append_f64(out, request.expected_zone.start_dist_pct);
    core::append_json_key(out, zone_first, "endDistPct");
    core::append_f64(out, request.expected_zone.end_dist_pct);
    out += '}';
    text_field("name", request.name);
    core::append_json_key(out, first, "duration");
    core::append_f64(out, request.duration);
    core::append_json_key(out, first, "tolerance");
    core::append_f64(out, request.tolerance);
    out += '}';
    return out;
}

// The action and the operation id are left out: a status request equals the create request with
// the same remaining fields.
bool is_same_exercise(const ExerciseWireRequest& a, const ExerciseWireRequest& b) {
    // Floats compare numerically, so a NaN is never the same as anything.
    return a.schema_version == b.schema_version && a.zone_index == b.zone_index && a.duration == b.duration &&
           a.tolerance == b.tolerance && a.session_id == b.session_id && a.lap_id == b.lap_id && a.sim == b.sim &&
           a.expected_metadata_revision == b.expected_metadata_revision &&
           a.compressed_sha256 == b.compressed_sha256 && a.decoded_sha256 == b.decoded_sha256 &&
           a.expected_zone.start_dist_pct == b.expected_zone.start_dist_pct &&
           a.expected_zone.end_dist_pct == b.expected_zone.end_dist_pct && a.name == b.name;
}

bool validate_exercise_wire_request(const ExerciseWireRequest& request) {
    const auto canonical = [](const core::Uuid& id) { return core::parse_rfc4122_uuid(id.to_string()).has_value(); };
    const ExerciseZoneExpectation& zone = request.expected_zone;
    // Evaluated in order: the numbers are proven finite before the last term writes them as JSON.
    // The zone's end must lie beyond its start, so 0.2 to 0.2 and 0.95 to 0.05 both fail. The
    // limits 600, 0.02 and 0.3 are themselves allowed, while a duration of 0 is not.
    return request.schema_version == 1 && canonical(request.operation_id) && canonical(request.session_id) &&
           canonical(request.lap_id) && request.session_id != request.lap_id &&
           core::is_lower_hex_sha256(request.compressed_sha256) && core::is_lower_hex_sha256(request.decoded_sha256) &&
           is_exercise_revision(request.expected_metadata_revision) && request.zone_index <= kExerciseMaxZoneIndex &&
           std::isfinite(zone.start_dist_pct) && std::isfinite(zone.end_dist_pct) && zone.start_dist_pct >= 0 &&
           zone.start_dist_pct <= 1 && zone.end_dist_pct > zone.start_dist_pct && zone.end_dist_pct <= 1 &&
           is_exercise_name(request.name) && std::isfinite(request.duration) && request.duration > 0 &&
           request.duration <= 600 && std::isfinite(request.tolerance) && request.tolerance >= 0.02 &&
           request.tolerance <= 0.3 &&
           exercise_wire_to_json(request).size() <= kExerciseWireMaxBytes;
}

}  // namespace zv::workspace
