#pragma once

// One recorded session registered in the cloud, before any of its laps. The
// body carries the session's columns, its race facts, its race and
// preparation link, a restore request and the simulator's own car, track
// and layout ids. A session the cloud accepted is not sent again while its
// body is unchanged in this process; the laps phase then goes on with its
// laps alone.

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/source_identity.hpp"
#include "storage/uploads/session_upload_rows.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::sync {

inline constexpr std::string_view kSessionUploadPath = "/functions/v1/desktop-sync-session";

using SessionUploadRecord = storage::SessionUploadRecord;

// The race a session is tied to at upload time.
struct SessionRaceLink {
    std::optional<std::string> race_event_id;
    std::optional<std::string> practice_type;
    std::optional<std::string> preparation_phase_id;
};

// What the body is made of besides the session's own columns.
struct SessionUploadExtras {
    SessionRaceLink race_link;
    bool restore = false;
    std::optional<core::SourceIdentityParts> source_ids;
    // The stored race facts text; left out of the body unless it is JSON.
    std::optional<std::string> race_facts_json;
};

// The body as an object (written with its keys in ascending byte order):
// absent values left out, 32-bit floats widened, `engineer_enabled` and
// `restore` only when true.
core::Json session_upload_payload(const SessionUploadRecord& record, std::string_view user_id,
                                  const SessionUploadExtras& extras);
// The body's compact text, as sent.
std::string session_payload_text(const core::Json& payload);
// A digest of the body that only has to tell two bodies apart within one run.
std::uint64_t session_payload_digest(const core::Json& payload);

// The string values of `source_car_id`, `source_track_id` and
// `source_layout_id` of an object (other types count as absent); none when
// the value is not an object or all three are absent.
std::optional<core::SourceIdentityParts> source_ids_from_payload(const core::Json& payload);

// Whether the session was sent with this identity less than the service's
// identity window ago and the cloud did not record it then.
bool programme_identity_recently_sent(SyncService& service, std::string_view session_id,
                                      const core::SourceIdentityParts& ids);
// Drops what this process remembers of the session's last accepted body.
void forget_accepted_session(SyncService& service, std::string_view session_id);

// The cloud's id of the session when the body was sent; none when it was
// skipped as unchanged (`cloud_accepted`, same body, identity settled).
core::async::Task<std::expected<std::optional<std::string>, SyncError>> upload_session(
    SyncService& service, std::string access_token, const SessionUploadRecord& record, bool cloud_accepted);

}  // namespace zv::sync
