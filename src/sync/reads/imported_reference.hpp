#pragma once

// Reference laps the account imported earlier from the telemetry-sharing
// site, read for one anchor session through "desktop-imported-reference":
// the request's rules, the guarded fetch (shared with the public reference
// read), and a page of the account's imported laps checked against the
// request, newest first, with the cursor of the next page.

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/owner_scope.hpp"
#include "core/simulator_kind.hpp"
#include "sync/backend/read_race.hpp"
#include "sync/service.hpp"
#include "telemetry/host_failure.hpp"
#include "telemetry/read_budget.hpp"
#include "telemetry/track_context.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zv::sync {

using telemetry::HostFailureKind;

inline constexpr std::string_view kImportedReferencePath = "/functions/v1/desktop-imported-reference";
inline constexpr std::string_view kImportedReferenceMediaType = "application/vnd.zarnel.imported-reference";
inline constexpr std::string_view kImportedListContract = "divuved-imported-reference-list-v1";
inline constexpr std::string_view kImportedReadContract = "divuved-imported-reference-read-v1";
inline constexpr std::size_t kMaxImportedListBytes = 262'144;
inline constexpr std::size_t kMaxImportedListDepth = 16;
inline constexpr std::size_t kMaxImportedListLaps = 100;
inline constexpr std::size_t kMaxReferenceFrameBytes = 21'233'668;

using telemetry::HistoricalTrackContext;

struct ImportedCursor {
    std::string created_at;
    std::string lap_id;
};

struct ImportedListOperation {
    std::optional<ImportedCursor> cursor;  // none for the first page
};
struct ImportedSelectedOperation {
    std::string lap_id;
};
using ImportedReferenceOperation = std::variant<ImportedListOperation, ImportedSelectedOperation>;

// The request with its scope already taken from the front end's input.
struct ImportedReferenceRequest {
    std::int64_t schema_version = 0;
    core::OwnerScope scope;
    std::string request_id;
    std::string anchor_session_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    HistoricalTrackContext expected_track_context;
    ImportedReferenceOperation operation;
};

// 1 to 128 of ASCII letters, digits, "_" and "-".
bool is_reference_identifier(std::string_view text);
// At most 512 bytes, no NUL, and at least one byte when `required`.
bool is_bounded_text(std::string_view text, bool required);
bool is_valid_imported_cursor(const ImportedCursor& cursor);

// {"trackName", "trackConfig"} (null when absent).
core::Json expected_track_context_to_value(const HistoricalTrackContext& context);

// The request's own rules, before anything else is asked: invalidData.
std::expected<void, HostFailureKind> validate_imported_reference_request(const ImportedReferenceRequest& request);

// Exactly the sixteen keys of an imported lap, each within its rule, owned by
// `owner_id`.
bool validate_imported_lap_metadata(const core::Json& lap, const core::Uuid& owner_id);

// A token is held, the account epoch is the scope's, and the signed-in user
// is the scope's owner (or neither has one).
core::async::Task<bool> owner_scope_still_current(const SyncService& service, const core::OwnerScope& scope);

// The failure of a reference reply's status other than 200.
HostFailureKind reference_status_failure(long status);

// What one guarded reference fetch asks for.
struct ReferenceFetch {
    std::string_view path;
    std::string_view media_type;
    std::size_t limit = 0;
    std::string body;  // JSON
};

// The token read under the scope, a fresh client without redirects or
// proxy, the POST, the status, one expected Content-Type and no
// Content-Encoding, and the body within its limit. None once the race is
// over.
core::async::Task<std::optional<std::expected<std::string, HostFailureKind>>> fetch_reference_body(
    std::shared_ptr<SyncService> service, core::OwnerScope scope, ReferenceFetch fetch, telemetry::ReadBudget budget,
    RaceOver over);

// A list reply checked against the request: the page as the command
// answers it, keys in their fixed order.
std::expected<core::Json, HostFailureKind> parse_imported_reference_list(std::string_view body,
                                                                         const ImportedReferenceRequest& request,
                                                                         const telemetry::ReadBudget& budget);

// A reference frame's parts: the header JSON read strictly and the payload.
struct ReferenceFrame {
    core::Json metadata;
    std::string_view payload;
};

// At most 21,233,668 bytes (else tooLarge) and at least 4 (else
// invalidData); a header length of 1 to 262,144 (else tooLarge) that the
// body holds (else invalidData); the header within 262,144 bytes and
// `header_depth` (else tooLarge) and strict JSON (else invalidData).
std::expected<ReferenceFrame, HostFailureKind> split_reference_frame(std::string_view body,
                                                                     std::size_t header_depth);

// Lower-case hexadecimal SHA-256 of `payload`, fed in steps of 8,192 bytes
// with a budget check before each.
std::expected<std::string, HostFailureKind> budgeted_payload_sha256(std::string_view payload,
                                                                    const telemetry::ReadBudget& budget);

// An imported frame whose header describes the requested lap and whose
// payload has the announced digest. The payload is a view into the body.
struct CheckedImportedFrame {
    core::Json resource;
    std::string representation;  // "json" or "gzip"
    std::string_view payload;
};
std::expected<CheckedImportedFrame, HostFailureKind> check_imported_reference_frame(
    std::string_view body, const ImportedReferenceRequest& request, const telemetry::ReadBudget& budget);

// A selected lap's frame proved as above, its samples decoded in the
// frame's representation, their count the lap's (else contentChanged) and
// their text UTF-8: the read as the command answers it.
std::expected<core::Json, HostFailureKind> parse_imported_reference_frame(std::string_view body,
                                                                          const ImportedReferenceRequest& request,
                                                                          const telemetry::ReadBudget& budget);

// A guarded reference read once the live scope is `scope` (else
// scopeChanged) and the budget open: `exchange` raced against the budget's
// cancel flag, its deadline and an account change, in that order.
core::async::Task<std::expected<core::Json, HostFailureKind>> race_reference_read(
    std::shared_ptr<SyncService> service, core::OwnerScope scope, telemetry::ReadBudget budget,
    RaceBranch<std::expected<core::Json, HostFailureKind>> exchange);

// One page of the account's imported laps for the request's anchor session,
// or one selected lap, raced against the budget's cancel flag, its deadline
// and an account change.
core::async::Task<std::expected<core::Json, HostFailureKind>> fetch_imported_reference(
    std::shared_ptr<SyncService> service, ImportedReferenceRequest request, telemetry::ReadBudget budget);

}  // namespace zv::sync
