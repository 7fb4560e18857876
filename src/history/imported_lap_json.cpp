/*
 * Builds the JSON values for one imported lap's metadata and for an optional canonical digest.
 * Values that are absent are written as null instead of being dropped, so a reader finds the same
 * keys for each lap.
 */
#include "history/imported_lap_json.hpp"

#include <cmath>

namespace zv::history {

namespace {

using core::Json;

// JSON has no spelling for NaN or infinity, so a stored number such as NaN goes out as null, the
// same as an absent one, while 83.5 passes unchanged. Presence is tested first because
// dereferencing an empty optional is undefined.
Json finite_or_null(const std::optional<double>& value) {
    return value && std::isfinite(*value) ? Json(*value) : Json(nullptr);
}

}  // namespace

Json imported_lap_metadata_json(const ImportedLapMetadata& lap) {
    Json json = Json::object();
    json["lapId"] = lap.lap_id;
    json["ownerId"] = lap.owner_id;
    json["name"] = lap.name;
    json["track"] = lap.track;
    json["car"] = lap.car;
    json["series"] = core::optional_json(lap.series);
    json["garage61LapId"] = core::optional_json(lap.garage61_lap_id);
    json["storedLapTime"] = finite_or_null(lap.stored_lap_time);
    json["lapTimeEvidence"] = lap.lap_time_evidence;
    json["lapLengthMeters"] = finite_or_null(lap.lap_length_meters);
    json["iracingTrackId"] = core::optional_json(lap.iracing_track_id);
    json["sampleCount"] = lap.sample_count;
    json["sizeBytes"] = lap.size_bytes;
    json["createdAt"] = lap.created_at;
    json["lapRevision"] = lap.lap_revision;
    json["carMismatch"] = core::optional_json(lap.car_mismatch);
    return json;
}

void write_canonical_digest_field(Json& parent, const std::optional<CanonicalDigest>& digest) {
    if (!digest) {
        parent["canonicalDigest"] = nullptr;
        return;
    }
    Json json = Json::object();
    json["sha256"] = digest->sha256;
    json["algorithm"] = digest->algorithm;
    json["policy"] = digest->policy;
    parent["canonicalDigest"] = std::move(json);
}

}  // namespace zv::history
