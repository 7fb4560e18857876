#pragma once

// The documents of a lap's corner generation upload: the identity of one
// generation, every request body the upload writes (members in ascending
// byte order of their names, compact) and the strict checks of every reply
// it reads. A reply that breaks any rule is one error, the API error
// "corner_generation_invalid_reply"; nothing here touches the database.

#include "core/json.hpp"
#include "storage/uploads/corner_generations.hpp"
#include "storage/uploads/corner_snapshot_payload.hpp"
#include "sync/uploads/object_store.hpp"
#include "sync/sync_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::sync {

inline constexpr std::string_view kGenerationCodec = storage::kCornerSnapshotCodec;
inline constexpr std::string_view kGenerationInvalidReply = "corner_generation_invalid_reply";
inline constexpr std::string_view kRolloverContract = "divuved-generation-rollover-v1";
inline constexpr std::string_view kGenerationEnvironment = "production";

// The identity of one generation as it is sent and echoed back.
struct GenerationIdentity {
    std::uint8_t schema_version = 1;
    std::string codec;
    std::string generation_id;
    std::string session_id;
    std::string lap_id;
    std::uint32_t analysis_version = 0;
    std::string compressed_sha256;
    std::string decoded_sha256;
    std::string source_metadata_sha256;
    std::string corner_snapshot_sha256;

    static GenerationIdentity of(const storage::CornerSnapshotRow& row);
    friend bool operator==(const GenerationIdentity&, const GenerationIdentity&) = default;
};

// Whether any of the ten fields differs (texts by bytes).
bool generation_manifest_differs(const GenerationIdentity& a, const GenerationIdentity& b);

SyncError invalid_generation_reply();

// A failed read or conversion of a generation document becomes the
// invalid-reply error, whatever the reader said.
template <class T, class E>
std::expected<T, SyncError> generation_value_or_invalid(std::expected<T, E> value) {
    if (!value) return std::unexpected(invalid_generation_reply());
    return std::move(*value);
}

// Lower-case 8-4-4-4-12 hexadecimal with version 1 to 8 and variant bits 10.
bool is_canonical_generation_uuid(std::string_view text);
// 64 characters of 0-9 and a-f.
bool is_generation_digest(std::string_view text);

// The request bodies as written on the wire.
std::string write_generation_document(const core::Json& document);

core::Json generation_identity_to_json(const GenerationIdentity& identity);

enum class GenerationStateRule : std::uint8_t { completed, pending_or_completed };

struct GenerationObject {
    GenerationIdentity identity;
    std::string state;  // "pending" or "completed"
};

// The backend's statement of a generation: the ten identity members plus
// "contract" and "state", and nothing else.
std::expected<GenerationObject, SyncError> parse_generation_object(const core::Json& value, GenerationStateRule rule);

core::Json head_query_body(const storage::CornerSnapshotRow& row);
// The cloud's current generation of the lap (none when it has none).
std::expected<std::optional<std::string>, SyncError> parse_head_reply(const core::Json& value,
                                                                     std::string_view session_id,
                                                                     std::string_view lap_id);

// The lap's registration with its generation attached, from the stored row
// and its source metadata; a metadata value that breaks a rule fails it.
std::expected<core::Json, SyncError> build_generation_lap_row(const storage::CornerSnapshotRow& row,
                                                              std::string_view user_id);
// A metadata float as the backend stores it: through a 32-bit float and back
// by its shortest text (0.1 stays 0.1). Absent gives null.
std::expected<core::Json, SyncError> normalise_metadata_float(const core::Json* value);
// A metadata text holding JSON, as its value. Absent gives null.
std::expected<core::Json, SyncError> parse_embedded_json(const core::Json* value);

// The registration reply: a pending or completed generation of this identity.
std::expected<GenerationObject, SyncError> parse_registration_reply(const core::Json& value,
                                                                    const GenerationIdentity& identity);
// The commit reply: the completed generation of this identity.
std::expected<void, SyncError> check_commit_reply(const core::Json& value, const GenerationIdentity& identity);

core::Json generation_presign_body(const GenerationIdentity& identity, std::uint64_t content_length);
std::string generation_object_key(std::string_view environment, std::string_view user_id,
                                  const GenerationIdentity& identity);
// The URL parses, its query has exactly one X-Amz-SignedHeaders parameter,
// and that list (split at ";") names if-none-match.
bool url_signs_if_none_match(std::string_view url);
// The presign reply of a generation object: exactly its five members, a PUT
// to an https URL that signs If-None-Match, the expected key, and a link that
// has not expired at `now` (PresignExpired when it has).
std::expected<PresignResponse, SyncError> parse_generation_presign(const core::Json& value,
                                                                   std::string_view expected_key, core::WallTime now);

core::Json commit_request_body(const storage::CornerSnapshotRow& row);

core::Json rollover_request_body(const storage::CornerSnapshotRow& row);
// The replacement generation id of a rollover reply that answers exactly
// what was sent for this row.
std::expected<std::string, SyncError> parse_rollover_reply(const core::Json& value,
                                                           const storage::CornerSnapshotRow& row);

}  // namespace zv::sync
