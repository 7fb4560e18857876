// The corner snapshot payload of a stored lap: its exact texts, the checks on
// what is read, the corner bounds and the blob digests.

#include "storage/uploads/corner_snapshot_payload.hpp"

#include "core/hash.hpp"
#include "processing_fixtures.hpp"
#include "storage/recordings/sample_blob.hpp"
#include "storage/sessions/session_corners.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {


// Runs build_corner_snapshot against a seeded database and checks the two JSON texts and the
// digests it returns. The fixture inserts one session and one lap. Each database test then changes
// rows with plain SQL and builds again, so a change stays in force for the later builds of that
// test unless it is undone. Refusals are told apart by their OtherErrorKind. Number formatting and
// blob digests are tested by calling serialize_source_metadata and telemetry_blob_digests
// directly.
bool is_kind(const DatabaseError& e, OtherErrorKind kind) {
    return e.other_error() != nullptr && e.other_error()->kind == kind;
}

// A result that succeeded counts as not failing: the && stops before error() is read, which is
// only valid on a failed result.
template <class T>
bool fails_with(const Result<T>& result, OtherErrorKind kind) {
    return !result && is_kind(result.error(), kind);
}

class CornerSnapshotPayload : public ::testing::Test {
protected:
    // Without cached digests the build has to work them out from the stored blob, which is what
    // the tests here rely on.
    Result<CornerSnapshotBuild> build(const std::optional<TelemetryBlobDigests>& cached = std::nullopt) {
        return build_corner_snapshot(db.db(), lap, cached);
    }
    // The text is spliced into the statement as SQL, so a case can use expressions such as
    // zeroblob(8388609), and string values must bring their own quotes.
    void set_lap(const std::string& assignments) {
        db.exec("UPDATE laps SET " + assignments + " WHERE id = '" + lap + "'");
    }
    // Tries one bad assignment and undoes it, so that every case starts from the same lap.
    // ROLLBACK TO restores the rows but leaves the savepoint open, hence the RELEASE. The check is
    // an EXPECT, not an ASSERT, so that a mismatch still reaches the rollback.
    void expect_refused(const std::string& assignments, OtherErrorKind kind) {
        db.exec("SAVEPOINT probe");
        set_lap(assignments);
        auto result = build();
        EXPECT_TRUE(fails_with(result, kind)) << assignments << ": " << (result ? "built" : result.error().text());
        db.exec("ROLLBACK TO probe; RELEASE probe");
    }

