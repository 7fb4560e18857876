/*
 * Fetches a public reference lap, proves that the answer belongs to the request and the signed-in
 * owner, and returns it as one JSON result. The request is validated first, then one exchange runs
 * inside a race limited by the read budget. The exchange downloads a frame and hands it to the
 * blocking pool, where the metadata, the payload digest and the decoded samples are checked in
 * that order. Afterwards it confirms that the account is still the one that asked. The small
 * public_ helpers answer false for a wrong JSON type, so the larger checks can join them in one
 * condition.
 */
#include "sync/reads/public_reference.hpp"

#include "core/async_impl.hpp"
#include "core/hash.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "sync/account/auth.hpp"
#include "sync/reads/imported_save_reply.hpp"
#include "telemetry/historical_native.hpp"

#include <cmath>
#include <cstdint>
#include <set>
#include <span>
#include <utility>

namespace zv::sync {

namespace {

// The type is tested before the text is taken, so a number or null is a plain no. The other text
// helpers here work the same way.
bool public_uuid_text(const core::Json& value) {
    return value.is_string() && core::parse_rfc4122_uuid(value.get_ref<const std::string&>()).has_value();
}

bool public_text_is(const core::Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool public_canonical(const core::Json& value) {
    return value.is_string() && parse_canonical_timestamp(value.get_ref<const std::string&>()).has_value();
}

bool public_lower_hex(const core::Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return core::is_lower_hex_sha256(text);
}

// An integer (never a fraction) in [min, max].
bool public_integer_in(const core::Json& value, std::int64_t min, std::int64_t max) {
    // Unsigned values are compared with max before the cast. 18,446,744,073,709,551,615 would turn
    // into -1 as a signed number, but here it already fails the upper bound. Because max is cast
    // to unsigned, it must not be negative.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number <= static_cast<std::uint64_t>(max) && static_cast<std::int64_t>(number) >= min;
    }
    if (!value.is_number_integer()) return false;
    const auto number = value.get<std::int64_t>();
    return number >= min && number <= max;
}

bool public_nullable_integer_in(const core::Json& value, std::int64_t min, std::int64_t max) {
    return value.is_null() || public_integer_in(value, min, max);
}

// A finite number in [min, max], integer or fraction.
bool public_number_in(const core::Json& value, double min, double max) {
    if (!value.is_number()) return false;
    const double number = value.get<double>();
    // Both ends are included, and the finite test refuses infinity whatever bounds the caller
    // gives.
    return std::isfinite(number) && number >= min && number <= max;
}

bool public_nullable_number_in(const core::Json& value, double min, double max) {
    return value.is_null() || public_number_in(value, min, max);
}

bool public_nullable_text(const core::Json& value) {
    return value.is_null() || (value.is_string() && is_bounded_text(value.get_ref<const std::string&>(), false));
}

// Written compact, within 131,072 bytes and nesting depth 32.
bool public_json_fits(const core::Json& value) {
    // Measures the value as it would be written again, not the bytes that arrived, so spacing in
    // the answer does not count. The whole value is written for this, which is a cost for large
    // zones or summaries.
    const auto text = core::write_json(value);
    return telemetry::check_json_limits(text, 131'072, 32).has_value();
}

bool track_config_equals(const core::Json& value, const std::optional<std::string>& expected) {
    // Null stands for a track without a config, so it matches only when the request expected none.
    // A text needs an expected text that is equal to it.
    if (value.is_null()) return !expected;
    return expected && public_text_is(value, *expected);
}

bool public_lap_matches(const core::Json& lap, const core::Json& resource) {
    // The exact key set is proved first, so the at calls below find their keys. The caller must
    // have done the same for `resource`.
    if (!has_exactly_keys(lap, {"lapId", "sessionId", "userId", "lapNumber", "derivedLapTimeMs", "officialLapTimeMs",
                                "officialLapTimeSource", "brakingZones", "summary", "trackName", "carName",
                                "username", "sim", "trackId", "trackConfig", "hasTelemetry"})) {
        return false;
    }
    constexpr std::int64_t kInt32Max = 2'147'483'647;
    const auto& summary = lap.at("summary");
    const auto& zones = lap.at("brakingZones");
    // The ids, simulator and track are compared with the resource around the lap, whose own values
    // were already checked against the request. An official time runs from 1 to 3,599,999 ms, just
    // under one hour, while a derived time may be 0.
    return lap.at("lapId") == resource.at("referenceLapId") && lap.at("sessionId") == resource.at("referenceSessionId") &&
           lap.at("userId") == resource.at("referenceOwnerId") && lap.at("sim") == resource.at("sim") &&
           lap.at("trackName") == resource.at("trackName") && lap.at("trackConfig") == resource.at("trackConfig") &&
           public_integer_in(lap.at("lapNumber"), 0, kInt32Max) &&
           public_nullable_integer_in(lap.at("derivedLapTimeMs"), 0, kInt32Max) &&
           public_nullable_integer_in(lap.at("officialLapTimeMs"), 1, 3'599'999) &&
           public_nullable_integer_in(lap.at("trackId"), 0, kInt32Max) &&
           public_nullable_text(lap.at("officialLapTimeSource")) && public_nullable_text(lap.at("carName")) &&
           public_nullable_text(lap.at("username")) && lap.at("hasTelemetry") == true &&
           (summary.is_null() || (summary.is_object() && public_json_fits(summary))) &&
           (zones.is_null() || (zones.is_array() && public_json_fits(zones)));
}

// The one braking zone numbered `index`, with its distances in order.
bool braking_zone_links(const core::Json& zones, const core::Json& index) {
    // A lap whose zones are null fails here, so a corner cannot point to a zone the lap does not
    // list.
    if (!zones.is_array() || zones.size() > 10'000) return false;
    const core::Json* found = nullptr;
    for (const auto& zone : zones) {
        // The number of each zone visited is checked, not just that of the wanted one. One
        // malformed entry refuses the list.
        if (!zone.is_object() || !zone.contains("zoneNumber") || !public_integer_in(zone.at("zoneNumber"), 1, 10'000)) {
            return false;
        }
        if (zone.at("zoneNumber") != index) continue;
        // The loop goes on after a match so that a second zone with the same number is noticed.
        // With two zones numbered 3, a corner naming 3 would be ambiguous and is refused.
        if (found != nullptr) return false;
        found = &zone;
    }
    if (found == nullptr || !found->contains("startDistPct") || !found->contains("endDistPct")) return false;
    const auto& start = found->at("startDistPct");
    const auto& end = found->at("endDistPct");
    // The range tests come first because they prove both values are numbers before they are read
    // as double. The start must be strictly smaller, so a zone from 0.30 to 0.30 is refused.
    return public_number_in(start, 0.0, 1.0) && public_number_in(end, 0.0, 1.0) && start.get<double>() < end.get<double>();
}

bool corners_hold(const core::Json& corners, const core::Json& lap) {
    // The limit also bounds the work: each corner may scan the zone list, so 64 corners over
    // 10,000 zones make at most 640,000 steps.
    if (!corners.is_array() || corners.size() > 64) return false;
    std::set<std::string> row_ids;
    for (const auto& corner : corners) {
        if (!has_exactly_keys(corner, {"rowId", "cornerIndex", "cornerType", "startFraction", "endFraction",
                                       "entrySpeedKmh", "apexSpeedKmh", "exitSpeedKmh", "maxLateralG",
                                       "steeringCorrections", "brakingZoneIndex"})) {
            return false;
        }
        // insert reports whether the id was new, so one call both records it and refuses a
        // repeated row.
        if (!public_uuid_text(corner.at("rowId")) || !row_ids.insert(corner.at("rowId").get<std::string>()).second) {
            return false;
        }
        const bool straight = public_text_is(corner.at("cornerType"), "straight");
        const auto& start = corner.at("startFraction");
        const auto& end = corner.at("endFraction");
        const auto& zone = corner.at("brakingZoneIndex");
        // A straight passes the same limits as a corner but must not name a braking zone. The
        // start and end are proved to be numbers before they are compared, so the order of these
        // conditions matters.
        if (!public_integer_in(corner.at("cornerIndex"), 0, 10'000) ||
            !(straight || public_text_is(corner.at("cornerType"), "corner")) || !public_number_in(start, 0.0, 1.0) ||
            !public_number_in(end, 0.0, 1.0) || !(start.get<double>() < end.get<double>()) ||
            !public_nullable_number_in(corner.at("entrySpeedKmh"), 0.0, 1'000.0) ||
            !public_nullable_number_in(corner.at("apexSpeedKmh"), 0.0, 1'000.0) ||
            !public_nullable_number_in(corner.at("exitSpeedKmh"), 0.0, 1'000.0) ||
            !public_nullable_number_in(corner.at("maxLateralG"), 0.0, 100.0) ||
            !public_nullable_integer_in(corner.at("steeringCorrections"), 0, 1'000'000) ||
            !public_nullable_integer_in(zone, 1, 10'000) || (straight && !zone.is_null())) {
            return false;
        }
        // The lap's own zone list is the authority for the link. A null zone is fine for a corner
        // too and skips the search.
        if (!zone.is_null() && !braking_zone_links(lap.at("brakingZones"), zone)) return false;
    }
    return true;
}

// Called last by public_reference_resource_matches, because it reads resource fields and the
// public lap that were proved there.
bool generation_holds(const core::Json& generation, const core::Json& resource) {
    if (!has_exactly_keys(generation, {"schemaVersion", "contract", "codec", "generationId", "sessionId", "lapId",
                                       "analysisVersion", "compressedSha256", "decodedSha256", "sourceMetadataSha256",
                                       "cornerSnapshotSha256", "state"})) {
        return false;
    }
    // A generation describes analysed data, so it requires a stored object, the named acceleration
    // policy and a valid corner list. The upper bound of analysisVersion is the largest unsigned
    // 32-bit value. The corners come last, as they cost the most to check.
    return public_integer_in(generation.at("schemaVersion"), 1, 1) &&
           public_text_is(generation.at("contract"), "divuved-corner-snapshot-v1") &&
           public_text_is(generation.at("codec"), "serde-json-compact-v1") &&
           public_text_is(generation.at("state"), "completed") && public_uuid_text(generation.at("generationId")) &&
           generation.at("sessionId") == resource.at("referenceSessionId") &&
           generation.at("lapId") == resource.at("referenceLapId") &&
           public_integer_in(generation.at("analysisVersion"), 1, 4'294'967'295) &&
           public_lower_hex(generation.at("compressedSha256")) && public_lower_hex(generation.at("decodedSha256")) &&
           public_lower_hex(generation.at("sourceMetadataSha256")) &&
           public_lower_hex(generation.at("cornerSnapshotSha256")) && resource.at("hasObject") == true &&
           public_text_is(resource.at("cornerAccelerationPolicy"), "explicit-g-v1") &&
           corners_hold(resource.at("corners"), resource.at("publicLap"));
}

// The lap summary may itself be 32 levels deep and sits inside three objects: the metadata, the
// resource and the public lap. That makes 35, so a lower limit could refuse a summary that
// public_json_fits accepts.
constexpr std::size_t kPublicFrameDepth = 36;

std::string_view version_evidence_word(history::SampleScaleEvidence scale) {
    switch (scale) {
        case history::SampleScaleEvidence::explicit_version1: return "explicitV1";
        case history::SampleScaleEvidence::explicit_version2: return "explicitV2";
        // Implicit leaves the switch and shares the word below with a value outside the
        // enumerators, so an unknown scale is not reported as an explicit version.
        case history::SampleScaleEvidence::implicit: break;
    }
    return "legacySpaV2Unknown";
}

// The owner and the request id are not part of the body. The answer names its caller instead, and
// public_reference_resource_matches compares that with the scope.
std::string public_reference_request_body(const PublicReferenceRequest& request) {
    const core::Json body{{"schemaVersion", 1},
                          {"anchorSessionId", request.anchor_session_id},
                          {"referenceLapId", request.reference_lap_id},
                          {"sim", core::simulator_kind_text(request.sim)},
                          {"expectedTrackContext", expected_track_context_to_value(request.expected_track_context)}};
    return core::write_json(body);
}

using PublicAnswer = std::expected<core::Json, HostFailureKind>;

// The frame goes straight to the blocking pool; once it is proved and
// decoded, the account must still be the request's.
core::async::Task<std::optional<PublicAnswer>> public_reference_exchange(std::shared_ptr<SyncService> service,
                                                                         PublicReferenceRequest request,
                                                                         telemetry::ReadBudget budget, RaceOver over) {
    ReferenceFetch fetch{.path = kPublicReferencePath, .media_type = kPublicReferenceMediaType,
                         .limit = kMaxReferenceFrameBytes, .body = public_reference_request_body(request)};
    auto body = co_await fetch_reference_body(service, request.scope, std::move(fetch), budget, over);
    // An empty optional is not a failure but the lack of an answer, and it is passed on as such.
    // The line below handles a real failure.
    if (!body) co_return std::nullopt;
    if (!*body) co_return PublicAnswer(std::unexpected(body->error()));
    // The job owns the bytes and its own copies of the request and budget, since it runs on
    // another thread. The result is built before the job ends, so whatever in the decoded frame
    // still refers to the bytes is not used after them.
    auto job = [bytes = std::move(**body), request, budget]() -> PublicAnswer {
        auto decoded = ZV_TRY(decode_public_reference_frame(bytes, request, request.scope, budget));
        return public_reference_result(std::move(decoded));
    };
    PublicAnswer parsed = std::unexpected(HostFailureKind::unavailable);
    // An exception from the pool or the job becomes unavailable here, so it does not leave this
    // coroutine.
    try {
        parsed = co_await core::async::run_blocking(service->backend.client.blocking_executor(), std::move(job));
    } catch (...) {
        co_return PublicAnswer(std::unexpected(HostFailureKind::unavailable));
    }
    // Comes before `parsed` is looked at, so even a failed decode is reported as scope_changed
    // when the account has moved on. The epoch is a cheap atomic read and spares the wait for the
    // full scope below.
    if (service->backend.account_epoch.load() != request.scope.account_epoch) {
        co_return PublicAnswer(std::unexpected(HostFailureKind::scope_changed));
    }
    // Compares the whole scope and not just the epoch, as it stands now, after the download and
    // the decode have taken their time.
    const auto live = co_await current_owner_scope(*service, request.scope.workspace_id);
    if (live != request.scope) co_return PublicAnswer(std::unexpected(HostFailureKind::scope_changed));
    // The wait for the scope may have used up the budget, so it is tested once more before the
    // answer is given out.
    if (auto ended = telemetry::check_read_budget(budget); !ended) {
        co_return PublicAnswer(std::unexpected(telemetry::host_failure_of(ended.error())));
    }
    co_return parsed;
}

}  // namespace

std::expected<CheckedPublicFrame, HostFailureKind> check_public_reference_frame(std::string_view body,
                                                                               const PublicReferenceRequest& request,
                                                                               const core::OwnerScope& scope,
                                                                               const telemetry::ReadBudget& budget) {
    // Tests the budget before splitting, so a frame whose time is already over costs no parsing.
    if (auto checked = telemetry::check_read_budget(budget); !checked) {
        return std::unexpected(telemetry::host_failure_of(checked.error()));
    }
    auto frame = ZV_TRY(split_reference_frame(body, kPublicFrameDepth));
    const auto invalid = std::unexpected(HostFailureKind::invalid_data);
    auto& metadata = frame.metadata;
    // The digest is optional, so its presence picks one of two exact key sets. Any further key is
    // refused in both cases, and a metadata value that is not an object fails in has_exactly_keys.
    const bool with_decoded = metadata.is_object() && metadata.contains("decodedSha256");
    const bool keys_ok =
        with_decoded ? has_exactly_keys(metadata, {"schemaVersion", "contract", "resource", "representation",
                                                   "sourceSha256", "decodedSha256"})
                     : has_exactly_keys(metadata, {"schemaVersion", "contract", "resource", "representation",
                                                   "sourceSha256"});
    if (!keys_ok) return invalid;
    const auto& representation = metadata.at("representation");
    // The resource and the form of the digests are settled before the payload is hashed, so a
    // frame about another lap is refused without that work.
    if (!public_integer_in(metadata.at("schemaVersion"), 1, 1) ||
        !public_text_is(metadata.at("contract"), "divuved-public-reference-frame-v1") ||
        !(public_text_is(representation, "gzip") || public_text_is(representation, "json") ||
          public_text_is(representation, "inlineJson")) ||
        !public_reference_resource_matches(metadata.at("resource"), request, scope) ||
        !public_lower_hex(metadata.at("sourceSha256")) ||
        (with_decoded && !public_lower_hex(metadata.at("decodedSha256")))) {
        return invalid;
    }
    auto digest = ZV_TRY(budgeted_payload_sha256(frame.payload, budget));
    // The earlier hex test proved this member is a string, which get_ref relies on. A payload that
    // hashes to something else is changed content, not malformed metadata.
    if (digest != metadata.at("sourceSha256").get_ref<const std::string&>()) {
        return std::unexpected(HostFailureKind::content_changed);
    }
    // A decoded digest only ever stands for a generation's.
    if (metadata.at("resource").at("generation").is_null() && with_decoded) return invalid;
    // The resource is moved out of the metadata here, so the generation test above has to come
    // first. The other members are separate values and can still be read.
    CheckedPublicFrame checked{.resource = std::move(metadata.at("resource")),
                               .representation = representation.get<std::string>(),
                               .source_sha256 = std::move(digest),
                               .decoded_sha256 = std::nullopt,
                               .payload = frame.payload};
    if (with_decoded) checked.decoded_sha256 = metadata.at("decodedSha256").get<std::string>();
    return checked;
}

std::expected<DecodedPublicFrame, HostFailureKind> decode_public_reference_frame(std::string_view body,
                                                                                 const PublicReferenceRequest& request,
                                                                                 const core::OwnerScope& scope,
                                                                                 const telemetry::ReadBudget& budget) {
    auto checked = ZV_TRY(check_public_reference_frame(body, request, scope, budget));
    // The payload's digest was proved first, so a damaged download never
    // costs the decode.
    const auto payload = std::span(reinterpret_cast<const std::uint8_t*>(checked.payload.data()),
                                   checked.payload.size());
    // Only "gzip" is unpacked; "json" and "inlineJson" both pass true here and are decoded the
    // same way.
    auto samples = history::decode_display_samples(payload, checked.representation != "gzip", budget);
    if (!samples) return std::unexpected(telemetry::host_failure_of(samples.error()));

    const auto& generation = checked.resource.at("generation");
    // Without a generation there are no further digests to hold the samples to, and the payload
    // digest checked earlier is the proof that remains.
    if (!generation.is_null()) {
        const auto& compressed = generation.at("compressedSha256");
        const bool compressed_bound = samples->compressed_sha256
                                          ? public_text_is(compressed, *samples->compressed_sha256)
                                          : !compressed.is_string();
        // The decoded digest must agree in three places: the generation, the frame metadata and
        // the samples as decoded here. The last one is computed from the content, so matching
        // metadata alone is not enough.
        if (!compressed_bound || !checked.decoded_sha256 ||
            !public_text_is(generation.at("decodedSha256"), *checked.decoded_sha256) ||
            *checked.decoded_sha256 != samples->decoded_sha256) {
            return std::unexpected(HostFailureKind::content_changed);
        }
    }
    // Decoding can be the longest step, so a result finished after the budget ran out is dropped
    // here.
    if (auto ended = telemetry::check_read_budget(budget); !ended) {
        return std::unexpected(telemetry::host_failure_of(ended.error()));
    }
    return DecodedPublicFrame{.frame = std::move(checked), .samples = std::move(*samples)};
}

std::expected<void, HostFailureKind> validate_public_reference_request(const PublicReferenceRequest& request) {
    const auto& track = request.expected_track_context;
    // A request without an owner is refused before anything is sent, because the answer could not
    // be tied to a caller. The three ids must parse as UUIDs.
    if (request.schema_version != 1 || !request.scope.owner_id || !is_bounded_text(track.track_name, true) ||
        (track.track_config && !is_bounded_text(*track.track_config, false)) ||
        !core::parse_rfc4122_uuid(request.request_id) || !core::parse_rfc4122_uuid(request.anchor_session_id) ||
        !core::parse_rfc4122_uuid(request.reference_lap_id)) {
        return std::unexpected(HostFailureKind::invalid_data);
    }
    return {};
}

bool has_exactly_keys(const core::Json& value, std::initializer_list<std::string_view> keys) {
    // Equal sizes plus the presence of each name mean the key sets are the same, as long as the
    // list has no repeats. A list of "a", "a" would accept an object with the keys "a" and "b".
    if (!value.is_object() || value.size() != keys.size()) return false;
    for (const auto key : keys) {
        if (!value.contains(key)) return false;
    }
    return true;
}

// Checks in stages, and each stage relies on the one before: the key set, the identity against the
// request, the revisions and the public lap, then the generation.
bool public_reference_resource_matches(const core::Json& resource, const PublicReferenceRequest& request,
                                       const core::OwnerScope& scope) {
    if (!has_exactly_keys(resource, {"schemaVersion", "contract", "callerId", "anchorSessionId", "referenceOwnerId",
                                     "referenceSessionId", "referenceLapId", "sim", "trackName", "trackConfig",
                                     "anchorRevision", "sessionRevision", "lapRevision", "publicLap", "hasObject",
                                     "generation", "corners", "cornerAccelerationPolicy"})) {
        return false;
    }
    const auto& caller = resource.at("callerId");
    // The owner is tested for presence before it is compared. A caller that does not parse gives
    // an empty optional, which would otherwise equal an absent owner.
    if (!public_integer_in(resource.at("schemaVersion"), 1, 1) ||
        !public_text_is(resource.at("contract"), "divuved-public-reference-v1") || !scope.owner_id ||
        !caller.is_string() || core::parse_rfc4122_uuid(caller.get_ref<const std::string&>()) != scope.owner_id ||
        !public_text_is(resource.at("anchorSessionId"), request.anchor_session_id) ||
        !public_text_is(resource.at("referenceLapId"), request.reference_lap_id) ||
        !public_uuid_text(resource.at("referenceOwnerId")) || !public_uuid_text(resource.at("referenceSessionId")) ||
        !public_text_is(resource.at("sim"), core::simulator_kind_text(request.sim)) ||
        !public_text_is(resource.at("trackName"), request.expected_track_context.track_name) ||
        !track_config_equals(resource.at("trackConfig"), request.expected_track_context.track_config)) {
        return false;
    }
    // The revisions are tested for canonical form alone, as the request holds nothing to compare
    // them with.
    if (!public_canonical(resource.at("anchorRevision")) || !public_canonical(resource.at("sessionRevision")) ||
        !public_canonical(resource.at("lapRevision")) || !resource.at("hasObject").is_boolean() ||
        !public_lap_matches(resource.at("publicLap"), resource)) {
        return false;
    }
    const auto& generation = resource.at("generation");
    // Corners and their acceleration policy come from a generation, so without one both must be
    // null. hasObject may be either value in that case.
    if (generation.is_null()) {
        return resource.at("corners").is_null() && resource.at("cornerAccelerationPolicy").is_null();
    }
    return generation_holds(generation, resource);
}

// Takes the decoded frame by value, so the large sample text and the resource can be moved into
// the result instead of copied.
std::expected<core::Json, HostFailureKind> public_reference_result(DecodedPublicFrame decoded) {
    auto& samples = decoded.samples;
    // The decoded text is placed in the result as a JSON string, and JSON text has to be valid
    // Unicode, so other bytes are refused before the result is built.
    if (!core::is_valid_utf8(samples.decoded_json)) return std::unexpected(HostFailureKind::invalid_data);
    return core::Json{{"schemaVersion", 1},
                      {"contract", kPublicReadContract},
                      {"resource", std::move(decoded.frame.resource)},
                      {"representation", std::move(decoded.frame.representation)},
                      {"versionEvidence", version_evidence_word(samples.scale)},
                      {"decodedSha256", std::move(samples.decoded_sha256)},
                      {"compressedSha256", core::optional_json(samples.compressed_sha256)},
                      {"sampleCount", samples.samples.size()},
                      {"sourceBytes", samples.input_length},
                      {"rawJson", std::move(samples.decoded_json)}};
}

core::async::Task<std::expected<core::Json, HostFailureKind>> fetch_public_reference(
    std::shared_ptr<SyncService> service, PublicReferenceRequest request, telemetry::ReadBudget budget) {
    // Runs before the race starts, so a malformed request ends without any download.
    ZV_CO_TRY_VOID(validate_public_reference_request(request));
    // Copied now because the request is moved into the lambda on the next line, while the race
    // still needs the scope.
    auto scope = request.scope;
    RaceBranch<PublicAnswer> exchange = [service, request = std::move(request), budget](RaceOver over) {
        // The exchange takes the service, request and budget by value, so the suspended coroutine
        // keeps its own copies and does not lean on the captures of this lambda.
        return public_reference_exchange(service, request, budget, std::move(over));
    };
    co_return co_await race_reference_read(std::move(service), std::move(scope), budget, std::move(exchange));
}

}  // namespace zv::sync
