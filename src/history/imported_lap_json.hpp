#pragma once

// Two JSON shapes the lap and reference replies hand to the front end: the
// metadata of one imported lap, and the optional canonical digest of an
// analysis index entry. Both keep the key order written here.

#include "core/json.hpp"
#include "telemetry/analysis_catalogue.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zv::history {

struct ImportedLapMetadata {
    std::string lap_id;
    std::string owner_id;
    std::string name;
    std::string track;
    std::string car;
    std::optional<std::string> series;
    std::optional<std::string> garage61_lap_id;  // the lap's id at the telemetry-sharing site
    std::optional<double> stored_lap_time;
    std::string lap_time_evidence;
    std::optional<double> lap_length_meters;
    std::optional<std::uint32_t> iracing_track_id;
    std::uint32_t sample_count = 0;
    std::uint32_t size_bytes = 0;
    std::string created_at;
    std::string lap_revision;
    std::optional<bool> car_mismatch;
};

// The sixteen keys from "lapId" to "carMismatch"; an absent value, or a lap
// time or length that is not finite, is null.
core::Json imported_lap_metadata_json(const ImportedLapMetadata& lap);

using CanonicalDigest = telemetry::CanonicalDigest;

// Adds "canonicalDigest" to `parent`: {"sha256", "algorithm", "policy"}, or
// null when absent; the key is never left out.
void write_canonical_digest_field(core::Json& parent, const std::optional<CanonicalDigest>& digest);

}  // namespace zv::history