    // Members are initialised in the order they are declared: the session needs the database and
    // the lap needs the session, so this order must stay.
    testing::SeededDatabase db;
    std::string session = testing::insert_session(db);
    std::string lap = testing::insert_lap(db, session, {4, 91'234, {}, 7});
};

TEST_F(CornerSnapshotPayload, ExactTextsOfALap) {
    set_lap("fuel_used = 12.0, track_coverage_pct = 0.1, is_out_lap = 1, official_lap_time_ms = 91200, "
            "chronology_json = '{\"chronologyVersion\":1}', summary = '{\"a\":\"\\/\"}', "
            "tire_data = 'tab\tline\nbell' || char(7) || char(127) || 'é'");
    telemetry::LapCorner corner;
    // The corner has index 2 and the default straight has index 0, so the order of insertion
    // differs from the order expected in the payload. 0.5 and 0.75 are exact in a float, so no
    // rounding digits show up in the text.
    corner.corner_index = 2;
    corner.start_dist_pct = 0.5F;
    corner.end_dist_pct = 0.75F;
    const auto rows = build_lap_corner_rows(std::vector{corner}, std::vector<telemetry::LapStraight>(1));
    ASSERT_TRUE(insert_lap_corner_rows(db.db(), session, lap, rows, "t"));

    auto b = build();
    ASSERT_TRUE(b) << b.error().text();
    // Compressing the same text again must give the bytes of the seeded blob, or the compressed
    // digest below could not match.
    const std::vector<std::uint8_t> blob = *gzip_bytes("[]");
    EXPECT_EQ(b->compressed_sha256, core::sha256_hex(blob));
    EXPECT_EQ(b->decoded_sha256, core::sha256_hex(std::string_view("[]")));
    EXPECT_EQ(b->session_id, session);
    EXPECT_EQ(b->analysis_version, 7U);
    EXPECT_FALSE(b->deleted);
    // Pins the order of the keys as well as the values. Flags go out as 0 or 1, and columns
    // without a value as null. The part with \x7f\xc3\xa9 is an ordinary literal because a raw
    // string would not turn those escapes into bytes.
    EXPECT_EQ(b->source_metadata_json,
              R"({"schemaVersion":1,"protocolRevision":"divuved-corner-snapshot-v1","producer":"divuved",)"
              R"("sessionId":")" + session + R"(","lapId":")" + lap +
                  R"(","sim":"iracing","analysisVersion":7,"lapNumber":4,)"
                  R"("derivedLapTimeMs":91234,"officialLapTimeMs":91200,"isValid":1,"isOutLap":1,"isInLap":0,)"
                  R"("fuelUsed":12.0,"trackCoveragePct":0.1,"simClean":null,)"
                  R"("chronologyJson":"{\"chronologyVersion\":1}","summaryJson":"{\"a\":\"\\/\"}",)"
                  R"("brakingZonesJson":"[]","sectorTimesJson":null,"tireDataJson":"tab\tline\nbell\u0007)"
                  "\x7f\xc3\xa9"
                  R"(","compressedSha256":")" + b->compressed_sha256 + R"(","decodedSha256":")" +
                  b->decoded_sha256 + R"("})");
    // Ordered by corner index: the straight (index 0) first.
    EXPECT_EQ(b->corner_snapshot_json,
              R"([{"rowId":")" + rows[1].id + R"(","sessionId":")" + session + R"(","lapId":")" + lap +
                  R"(","cornerIndex":0,"cornerType":"straight","startDist":0.0,"endDist":0.0,"entrySpeed":0.0,)"
                  R"("apexSpeed":null,"exitSpeed":null,"maxLateralG":null,"steeringCorrections":null,)"
                  R"("brakingZoneIndex":null,"metadataJson":")" + "{\\\"avg_speed\\\":0.0,\\\"duration_secs\\\":0.0}" +
                  R"("},{"rowId":")" + rows[0].id + R"(","sessionId":")" + session + R"(","lapId":")" + lap +
                  R"(","cornerIndex":2,"cornerType":"corner","startDist":0.5,"endDist":0.75,"entrySpeed":0.0,)"
                  R"("apexSpeed":0.0,"exitSpeed":0.0,"maxLateralG":0.0,"steeringCorrections":0,)"
                  R"("brakingZoneIndex":null,"metadataJson":)" +
                  [&] {
                      // Quotes the corner's metadata as one JSON string, so this checks that the
                      // stored text is carried over whole. The straight's metadata is spelled out
                      // above.
                      std::string quoted;
                      core::append_json_string(quoted, rows[0].metadata_json);
                      return quoted;
                  }() +
                  "}]");
    EXPECT_EQ(*build(), *b) << "the same stored data gives the same bytes";
}

TEST_F(CornerSnapshotPayload, CoverageAnOlderBuildStoredAsAPercentageGoesOutAsTheFraction) {
    // 97.5 is divided by 100 and goes out as 0.975, whereas the 0.1 of the test before is left as
    // it is.
    set_lap("track_coverage_pct = 97.5");
    auto b = build();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_NE(b->source_metadata_json.find(R"("trackCoveragePct":0.975,)"), std::string::npos) << b->source_metadata_json;
}

TEST_F(CornerSnapshotPayload, NumberForms) {
    SourceMetadata lap_values;
    // Whole numbers keep a ".0", exponents carry neither a plus sign nor padding zeros (0.000001
    // gives 1e-6), and negative zero keeps its sign.
    const std::pair<double, std::string> cases[] = {
        {12.0, "12.0"}, {0.1, "0.1"}, {1e16, "1e16"}, {0.000001, "1e-6"}, {-0.0, "-0.0"}, {1.25e-7, "1.25e-7"}};
    for (const auto& [value, text] : cases) {
        lap_values.fuel_used = value;
        auto out = serialize_source_metadata(lap_values, {});
        ASSERT_TRUE(out);
        // The key in front and the comma behind make this a match of the whole number; without the
        // comma, 0.1 would also be found in 0.12.
        EXPECT_NE(out->find("\"fuelUsed\":" + text + ","), std::string::npos) << text;
    }
}

