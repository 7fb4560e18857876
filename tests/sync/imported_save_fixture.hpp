/*
 * Supplies one upload together with save and absence replies that agree with it, so the parsers
 * have something to accept before a test changes a field. Ids, lap time, sizes and digests appear
 * on both sides, partly through shared constants and partly as repeated literals, so a value
 * edited on one side needs the same edit on the other. The functions return new objects, which
 * callers can alter without affecting each other.
 */
#pragma once

// An imported lap save and the replies the backend gives about it, as the
// imported-save suites build them.

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "sync_test_support.hpp"
#include "telemetry/imported_save_upload.hpp"

#include <cstdint>
#include <string>

namespace zv::sync::testing {

// The base name is the source of the metadata below: 2.18.456 means 2 minutes and 18.456 seconds,
// or 2 * 60 + 18.456 = 138.456 seconds.
inline constexpr const char* kImportedFileName =
    "exports/Garage 61 - Jane Doe - Porsche 911 GT3 R - Spa - Combined - 2.18.456 - g61-lap-77.csv";
inline constexpr const char* kImportWorkspace = "0b7f4f0e-5c1a-4b8e-9d3a-2f6e8c1d4a90";
inline constexpr const char* kImportOperation = "5d2c8e1a-7b3f-4c6d-9e0a-1b2c3d4e5f60";
// Differs from kImportOperation in the last digit alone, so a comparison has to read the whole id
// to tell them apart.
inline constexpr const char* kOtherOperation = "5d2c8e1a-7b3f-4c6d-9e0a-1b2c3d4e5f61";
inline constexpr const char* kAnchorSession = "3a1e5c7d-2b4f-4a6e-8c0d-1f2e3d4c5b6a";
// Serves as the payload's length and as both sizeBytes and compressedBytes in the receipt, which
// have to agree.
inline constexpr std::uint64_t kPayloadBytes = 64;

inline telemetry::ImportedSaveUpload imported_upload(std::string environment = "production:test") {
    telemetry::ImportedSaveUpload upload;
    upload.owner_id = *core::parse_uuid(kUserId);
    upload.environment = std::move(environment);
    upload.workspace_id = *core::parse_uuid(kImportWorkspace);
    upload.file_name = kImportedFileName;
    upload.expected_track_name = "Spa";
    upload.expected_track_config = "Combined";
    upload.expected_car = "Porsche 911 GT3 R";
    upload.operation_id = *core::parse_uuid(kImportOperation);
    upload.anchor_session_id = *core::parse_uuid(kAnchorSession);
    upload.decoded_size = 4'096;
    upload.payload = std::string(kPayloadBytes, 'z');
    // Filler with the length of a SHA-256 in hex, not a hash of the payload. The receipt repeats
    // both strings, so the tests cover their agreement and not the hashing.
    upload.decoded_sha256 = std::string(64, 'd');
    upload.compressed_sha256 = std::string(64, 'c');
    upload.sample_count = 120;
    upload.state = telemetry::ImportedSaveState::dispatched;
    return upload;
}

// Has to match what parse_garage61_filename gives for kImportedFileName; a reply with another car
// or with a series is refused.
inline core::Json save_reply_metadata() {
    return core::Json{{"name", "Spa - Combined - Porsche 911 GT3 R"},
                      {"track", "Spa - Combined"},
                      {"car", "Porsche 911 GT3 R"},
                      {"garage61LapId", "g61-lap-77"},
                      {"lapTimeSeconds", 138.456},
                      {"series", nullptr}};
}

// A completed save reply that passes every check against imported_upload().
inline core::Json completed_save_reply() {
    const std::string lap_id = std::string("lap-") + kImportOperation;
    // Keep the key order when editing: a round-trip test compares the written text, where order
    // counts.
    return core::Json{{"schemaVersion", 1},
                      {"contract", "divuved-imported-lap-save-reply-v1"},
                      {"state", "completed"},
                      {"ownerId", kUserId},
                      {"operationId", kImportOperation},
                      {"lapId", lap_id},
                      {"requestSha256", std::string(64, 'f')},
                      {"deadline", "2024-05-01T10:00:00.000000Z"},
                      {"uploadAuthorizationExpiresAt", nullptr},
                      {"metadata", save_reply_metadata()},
                      {"receipt",
                       {{"lapId", lap_id},
                        {"ownerId", kUserId},
                        {"name", "Spa - Combined - Porsche 911 GT3 R"},
                        {"track", "Spa - Combined"},
                        {"car", "Porsche 911 GT3 R"},
                        {"garage61LapId", "g61-lap-77"},
                        {"storedLapTime", 138.456},
                        {"sampleCount", 120},
                        {"sizeBytes", kPayloadBytes},
                        {"createdAt", "2024-05-01T10:00:01.000000Z"},
                        {"lapRevision", "2024-05-01T10:00:02.250000Z"},
                        {"decodedSha256", std::string(64, 'd')},
                        {"compressedSha256", std::string(64, 'c')},
                        {"decodedBytes", 4'096},
                        {"compressedBytes", kPayloadBytes},
                        {"lapTimeEvidence", "filenameMillisecondsConvertedToSeconds"}}}};
}

// The state decides the two times: unrecorded has neither, fenced has fencedAt alone, and absent
// has both, with the verification one second after the fence.
inline core::Json absence_reply(const std::string& state) {
    const bool fenced = state != "unrecorded";
    return core::Json{{"schemaVersion", 1},
                      {"contract", "divuved-imported-lap-save-absence-v1"},
                      {"state", state},
                      {"ownerId", kUserId},
                      {"operationId", kImportOperation},
                      {"lapId", std::string("lap-") + kImportOperation},
                      {"fencedAt", fenced ? core::Json("2024-05-01T10:00:00.000000Z") : core::Json(nullptr)},
                      {"absenceVerifiedAt",
                       state == "absent" ? core::Json("2024-05-01T10:00:01.000000Z") : core::Json(nullptr)}};
}

}  // namespace zv::sync::testing
