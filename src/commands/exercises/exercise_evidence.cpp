/*
 * Turns a lap selected in the history view into a validated request to create an exercise. The
 * front end's JSON is first decoded into a typed request. `build_exercise_from_selection` then
 * compares the selection with the command's scope, reads the lap once and hands the reply to
 * `exercise_from_reply`, which checks it and builds the wire request. Lap identity and digests in
 * that request come from the reply, while the zone and settings come from the user. Failures end
 * the path early with a failure kind, and no step here stores anything.
 */
#include "commands/exercises/exercise_evidence.hpp"

#include "core/async_impl.hpp"
#include "core/hash.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"
#include "history/history_blocks.hpp"
#include "history/lap_reply.hpp"
#include "history/lap_request.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

namespace zv::commands {

namespace {

using telemetry::HostFailureKind;
using EvidenceAnswer = std::expected<workspace::ExerciseWireRequest, HostFailureKind>;

// The order counts: a request sent as an array is matched to these names by position, so moving a
// name changes what such a request means.
constexpr std::array<std::string_view, 10> kPrepareExerciseFields{
    "schemaVersion", "scope",        "requestId", "selection", "expectedDecodedSha256",
    "zoneIndex",     "expectedZone", "name",      "duration",  "tolerance"};
constexpr core::RecordShape kPrepareExerciseShape{.name = "PrepareHistoricalExerciseRequest",
                                                  .fields = kPrepareExerciseFields};

// A missing key, or a value that is not an object, reads as null, so lookups can be chained
// without a test at each level. The result refers into `object` or to the static null, so `object`
// must outlive it.
const core::Json& member_or_null(const core::Json& object, std::string_view key) {
    static const core::Json null_value;
    if (!object.is_object()) return null_value;
    const auto found = object.find(key);
    return found == object.end() ? null_value : *found;
}

// The type test must come first, because `get_ref` to a string throws on a value of another type.
bool is_text(const core::Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// JSON has no NaN or infinity. Such a number becomes null here and is left to the wire request's
// checks.
core::Json finite_or_null(double value) { return std::isfinite(value) ? core::Json(value) : core::Json(nullptr); }

// The checks of the read's reply, and the request built from it.
EvidenceAnswer exercise_from_reply(const PrepareHistoricalExerciseRequest& request, const core::Json& reply) {
    const core::Json& artifact = member_or_null(reply, "artifact");
    // A missing member reads as null and fails its comparison, so an incomplete reply is refused
    // in the same way as a lap whose digest differs.
    if (!is_text(member_or_null(reply, "state"), "available") || !is_text(member_or_null(reply, "owner"), "verified") ||
        !is_text(member_or_null(artifact, "versionEvidence"), "explicitV2") ||
        !is_text(member_or_null(artifact, "decodedSha256"), request.expected_decoded_sha256)) {
        return std::unexpected(HostFailureKind::content_changed);
    }
    const core::Json& selection = member_or_null(reply, "selection");
    // Members absent from the reply enter as null rather than stopping here; the decoding below
    // judges them. The operation id is new on each call, so two calls with the same selection give
    // two different operations.
    const core::Json wire{
        {"schemaVersion", 1},
        {"action", "create"},
        {"operationId", core::new_uuid_v4().to_string()},
        {"sessionId", member_or_null(selection, "sessionId")},
        {"lapId", member_or_null(selection, "lapId")},
        {"sim", member_or_null(selection, "sim")},
        {"expectedMetadataRevision", member_or_null(reply, "metadataRevision")},
        {"compressedSha256", member_or_null(artifact, "compressedSha256")},
        {"decodedSha256", member_or_null(artifact, "decodedSha256")},
        {"zoneIndex", request.zone_index},
        {"expectedZone",
         {{"startDistPct", finite_or_null(request.expected_zone.start_dist_pct)},
          {"endDistPct", finite_or_null(request.expected_zone.end_dist_pct)}}},
        {"name", request.name},
        {"duration", finite_or_null(request.duration)},
        {"tolerance", finite_or_null(request.tolerance)},
    };
    // Two stages: decoding checks the form, then validation checks the decoded request. The order
    // of the test matters, since `*built` may be read only when decoding succeeded.
    auto built = workspace::exercise_wire_from_value(wire);
    if (!built || !workspace::validate_exercise_wire_request(*built)) {
        return std::unexpected(HostFailureKind::invalid_data);
    }
    return std::move(*built);
}

}  // namespace

// Goes through the history code's own scope writer and parses its text back, so the keys are not
// listed a second time here. Empty when that text does not parse.
std::optional<core::Json> owner_scope_value(const core::OwnerScope& scope) {
    std::string text;
    history::append_owner_scope_json(text, scope);
    auto value = core::parse_strict(text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::expected<PrepareHistoricalExerciseRequest, core::JsonError> read_prepare_historical_exercise_request(
    const core::Json& value) {
    // Each ZV_TRY returns at the first error, so with several bad fields the earliest one read is
    // reported.
    auto record = ZV_TRY(core::Record::read(value, kPrepareExerciseShape));
    PrepareHistoricalExerciseRequest request;
    request.schema_version = ZV_TRY(record.get<std::uint8_t>("schemaVersion"));
    request.scope = ZV_TRY(workspace::read_page_scope_input(*ZV_TRY(record.require("scope"))));
    request.request_id = ZV_TRY(record.get<std::string>("requestId"));
    // Kept as raw JSON: its scope and source are compared later, before it is decoded as a lap
    // read request.
    request.selection = *ZV_TRY(record.require("selection"));
    request.expected_decoded_sha256 = ZV_TRY(record.get<std::string>("expectedDecodedSha256"));
    request.zone_index = ZV_TRY(record.get<std::uint32_t>("zoneIndex"));
    request.expected_zone = ZV_TRY(workspace::read_exercise_zone(*ZV_TRY(record.require("expectedZone"))));
    request.name = ZV_TRY(record.get<std::string>("name"));
    request.duration = ZV_TRY(record.get<double>("duration"));
    request.tolerance = ZV_TRY(record.get<double>("tolerance"));
    return request;
}

core::async::Task<EvidenceAnswer> build_exercise_from_selection(PrepareHistoricalExerciseRequest request,
                                                                core::OwnerScope scope, telemetry::ReadBudget budget,
                                                                LapReadServices laps) {
    // These comparisons need no I/O, so a selection from another scope, one that is not a cloud
    // lap or a malformed digest is refused before the lap reader is occupied.
    const auto expected_scope = owner_scope_value(scope);
    if (!expected_scope || !core::same_json_value(member_or_null(request.selection, "scope"), *expected_scope) ||
        !is_text(member_or_null(request.selection, "source"), "cloud") ||
        !core::is_lower_hex_sha256(request.expected_decoded_sha256)) {
        co_return std::unexpected(HostFailureKind::invalid_data);
    }
    auto lap_request = history::decode_lap_read_request(request.selection);
    if (!lap_request) co_return std::unexpected(HostFailureKind::invalid_data);
    auto read = co_await read_divuved_lap(std::move(laps), std::move(*lap_request), std::nullopt, budget);
    if (!read) {
        // Only "busy" keeps its own kind; the other read failures all become `invalid_data`.
        co_return std::unexpected(read.error() == history::LapCommandFailure::busy ? HostFailureKind::busy
                                                                                  : HostFailureKind::invalid_data);
    }
    // The typed reply is written out and parsed again so that the checks can look up its members
    // by their JSON names.
    const auto reply = core::parse_strict(history::serialize_lap_read_reply(read->reply));
    if (!reply) co_return std::unexpected(HostFailureKind::invalid_data);
    co_return exercise_from_reply(request, *reply);
}

}  // namespace zv::commands