TEST_F(CornerSnapshotPayload, LapValuesThatAreRefused) {
    // hex() writes "00" for each zero byte and replace() turns each pair into one x, so
    // zeroblob(262145) becomes 262,145 characters, one more than is accepted. SQLite reads 1e999
    // as infinity, which JSON cannot express. A negative analysis version does not fit the
    // unsigned field and so fails as out_of_range, while 0 fits and is refused as a value.
    const std::pair<std::string, OtherErrorKind> cases[] = {
        {"analysis_version = 0", OtherErrorKind::invalid_data},
        {"analysis_version = NULL", OtherErrorKind::invalid_data},
        {"analysis_version = -1", OtherErrorKind::out_of_range},
        {"is_valid = 2", OtherErrorKind::invalid_data},
        {"sim_clean = -1", OtherErrorKind::invalid_data},
        {"fuel_used = 1e999", OtherErrorKind::invalid_data},
        {"sector_times = replace(hex(zeroblob(262145)), '00', 'x')", OtherErrorKind::invalid_data},
        {"telemetry_blob = NULL", OtherErrorKind::invalid_data},
        {"telemetry_blob = x''", OtherErrorKind::invalid_data},
        {"telemetry_blob = x'1f8b0800'", OtherErrorKind::invalid_data},
        {"telemetry_blob = zeroblob(8388609)", OtherErrorKind::invalid_data},
        {"summary = x'ff'", OtherErrorKind::wrong_column_type},
    };
    for (const auto& [assignments, kind] : cases) expect_refused(assignments, kind);

    // Exactly 262,144 characters still pass. Unlike the cases above, this and the changes that
    // follow are not rolled back.
    set_lap("sector_times = replace(hex(zeroblob(262144)), '00', 'x')");
    auto accepted = build();
    ASSERT_TRUE(accepted);
    EXPECT_NE(accepted->source_metadata_json.find("\"sectorTimesJson\":\"xxx"), std::string::npos);

    // The sim name is checked on every build and is case-sensitive: the same word in lower case is
    // what the seeded session holds.
    db.exec("UPDATE sessions SET sim = 'iRacing'");
    EXPECT_TRUE(fails_with(build(), OtherErrorKind::invalid_data));
    db.exec("UPDATE sessions SET sim = 'iracingiracingira'");
    EXPECT_TRUE(fails_with(build(), OtherErrorKind::invalid_data));
    db.exec("UPDATE sessions SET sim = 'lmu'");
    EXPECT_TRUE(build());

    // Text that is not UTF-8 is the read layer's failure, not a refusal.
    set_lap("summary = CAST(x'ff' AS TEXT)");
    // The cast makes the value text by type, so it passes the column type check that the blob
    // x'ff' failed above, and the error comes from its bytes.
    auto not_utf8 = build();
    ASSERT_FALSE(not_utf8);
    EXPECT_FALSE(is_kind(not_utf8.error(), OtherErrorKind::invalid_data));
    EXPECT_FALSE(is_kind(not_utf8.error(), OtherErrorKind::wrong_column_type));

    EXPECT_TRUE(fails_with(build_corner_snapshot(db.db(), "8f14e45f-ceea-467f-a0e6-0a0a0a0a0a0a"), OtherErrorKind::no_row));
    // None of these ids is stored either, yet the answer is invalid_data and not no_row: the form
    // of the id is judged before a missing lap is reported. Upper case, braces, missing hyphens
    // and the all-zero id are each refused.
    for (const char* id : {"8F14E45F-CEEA-467F-A0E6-0A0A0A0A0A0A", "{8f14e45f-ceea-467f-a0e6-0a0a0a0a0a0a}",
                           "8f14e45fceea467fa0e60a0a0a0a0a0a", "00000000-0000-0000-0000-000000000000"}) {
        EXPECT_TRUE(fails_with(build_corner_snapshot(db.db(), id), OtherErrorKind::invalid_data)) << id;
    }
}

