#pragma once

// The upload of stored car setup snapshots, once per sync cycle: each due row
// of the account's queue has its compressed snapshot stored in the object
// store through a link the backend presigns for that one object, then its
// metadata registered with the backend, and is marked synced. Every failure
// of a row is written to that row (retry time, parking, or giving up with the
// removal of a stored object) and never reaches the cycle. No database lock
// is held across a network request.

#include "core/async.hpp"
#include "storage/uploads/setup_snapshot_sync.hpp"
#include "sync/account/auth.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zv::sync {

using SetupSnapshotQueueRow = storage::QueuedSetupSnapshot;

inline constexpr std::string_view kSetupSnapshotPresignPath = "/functions/v1/desktop-setup-snapshot-presign";
inline constexpr std::string_view kSetupSnapshotSyncPath = "/functions/v1/desktop-sync-setup-snapshot";
// Rows one drain handles at most.
inline constexpr std::int64_t kSetupSnapshotBatch = 10;

enum class SetupSnapshotObjectOperation : std::uint8_t { put, remove };

// The presign function's reply for one snapshot object (an object, or an
// array of the four values in this order; other keys are ignored).
struct SetupSnapshotPresignResponse {
    std::string url;
    std::string method;
    std::string expires_at;
    std::string object_key;

    friend bool operator==(const SetupSnapshotPresignResponse&, const SetupSnapshotPresignResponse&) = default;
};

// {"operation","snapshot_id"[,"session_id","content_length"]}: the session and
// length only for a put.
std::string setup_snapshot_presign_body(SetupSnapshotObjectOperation operation, const SetupSnapshotQueueRow& row);
// The error is the reader's text.
std::expected<SetupSnapshotPresignResponse, std::string> parse_setup_snapshot_presign_response(std::string_view body);

// Seconds before a row that had failed `error_count` times is tried again:
// 30 s doubling per failure, from the seventh on 3,840 s.
std::int64_t setup_snapshot_retry_delay(std::int64_t error_count);
// The short text stored as the row's last error.
std::string_view setup_snapshot_failure_reason(const SyncError& error);

// The classes of failure reported to the crash-report service, each once per run.
enum class SetupSnapshotFailureClass : std::uint8_t { local_database, server_5xx, protocol, queue_read, queue_write };
std::string_view setup_snapshot_failure_class_text(SetupSnapshotFailureClass failure_class);
// Database failures, server refusals from 500 to 599 and malformed local data
// or replies ("invalid "/"local " texts); none for the rest.
std::optional<SetupSnapshotFailureClass> setup_snapshot_failure_class(const SyncError& error);
// Marks the class as reported and, the first time and while a sender is
// installed, sends it. Never fails.
void report_setup_snapshot_failure(SetupSnapshotFailureClass failure_class);
// Installed by the start-up when crash reporting runs; receives the class text.
void set_setup_snapshot_failure_sender(std::function<void(std::string_view failure_class)> sender);

// A backend reply outside 200..299 as its error (Retry-After read as whole seconds).
SyncError setup_snapshot_reply_error(const HttpResponse& reply);

// Stores (put) or removes (delete) the row's object through a fresh presigned
// link; an expired or skewed link is presigned once more. `honour_cancel`:
// the cycle's cancel flag, looked at before each attempt, fails it with Cancelled.
core::async::Task<std::expected<SetupSnapshotPresignResponse, SyncError>> transfer_setup_snapshot_object(
    SyncService& service, const AccountPins& pins, const SetupSnapshotQueueRow& row,
    SetupSnapshotObjectOperation operation, bool honour_cancel);

// The registration body of a row, its stored JSON texts decoded; an
// unreadable one is the Api error naming it.
std::expected<std::string, SyncError> setup_snapshot_metadata_body(const SetupSnapshotQueueRow& row);
// Registers the row's metadata; succeeds only when the reply names the same snapshot.
core::async::Task<std::expected<void, SyncError>> register_setup_snapshot_metadata(SyncService& service,
                                                                                  const AccountPins& pins,
                                                                                  const SetupSnapshotQueueRow& row);

// Removes the row's stored object and gives the row up with `reason`; when the
// removal fails the row waits in "delete_pending" for a later cycle.
core::async::Task<void> clean_up_setup_snapshot_object(SyncService& service, const AccountPins& pins,
                                                       const std::string& user_id, const SetupSnapshotQueueRow& row,
                                                       std::string_view reason);

// One pass over the account's due rows, oldest first, at most ten. Returns
// at once when the account changed since `pins` were taken; ends before the
// next row once the cycle's cancel flag is raised.
core::async::Task<void> drain_setup_snapshot_queue(SyncService& service, AccountPins pins, std::string user_id);

}  // namespace zv::sync
