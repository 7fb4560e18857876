#pragma once

// The account's waiting session corners to the backend, per session in
// batches of at most 2,000. A corner tied to a numbered braking zone of its
// lap goes only to a backend that declares the corner-zone contract, and
// the answer to such a batch must acknowledge every corner of it.

#include "core/async.hpp"
#include "storage/sessions/session_corners.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sync {

inline constexpr std::string_view kSessionCornerUploadPath = "/functions/v1/desktop-sync-session-corner";
inline constexpr std::string_view kCornerZoneContractHeader = "x-divuved-corner-zone-contract";
inline constexpr std::size_t kSessionCornerBatch = 2'000;
inline constexpr std::size_t kCornerReplyLimit = 1'024'000;
inline constexpr std::chrono::seconds kCornerProbeTimeout{5};
inline constexpr std::chrono::seconds kCornerPostTimeout{20};

inline constexpr std::string_view kCornerZoneNumberInvalid = "corner_braking_zone_number_invalid";
inline constexpr std::string_view kCornerZoneProtocolUnavailable = "corner_braking_zone_protocol_unavailable";
inline constexpr std::string_view kCornerZoneAckInvalid = "corner_braking_zone_acknowledgement_invalid";
inline constexpr std::string_view kCornerZoneReplyTooLarge = "corner_braking_zone_response_too_large";

// The header given exactly once with exactly the value "1".
bool corner_zone_contract_declared(const HeaderList& headers);

// An array with one element per corner of the batch, each an object of a
// batch corner's "id" (once each) and at most an "orphaned" that is true.
bool corner_zone_acknowledgement_valid(std::string_view body, std::span<const storage::PendingSessionCorner> batch);

// The batch's ids listed under "stored" of an error body, each once, in the
// body's order; elements of another shape are skipped.
std::vector<std::string> stored_corner_ids(std::string_view body,
                                           std::span<const storage::PendingSessionCorner> batch);

// {"corners":[...]} with each corner's members in the order the backend
// reads them; absent optional values are left out, non-finite numbers null,
// metadata that is not JSON an empty object.
std::string session_corner_upload_body(std::span<const storage::PendingSessionCorner> batch);

// Sends the signed-in account's waiting corners of sessions outside `held`
// and not held back. A problem of one session leaves its corners waiting and
// the others go on; the first such problem is the call's error at the end.
// An answer that concerns every request, a transport failure, a database
// failure while selecting, or Cancelled ends the call at once.
core::async::Task<std::expected<void, SyncError>> upload_session_corners(SyncService& service,
                                                                         std::string access_token,
                                                                         std::set<std::string> held);

}  // namespace zv::sync
