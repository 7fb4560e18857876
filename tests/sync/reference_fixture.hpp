/*
 * Builds reply bodies for reference downloads in two families, imported laps and public laps, as
 * plain JSON values or as strings of raw bytes. A list page is made of lap rows, and the imported
 * frame header reuses a one-lap page as its resource. The public header wraps the public resource,
 * and bound_header then rewrites its digests to fit real bytes. The finished header goes to
 * json_reference_frame, which serialises it and puts the length in front. Header builders hash the
 * payload they are given, so the very same bytes must be passed on when the frame is put together.
 */
#pragma once

// Replies of the reference endpoints as the backend writes them: pages of
// imported laps, binary frames around a JSON header, imported and public
// frame headers bound to their payloads, and public display samples.

#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "imported_save_fixture.hpp"
#include "sync_test_support.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zv::sync::testing {

// These three ids recur at the top level of the public resource, inside its publicLap and, for lap
// and session, inside its generation. Sharing the constants keeps those copies equal; a test that
// wants a mismatch changes one copy afterwards.
inline constexpr const char* kPublicLap = "1b2c3d4e-5f60-4718-8293-a4b5c6d7e8f9";
inline constexpr const char* kPublicSession = "2c3d4e5f-6071-4829-93a4-b5c6d7e8f901";
inline constexpr const char* kPublicOwner = "3d4e5f60-7182-4930-a4b5-c6d7e8f90112";

// One imported lap of `owner` (the signed-in test user unless given).
inline core::Json imported_reference_lap(const std::string& lap_id, const std::string& created_at,
                                         const std::string& owner = kUserId) {
    // The creation time serves as lapRevision too, so two laps with different times also differ in
    // revision.
    return core::Json{{"lapId", lap_id},
                      {"ownerId", owner},
                      {"name", "Spa - Porsche"},
                      {"track", "Spa"},
                      {"car", "Porsche 911 GT3 R"},
                      {"series", nullptr},
                      {"garage61LapId", "g61"},
                      {"storedLapTime", 138.5},
                      {"lapTimeEvidence", "legacyDeclaredSecondsUnknown"},
                      {"lapLengthMeters", nullptr},
                      {"iracingTrackId", 163},
                      {"sampleCount", 120},
                      {"sizeBytes", 4096},
                      {"createdAt", created_at},
                      {"lapRevision", created_at},
                      {"carMismatch", false}};
}

// A page of `laps` of `owner` for the anchor session at Spa, newest first,
// without a next cursor.
inline core::Json imported_list_page(int laps, const std::string& owner = kUserId) {
    // Starts as an explicit array, so a page of zero laps carries an empty list and not null.
    core::Json page_laps = core::Json::array();
    // Counting down gives the newest-first order: three laps come out as lap-1003, lap-1002,
    // lap-1001, with falling times.
    for (int i = laps; i > 0; --i) {
        char created[64];
        // The index is the number of seconds after 10:00:00, so lap 75 is created at 10:01:15.
        // Minutes stay below 60 up to 3599 laps.
        std::snprintf(created, sizeof created, "2024-05-01T10:%02d:%02d.000000Z", i / 60, i % 60);
        page_laps.push_back(imported_reference_lap("lap-" + std::to_string(1000 + i), created, owner));
    }
    // The caller and the owner of the rows are the same id, because both come from the one
    // argument.
    return core::Json{{"schemaVersion", 1},
                      {"contract", "divuved-imported-reference-list-v1"},
                      {"callerId", owner},
                      {"anchorSessionId", kAnchorSession},
                      {"sim", "iracing"},
                      {"trackName", "Spa"},
                      {"trackConfig", nullptr},
                      {"anchorRevision", "2024-05-01T09:00:00.000000Z"},
                      {"laps", page_laps},
                      {"nextCursor", nullptr}};
}

// The frame around `header` and `payload`.
inline std::string reference_frame(const std::string& header, const std::string& payload) {
    // Counts the header only. The payload has no length of its own and runs to the end of the
    // frame.
    const auto length = static_cast<std::uint32_t>(header.size());
    // Writes the length as four bytes, highest first: a 300-byte header starts with 00 00 01 2C.
    // The braces pick the list constructor, which keeps zero bytes that a C string would end at.
    std::string frame{static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xFF),
                      static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
    return frame + header + payload;
}

inline std::string json_reference_frame(const core::Json& header, const std::string& payload) {
    // The header is written as given, so its sourceSha256 must already belong to this payload.
    return reference_frame(core::write_json(header), payload);
}

// The header of lap "lap-1001" whose samples are `payload`, stored as JSON.
inline core::Json imported_frame_header(const std::string& payload) {
    // The resource repeats the page's header around one lap.
    auto resource = imported_list_page(1);
    resource["contract"] = "divuved-imported-reference-v1";
    // The row is copied out before the list is erased below; the other way round there would be no
    // lap left to copy.
    resource["lap"] = resource["laps"][0];
    resource.erase("laps");
    resource.erase("nextCursor");
    resource["representation"] = "json";
    return core::Json{{"schemaVersion", 1},
                      {"contract", "divuved-imported-reference-frame-v1"},
                      {"resource", resource},
                      {"sourceSha256", core::sha256_hex(payload)}};
}