TEST_F(CornerSnapshotPayload, CornerBoundsAndDeletion) {
    // Inserts corners 1 to count in one statement. The id comes from the index alone: 10 gives
    // 0000000a-0000-4000-8000-00000000000a. A second call therefore repeats the ids of the first,
    // so the table is emptied in between. The metadata argument is an SQL expression.
    const auto insert_corners = [&](int count, const std::string& metadata) {
        db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
                      ") INSERT INTO session_corners (id, session_id, lap_id, corner_index, corner_type, start_dist, "
                      "end_dist, metadata_json, created_at) SELECT lower(printf('%08x-0000-4000-8000-%012x', i, i)), '" +
                      session + "', '" + lap + "', i, 'corner', 0.0, 1.0, " + metadata + ", 't' FROM n");
    };
    // The row bound: 10,001 rows are refused as soon as the last one is read.
    // (Ten thousand rows never fit the 2 MiB text either: a row takes about
    // 340 bytes, so the text bound is reached near 6,000 rows.)
    insert_corners(5'000, "NULL");
    auto many = build();
    ASSERT_TRUE(many) << many.error().text();
    // 5,000 rows of about 340 bytes make some 1.7 million bytes, below the 2,097,152 of 2 MiB.
    EXPECT_LE(many->corner_snapshot_json.size(), kMaxPayloadTextBytes);
    db.exec("UPDATE session_corners SET corner_index = -corner_index");
    EXPECT_TRUE(build()) << "negative indexes are fine";
    db.exec("DELETE FROM session_corners");
    insert_corners(10'001, "NULL");
    EXPECT_TRUE(fails_with(build(), OtherErrorKind::invalid_data)) << "10,001 corners";

    db.exec("DELETE FROM session_corners");
    // Nine texts of 262,144 characters come to 2,359,296, over the bound in sum. Seven come to
    // 1,835,008 and leave room for the other fields; eight would use up the 2 MiB with metadata
    // alone.
    insert_corners(9, "replace(hex(zeroblob(262144)), '00', 'm')");
    EXPECT_TRUE(fails_with(build(), OtherErrorKind::invalid_data)) << "metadata over 2 MiB in all";
    db.exec("DELETE FROM session_corners WHERE corner_index > 7");
    auto seven = build();
    ASSERT_TRUE(seven);
    EXPECT_FALSE(seven->deleted);

    // One corner marked 2 among seven is enough to flag the whole payload as deleted.
    db.exec("UPDATE session_corners SET is_synced = 2 WHERE corner_index = 3");
    EXPECT_TRUE(build()->deleted);
    // The same row is still marked 2, so a deleted corner does not escape the id check.
    db.exec("UPDATE session_corners SET id = 'ABCDEF03-0000-4000-8000-000000000003' WHERE corner_index = 3");
    EXPECT_TRUE(fails_with(build(), OtherErrorKind::invalid_data)) << "an id not in canonical form";

    db.exec("DELETE FROM session_corners");
    // A lap without corners is valid and gives an empty array.
    EXPECT_EQ(build()->corner_snapshot_json, "[]");
    // The mark on the session counts by itself: there are no corner rows left that could set the
    // flag.
    db.exec("UPDATE sessions SET is_synced = 2");
    EXPECT_TRUE(build()->deleted);
}

TEST_F(CornerSnapshotPayload, BlobDigests) {
    const std::vector<std::uint8_t> blob = *gzip_bytes("[]");
    const TelemetryBlobDigests real{core::sha256_hex(blob), core::sha256_hex(std::string_view("[]"))};
    // Cached digests are taken as they are when the compressed one matches ...
    const TelemetryBlobDigests trusted{real.compressed_sha256, std::string(64, 'a')};
    // 64 times 'a' is not the digest of the decoded text, so getting it back shows that the
    // decoded digest is not recomputed when the compressed one matches.
    EXPECT_EQ(*telemetry_blob_digests(blob, trusted), trusted);
    // ... and ignored when it does not.
    const TelemetryBlobDigests stale{std::string(64, 'b'), std::string(64, 'c')};
    EXPECT_EQ(*telemetry_blob_digests(blob, stale), real);
    // With the bytes they were taken of, they hold for exactly those bytes.
    EXPECT_EQ(*telemetry_blob_digests(blob, stale, blob), stale);
    // Same length with one bit changed in the last byte, then the same bytes cut short by one:
    // both must lead to fresh digests, so neither equal size nor an equal beginning is enough.
    std::vector<std::uint8_t> other = blob;
    other.back() ^= 0x01;
    EXPECT_EQ(*telemetry_blob_digests(blob, stale, other), real);
    EXPECT_EQ(*telemetry_blob_digests(blob, stale, std::span(blob).first(blob.size() - 1)), real);

    // The cap applies to the decoded size and includes its last byte. A run of one letter
    // compresses to very little, so the compressed size plays no part here.
    const std::string at_cap(kMaxDecodedBlobBytes, 'a');
    EXPECT_TRUE(telemetry_blob_digests(*gzip_bytes(at_cap), std::nullopt));
    EXPECT_FALSE(telemetry_blob_digests(*gzip_bytes(at_cap + "a"), std::nullopt));
    // 0xC3 opens a two-byte sequence whose second byte is absent.
    EXPECT_FALSE(telemetry_blob_digests(*gzip_bytes("\xc3"), std::nullopt)) << "decodes to broken UTF-8";
}

}  // namespace
}  // namespace zv::storage
