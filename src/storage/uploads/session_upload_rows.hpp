#pragma once

// A stored session as the sync engine registers it in the cloud, and the
// small reads and the one write of its upload: whether the user asked for
// its cloud copy to be restored, and the source identity the cloud holds.

#include "core/clock.hpp"
#include "storage/connection.hpp"
#include "storage/sessions/session_record.hpp"
#include "storage/time_text.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zv::storage {

// The full session record with its start and end exactly as stored: the
// cloud receives the stored texts, not a re-formatted instant.
struct SessionUploadRecord {
    SessionRecord session;
    std::string started_at;
    std::optional<std::string> ended_at;
};

// Maps the current row of a full session select (kFullSessionColumns).
Result<SessionUploadRecord> map_session_upload_row(const Statement& row, const core::Clock& clock = system_clock());
// One session by id; none when no row has it.
Result<std::optional<SessionUploadRecord>> session_upload_record(Connection& connection, std::string_view session_id,
                                                                 const core::Clock& clock = system_clock());

// Whether the session's upload must ask the cloud to restore it; false for a missing session.
Result<bool> session_restore_requested(Connection& connection, std::string_view session_id);
// Records the identity key the cloud holds for the session; rows changed.
Result<int> set_session_cloud_source_identity(Connection& connection, std::string_view session_id,
                                              std::string_view identity_key);

// The cloud does not hold the session after all: it is registered again
// before its children; rows changed.
Result<int> clear_session_cloud_accepted(Connection& connection, std::string_view session_id);

}  // namespace zv::storage