inline core::Json public_corner(const std::string& row_id, const char* type, core::Json zone) {
    // The zone is a JSON value, so a caller can pass a number or null for brakingZoneIndex.
    return core::Json{{"rowId", row_id},          {"cornerIndex", 3},       {"cornerType", type},
                      {"startFraction", 0.1},     {"endFraction", 0.2},     {"entrySpeedKmh", 180.0},
                      {"apexSpeedKmh", 95.5},     {"exitSpeedKmh", 150},    {"maxLateralG", 2.1},
                      {"steeringCorrections", 2}, {"brakingZoneIndex", std::move(zone)}};
}

// A resource at Spa GP with a completed generation and one corner braking in
// zone 1.
inline core::Json public_resource() {
    const core::Json zones = core::Json::array(
        {core::Json{{"zoneNumber", 1}, {"startDistPct", 0.05}, {"endDistPct", 0.09}},
         core::Json{{"zoneNumber", 2}, {"startDistPct", 0.4}, {"endDistPct", 0.45}}});
    // Revisions, ids and track fields are repeated at several depths and agree with each other. Of
    // the generation's digests, bound_header replaces decodedSha256 and compressedSha256; the
    // other two keep their fixed text.
    return core::Json{
        {"schemaVersion", 1},
        {"contract", "divuved-public-reference-v1"},
        {"callerId", kUserId},
        {"anchorSessionId", kAnchorSession},
        {"referenceOwnerId", kPublicOwner},
        {"referenceSessionId", kPublicSession},
        {"referenceLapId", kPublicLap},
        {"sim", "iracing"},
        {"trackName", "Spa"},
        {"trackConfig", "GP"},
        {"anchorRevision", "2024-05-01T09:00:00.000000Z"},
        {"sessionRevision", "2024-04-01T09:00:00.000000Z"},
        {"lapRevision", "2024-04-01T09:00:00.500000Z"},
        {"publicLap",
         {{"lapId", kPublicLap}, {"sessionId", kPublicSession}, {"userId", kPublicOwner}, {"lapNumber", 4},
          {"derivedLapTimeMs", 138'456}, {"officialLapTimeMs", 138'400}, {"officialLapTimeSource", "sim"},
          {"brakingZones", zones}, {"summary", core::Json::object()}, {"trackName", "Spa"}, {"carName", "Porsche"},
          {"username", "someone"}, {"sim", "iracing"}, {"trackId", 163}, {"trackConfig", "GP"},
          {"hasTelemetry", true}}},
        {"hasObject", true},
        {"generation",
         {{"schemaVersion", 1}, {"contract", "divuved-corner-snapshot-v1"}, {"codec", "serde-json-compact-v1"},
          {"generationId", "5f607182-93a4-4b52-86d7-e8f901122334"}, {"sessionId", kPublicSession},
          {"lapId", kPublicLap}, {"analysisVersion", 3}, {"compressedSha256", std::string(64, 'a')},
          {"decodedSha256", std::string(64, 'b')}, {"sourceMetadataSha256", std::string(64, 'c')},
          {"cornerSnapshotSha256", std::string(64, 'd')}, {"state", "completed"}}},
        {"corners", core::Json::array({public_corner("60718293-a4b5-4c63-97e8-f90112233445", "corner", 1)})},
        {"cornerAccelerationPolicy", "explicit-g-v1"}};
}

inline core::Json public_frame_header(const std::string& payload) {
    // Only sourceSha256 follows the payload. The decodedSha256 equals the one in the resource's
    // generation, so both have to change together, as bound_header does.
    return core::Json{{"schemaVersion", 1},
                      {"contract", "divuved-public-reference-frame-v1"},
                      {"resource", public_resource()},
                      {"representation", "json"},
                      {"sourceSha256", core::sha256_hex(payload)},
                      {"decodedSha256", std::string(64, 'b')}};
}

// Two display samples of version 2.
inline const std::string kDisplayText =
    R"([{"v":2,"ts":0,"s":41.5,"d":0,"b":0,"th":800,"g":3},{"v":2,"ts":40,"s":42.0,"d":12,"b":0,"th":900,"g":3}])";

inline std::string gzip_text(std::string_view text) {
    // The packed bytes may contain zeros; copying by range keeps them in the string.
    const auto packed = *core::gzip_compress(text);
    return std::string(packed.begin(), packed.end());
}

// A header over `payload` whose generation is bound to `text` (and to the gzip
// digest when the payload is gzip).
inline core::Json bound_header(const std::string& payload, const std::string& text, bool gzip) {
    auto header = public_frame_header(payload);
    header["representation"] = gzip ? "gzip" : "json";
    // The digest of the decoded text goes into the outer header and into the generation, so the
    // two places agree. For a gzip header, `payload` should be gzip_text of this same `text`.
    header["decodedSha256"] = core::sha256_hex(text);
    header["resource"]["generation"]["decodedSha256"] = core::sha256_hex(text);
    // Taken over the payload in either representation, so it equals the header's sourceSha256.
    header["resource"]["generation"]["compressedSha256"] = core::sha256_hex(payload);
    return header;
}

}  // namespace zv::sync::testing
