#pragma once

// Removing the account's data from the backend: one lap or one session (its
// rows through the backend's function, its lap objects through presigned
// deletes, a failed object delete queued for the orphan pass), everything of the
// account at once, and the read of what a deletion would remove. Every
// operation here works for one confirmed account epoch and gives up with
// Cancelled once the account moved on.

#include "core/async.hpp"
#include "core/json.hpp"
#include "sync/account/auth.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace zv::sync {

inline constexpr std::string_view kDeleteLapPath = "/functions/v1/desktop-delete-lap";
inline constexpr std::string_view kDeleteSessionPath = "/functions/v1/desktop-delete-session";
inline constexpr std::string_view kDeleteAllUserDataPath = "/functions/v1/desktop-delete-all-user-data";
inline constexpr std::string_view kDeletionInventoryPath = "/rest/v1/rpc/get_telemetry_deletion_inventory";

struct DeleteSessionOutcome {
    bool deleted = false;  // the backend found the session and deleted it
    std::vector<std::string> errors;  // what went wrong without stopping the delete
    std::uint32_t laps_deleted = 0;
    std::uint32_t blobs_deleted = 0;

    friend bool operator==(const DeleteSessionOutcome&, const DeleteSessionOutcome&) = default;
};

// The validated token and a copy of the user id, for the account of `epoch`.
core::async::Task<std::expected<std::pair<std::string, std::string>, SyncError>> require_token_and_user(
    SyncService& service, AccountPins pins);

// Deletes the session in the cloud for the account of `account_epoch`.
core::async::Task<std::expected<DeleteSessionOutcome, SyncError>> delete_cloud_session(SyncService& service,
                                                                                       std::string session_id,
                                                                                       std::uint64_t account_epoch);

// Deletes the lap in the cloud for the account of `account_epoch`. A failed
// object delete is queued as an orphan and does not fail the call.
core::async::Task<std::expected<void, SyncError>> delete_cloud_lap(SyncService& service, std::string lap_id,
                                                                   std::uint64_t account_epoch);

// Checks that the signed-in account owns the session (or that this PC has no
// row of it), marks it deleted here with the note that the cloud has not
// confirmed yet, then deletes it in the cloud; the note goes once the cloud
// answered. A failed cloud delete keeps the mark and the note, so that the
// next request sends it again.
core::async::Task<std::expected<DeleteSessionOutcome, SyncError>> tombstone_and_delete_cloud_session(
    SyncService& service, std::string session_id, std::uint64_t account_epoch);

// The backend's answer to the deletion of all of the account's data.
struct NuclearDeleteResponse {
    std::uint32_t deleted_sessions = 0;
    std::uint32_t deleted_laps = 0;
    std::uint32_t r2_cleanup_failures = 0;
    std::uint32_t deleted_setup_snapshots = 0;
    std::uint32_t setup_snapshot_cleanup_failures = 0;

    friend bool operator==(const NuclearDeleteResponse&, const NuclearDeleteResponse&) = default;
};

std::expected<NuclearDeleteResponse, std::string> parse_nuclear_delete_response(std::string_view body);

// Deletes all of the account's cloud data. A reply that arrives after the
// account moved on is ResetAccountChanged when it was a success (the cloud
// side is done), else Cancelled.
core::async::Task<std::expected<NuclearDeleteResponse, SyncError>> delete_all_user_data(SyncService& service,
                                                                                        AccountPins pins);

// One row per cloud session of the signed-in account, read in pages of 250
// in ascending id order under one 60-second deadline; rows pass unchanged.
core::async::Task<std::expected<std::vector<core::Json>, SyncError>> read_deletion_inventory(BackendConnection& backend);

}  // namespace zv::sync
