#pragma once

// The destructive queries of the recovery commands: what a reprocessed
// session was built from and how many laps it and its siblings hold, the
// local removal of a reprocessed session, the re-sync of an account's
// uploaded rows, and the wipe of an account's telemetry data. Each write runs
// in one transaction of its own: all or nothing.

#include "storage/account_scope.hpp"
#include "storage/connection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

// One telemetry file a session was built from.
struct SessionSourceFile {
    std::string kind;  // "ibt" or "lmu"
    std::string file_path;
    std::optional<std::int64_t> size_bytes;

    friend bool operator==(const SessionSourceFile&, const SessionSourceFile&) = default;
};

// The files of both tables that name the session, directly or through
// source_file_sessions, without duplicates.
Result<std::vector<SessionSourceFile>> session_source_files(Connection& connection, std::string_view session_id);

// Whether a source file of the session was refused as holding a lap too
// large for the current lap limits (its message carries today's marker).
Result<bool> session_source_refused_as_too_large(Connection& connection, std::string_view session_id);

// The laps of the session and of every session that shares one of its files.
Result<std::uint32_t> count_laps_sharing_sources(Connection& connection, std::string_view session_id);

struct ReprocessedSessionReset {
    std::uint32_t corners_deleted = 0;
    std::uint32_t laps_deleted = 0;
    std::uint32_t reports_deleted = 0;
    std::uint32_t sessions_deleted = 0;
    std::uint32_t ibt_files_reset = 0;
    std::uint32_t lmu_files_reset = 0;

    friend bool operator==(const ReprocessedSessionReset&, const ReprocessedSessionReset&) = default;
};

// Removes the session with everything derived from it (corners, engineer
// reports, laps, programme results, corner and setup snapshots, race facts,
// file links) and sets its files back to "discovered" for processing again.
Result<ReprocessedSessionReset> reset_reprocessed_session(Connection& connection, std::string_view session_id,
                                                          std::string_view now);

struct AccountResyncCounts {
    std::uint32_t sessions_reset = 0;
    std::uint32_t laps_reset = 0;  // before the laps whose snapshot stayed acknowledged are taken off
    std::uint32_t stranded_laps_freed = 0;
    std::uint32_t corners_reset = 0;
    std::uint32_t reports_reset = 0;
    std::uint32_t snapshots_skipped = 0;

    friend bool operator==(const AccountResyncCounts&, const AccountResyncCounts&) = default;
};

// Marks every uploaded row of the account for upload again, clears the
// error counters of its waiting laps and requeues the acknowledged corner
// snapshots of the laps now waiting. Rows removed in the cloud stay as they
// are. Without a scope every account's rows are marked.
Result<AccountResyncCounts> resync_account_rows(Connection& connection, const std::optional<AccountScope>& scope,
                                                std::string_view now);

struct AccountWipeCounts {
    std::uint32_t sessions_deleted = 0;
    std::uint32_t laps_deleted = 0;
    std::uint32_t corners_deleted = 0;
    std::uint32_t reports_deleted = 0;
    std::uint32_t track_outlines_deleted = 0;
    std::uint32_t files_reset = 0;  // ibt_files and lmu_files together

    friend bool operator==(const AccountWipeCounts&, const AccountWipeCounts&) = default;
};

// Deletes the telemetry data of the account and of no account: sessions with
// all that is derived from them (snapshots included), programme activations
// and results, its race caches and queued object keys, the track outlines;
// sets the files they came from back to "discovered" and stamps the reset in
// both settings rows. Rows of other accounts on this PC are kept, and so are
// the files they came from.
Result<AccountWipeCounts> wipe_account_data(Connection& connection, const AccountScope& scope, std::string_view now);

}  // namespace zv::storage
