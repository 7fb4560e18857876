#pragma once

// Saving a lap imported from the telemetry-sharing site to the account's
// cloud data, attached to one of the account's cloud sessions (the anchor).
// Every exchange here shares one transport: a fresh client without
// redirects or proxy, the token read under the owner scope before and after
// the exchange, a race against the budget's cancel flag, its deadline and an
// account change, and a bounded JSON body whose status maps to one
// HostFailureKind. The anchor check proves the anchor session is the
// signed-in owner's, live, and at the expected track, layout and car; the
// save request and its follow-ups (status, cleanup) carry the stored upload
// and give the validated reply.

#include "core/async.hpp"
#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/reads/imported_save_reply.hpp"
#include "sync/service.hpp"
#include "telemetry/host_failure.hpp"
#include "telemetry/imported_save_upload.hpp"
#include "telemetry/read_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv::sync {

inline constexpr std::string_view kImportedSavePath = "/functions/v1/desktop-imported-lap-save";
inline constexpr std::string_view kAnchorSessionsPath = "/rest/v1/desktop_sessions";
inline constexpr std::string_view kImportedSaveMediaType = "application/vnd.zarnel.imported-lap-save";
inline constexpr std::size_t kMaxAnchorReplyBytes = 65'536;
inline constexpr std::size_t kMaxAnchorReplyDepth = 4;
inline constexpr std::size_t kMaxSaveHeaderBytes = 16'384;
inline constexpr std::size_t kMinSavePayloadBytes = 18;
inline constexpr std::size_t kMaxSavePayloadBytes = 8'388'608;

// The token, copied while the locks of token and user id are held, only
// when the scope is valid with an owner (else denied), the account epoch is
// the scope's and the signed-in user is its owner (else scopeChanged).
core::async::Task<std::expected<std::string, HostFailureKind>> read_access_token_in_scope(
    const SyncService& service, const core::OwnerScope& scope);

// A client of its own for one exchange: the default headers, no redirects,
// no proxy, no time limit of its own (the race bounds it), and the
// backend's trusted authorities.
std::expected<HttpClient, HostFailureKind> build_imported_save_client(const SyncService& service);

// `path` on an https base URL with a host, no user, password, query or
// fragment and a path that is empty or "/"; else unavailable.
std::expected<std::string, HostFailureKind> imported_save_endpoint_url(std::string_view base_url,
                                                                       std::string_view path);

struct ImportedSaveBody {
    long status = 0;
    std::string bytes;
};

// A reply read to its end (by a client bounded to `limit`): exactly one
// visible-ASCII application/json Content-Type, no Content-Encoding, within
// the limit, and the budget not ended. Looked at before the status.
std::expected<ImportedSaveBody, HostFailureKind> read_imported_save_json_body(HttpResponse response,
                                                                              std::size_t limit,
                                                                              const telemetry::ReadBudget& budget);

// Any status but 200.
HostFailureKind imported_save_status_failure(long status);

// The anchor session's `updated_at` as canonical revision text.
core::async::Task<std::expected<std::string, HostFailureKind>> check_imported_save_anchor(
    std::shared_ptr<SyncService> service, core::Uuid anchor_session_id, core::OwnerScope scope,
    std::string expected_track_name, std::optional<std::string> expected_track_config,
    std::optional<std::string> expected_car, telemetry::ReadBudget budget);

enum class ImportedSaveRequestKind : std::uint8_t { save, status, cleanup };

// The identity of a save whose cloud outcome is final.
struct SettledImportedSave {
    core::Uuid owner_id;
    std::string environment;
    core::Uuid workspace_id;
    std::string file_name;
    std::string expected_track_name;
    std::optional<std::string> expected_track_config;
    std::optional<std::string> expected_car;
    core::Uuid operation_id;
    core::Uuid anchor_session_id;
    std::string decoded_sha256;
    std::string compressed_sha256;
    std::uint64_t sample_count = 0;
};

struct ImportedSaveOutcome {
    FollowupReply reply;
    std::optional<SettledImportedSave> settled;
};

// The save frame: the header length (4 bytes, big-endian), the header JSON
// (keys sorted at every level) and the gzip payload.
std::expected<std::string, HostFailureKind> build_imported_save_body(const telemetry::ImportedSaveUpload& upload);

// {"operation","operationId","schemaVersion"} of a status or cleanup.
std::string imported_save_followup_body(const telemetry::ImportedSaveUpload& upload, ImportedSaveRequestKind kind);

core::async::Task<std::expected<ImportedSaveOutcome, HostFailureKind>> send_imported_save_request(
    std::shared_ptr<SyncService> service, core::OwnerScope scope, telemetry::ImportedSaveUpload upload,
    telemetry::ReadBudget budget, ImportedSaveRequestKind kind);

}  // namespace zv::sync
