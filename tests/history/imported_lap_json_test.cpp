/*
 * Checks the JSON written for an imported lap by comparing whole serialized strings, so key order,
 * number format and null handling are all fixed by the expected text. A fully filled lap serves as
 * the base, and tests either overwrite fields in a copy or start from a default one. The canonical
 * digest is written by a separate call into an object that already exists.
 */
#include "history/imported_lap_json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zv::history {
namespace {

// Fills each optional field too, so no null appears unless a test puts it there. The quotes in the
// name exercise escaping.
ImportedLapMetadata full_lap() {
    ImportedLapMetadata lap;
    lap.lap_id = "lap-1";
    lap.owner_id = "owner-1";
    lap.name = "Fast \"one\"";
    lap.track = "Spa";
    lap.car = "GT3";
    lap.series = "Sprint";
    lap.garage61_lap_id = "g61-9";
    lap.stored_lap_time = 137.25;
    lap.lap_time_evidence = "official";
    lap.lap_length_meters = 7004.0;
    // The largest unsigned 32-bit value, which must be written as a positive integer.
    lap.iracing_track_id = 4294967295u;
    lap.sample_count = 8200;
    lap.size_bytes = 65536;
    lap.created_at = "2026-01-02T03:04:05Z";
    lap.lap_revision = "r3";
    lap.car_mismatch = false;
    return lap;
}

// A whole-number double keeps its fraction part, 7004.0, while integer counts are written without
// one.
TEST(ImportedLapJson, MetadataKeepsItsKeyOrder) {
    EXPECT_EQ(core::write_json(imported_lap_metadata_json(full_lap())),
              R"({"lapId":"lap-1","ownerId":"owner-1","name":"Fast \"one\"","track":"Spa","car":"GT3",)"
              R"("series":"Sprint","garage61LapId":"g61-9","storedLapTime":137.25,"lapTimeEvidence":"official",)"
              R"("lapLengthMeters":7004.0,"iracingTrackId":4294967295,"sampleCount":8200,"sizeBytes":65536,)"
              R"("createdAt":"2026-01-02T03:04:05Z","lapRevision":"r3","carMismatch":false})");
}

TEST(ImportedLapJson, AbsentAndNonFiniteValuesAreNull) {
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
        // JSON has no NaN or infinity, so both doubles must become null.
        auto lap = full_lap();
        lap.stored_lap_time = bad;
        lap.lap_length_meters = bad;
        const auto json = imported_lap_metadata_json(lap);
        EXPECT_TRUE(json["storedLapTime"].is_null());
        EXPECT_TRUE(json["lapLengthMeters"].is_null());
    }
    // In a default lap, text fields are written as empty strings and counts as 0; the unset
    // optional fields become null, and their keys stay.
    ImportedLapMetadata bare;
    EXPECT_EQ(core::write_json(imported_lap_metadata_json(bare)),
              R"({"lapId":"","ownerId":"","name":"","track":"","car":"","series":null,"garage61LapId":null,)"
              R"("storedLapTime":null,"lapTimeEvidence":"","lapLengthMeters":null,"iracingTrackId":null,)"
              R"("sampleCount":0,"sizeBytes":0,"createdAt":"","lapRevision":"","carMismatch":null})");
}

TEST(ImportedLapJson, CanonicalDigestFieldIsNeverLeftOut) {
    core::Json entry = core::Json::object();
    entry["lapId"] = "lap-1";
    // An absent digest still writes its key, with null.
    write_canonical_digest_field(entry, std::nullopt);
    EXPECT_EQ(core::write_json(entry), R"({"lapId":"lap-1","canonicalDigest":null})");

    core::Json with = core::Json::object();
    // The initializer order is sha256, algorithm, policy, the same order as the keys written.
    write_canonical_digest_field(with, CanonicalDigest{"ab12", "sha256", "canonical-v1"});
    EXPECT_EQ(core::write_json(with),
              R"({"canonicalDigest":{"sha256":"ab12","algorithm":"sha256","policy":"canonical-v1"}})");
}

}  // namespace
}  // namespace zv::history
