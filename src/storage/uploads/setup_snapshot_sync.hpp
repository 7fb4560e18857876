#pragma once

// The upload state of a stored car setup snapshot (setup_snapshots.sync_state):
// "local_only", "pending", "deferred_client_outdated", "synced",
// "delete_pending", "failed_terminal". The statements here move one row at a
// time, keyed by id and owner, so a row of another owner never changes; the
// upload queue maps its rows into QueuedSetupSnapshot.

#include "core/clock.hpp"
#include "storage/connection.hpp"
#include "storage/time_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

inline constexpr std::string_view kSetupSnapshotDeferredState = "deferred_client_outdated";

// One row of the setup snapshot upload queue, in the selection's column order.
struct QueuedSetupSnapshot {
    std::string id;
    std::string session_id;
    std::string source_run_id;
    std::string sim;
    std::string channel;
    std::vector<std::uint8_t> raw_snapshot_gzip;
    std::string raw_snapshot_hash;
    std::int64_t raw_snapshot_size_bytes = 0;
    std::optional<std::string> raw_snapshot_object_key;
    std::optional<std::string> algorithm;
    std::optional<std::int64_t> fingerprint_version;
    std::optional<std::string> fingerprint_sha256;
    std::optional<std::string> car_key;
    std::optional<std::string> variant_key;
    std::optional<std::string> value_space;
    std::optional<std::string> canonical_vector_json;
    std::optional<std::string> adapter_id;
    std::optional<std::int64_t> adapter_version;
    double mapping_coverage = 0.0;
    std::string mapping_diagnostics_json;
    bool exact_eligible = false;
    std::optional<std::int64_t> update_count;
    bool is_potentially_mixed = false;
    std::string parse_status;
    std::optional<std::string> parse_error_code;
    std::string captured_at;
    std::string sync_state;
    std::int64_t sync_error_count = 0;

    friend bool operator==(const QueuedSetupSnapshot&, const QueuedSetupSnapshot&) = default;
};

// Puts the owner's row off until sign-in re-arms it; `state` must be
// "deferred_client_outdated" (else invalid parameter, nothing runs). No row
// when the id and owner name no row.
Result<void> set_setup_snapshot_deferred(Connection& connection, std::string_view id, std::string_view owner_user_id,
                                         std::string_view state, const core::Clock& clock = system_clock());

// At the owner's sign-in: every row of the owner put off because the client
// was outdated is pending again with a clean error count; the number of rows.
Result<int> rearm_deferred_setup_snapshots(Connection& connection, std::string_view owner_user_id,
                                           const core::Clock& clock = system_clock());

// Gives the owner's row up for good with the error text; the error count stays.
Result<void> mark_setup_snapshot_failed_terminal(Connection& connection, std::string_view id,
                                                 std::string_view owner_user_id, std::string_view error,
                                                 const core::Clock& clock = system_clock());

// The queue's writes below stamp `now` (a time text) and touch one row of the
// owner; each fails with "no row" unless exactly one row changed.

// Takes on the rows without an owner that wait for upload or cleanup and
// belong to a session the owner uploaded to production; how many is not told.
Result<void> adopt_ownerless_setup_snapshots(Connection& connection, std::string_view owner_user_id,
                                             std::string_view now);
// Records where the object went; only while the row has no key or this one.
Result<void> record_setup_snapshot_object_key(Connection& connection, std::string_view id,
                                              std::string_view owner_user_id, std::string_view object_key,
                                              std::string_view now);
// Final: the object is stored and its metadata registered (a key is required).
Result<void> mark_setup_snapshot_synced(Connection& connection, std::string_view id, std::string_view owner_user_id,
                                        std::string_view now);
// Pending again from `retry_at`, one more failure counted under `reason`.
Result<void> schedule_setup_snapshot_retry(Connection& connection, std::string_view id,
                                           std::string_view owner_user_id, std::string_view reason,
                                           std::string_view now, std::string_view retry_at);
// The stored object still has to go (a key is required); from `retry_at`.
Result<void> mark_setup_snapshot_cleanup_pending(Connection& connection, std::string_view id,
                                                 std::string_view owner_user_id, std::string_view now,
                                                 std::string_view retry_at);
// Given up after its object was removed: key and materialisation time emptied.
Result<void> mark_setup_snapshot_cleared(Connection& connection, std::string_view id, std::string_view owner_user_id,
                                         std::string_view reason, std::string_view now);

// Reads the 28 columns of a queue row by position. A value of another storage
// class (NULL where one is required, TEXT for the blob) is the wrong column type.
Result<QueuedSetupSnapshot> map_queued_setup_snapshot_row(const Statement& row);

// The account's rows due for upload or cleanup at `cutoff` (a time text), of
// sessions uploaded under the same account, oldest first, at most `limit`.
Result<std::vector<QueuedSetupSnapshot>> queued_setup_snapshots(Connection& connection, std::string_view owner_user_id,
                                                                std::string_view environment,
                                                                std::string_view cutoff, std::int64_t limit);

}  // namespace zv::storage
