#pragma once

// One stored lap into the cloud: its gzip sample blob through a presigned PUT
// first, then its record by a POST that names the stored blob. A record the
// backend refused outright leaves no blob behind: it is deleted again, and
// when even that fails its key is queued for the orphan pass.

#include "core/async.hpp"
#include "sync/account/auth.hpp"
#include "sync/uploads/lap_upload_record.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zv::sync {

inline constexpr std::string_view kLapUploadPath = "/functions/v1/desktop-sync-lap";
// A blob shorter than this holds no samples worth storing: the lap goes up without one.
inline constexpr std::size_t kSmallestStoredBlob = 50;

// "production/users/<user id>/laps/<lap id>.json.gz": the key a lap's blob is
// queued under when it must be deleted later.
std::string lap_object_key(std::string_view user_id, std::string_view lap_id);

// The cloud's id of the lap (the lap's own id when the backend answers an
// empty list). The blob and the record are each tried up to three times; a
// blob above the stored-blob limit is refused before anything is sent. The
// pins are the cycle's: an account switch during the PUT ends it.
core::async::Task<std::expected<std::string, SyncError>> upload_lap(SyncService& service, AccountPins pins,
                                                                   std::string access_token,
                                                                   const LapUploadRecord& lap);

}  // namespace zv::sync
