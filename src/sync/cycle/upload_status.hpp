#pragma once

// One answer for the front end's status bar about uploads: running, waiting,
// blocked (and why) or idle, with the backlog counters of the signed-in
// account. The status command reads the flags and counts and asks for it.

#include "core/json.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "sync/backend/connectivity.hpp"
#include "sync/service.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace zv::sync {

enum class UploadState : std::uint8_t { idle = 0, uploading = 1, waiting = 2, blocked = 3 };

// "idle", "uploading", "waiting", "blocked".
std::string_view upload_state_text(UploadState state);

namespace block_reasons {

struct SignedOut {
    friend bool operator==(const SignedOut&, const SignedOut&) = default;
};
struct Offline {
    friend bool operator==(const Offline&, const Offline&) = default;
};
struct Paused {
    friend bool operator==(const Paused&, const Paused&) = default;
};
struct ServerBackpressure {
    // When the server's pause ends, in milliseconds since the Unix epoch.
    std::int64_t resume_at_ms = 0;
    ServerPauseReason reason = ServerPauseReason::none;
    friend bool operator==(const ServerBackpressure&, const ServerBackpressure&) = default;
};

}  // namespace block_reasons

using BlockReason = std::variant<block_reasons::SignedOut, block_reasons::Offline, block_reasons::Paused,
                                 block_reasons::ServerBackpressure>;

struct UploadStatus {
    UploadState phase = UploadState::idle;
    std::optional<BlockReason> block_reason;
    std::uint32_t pending_sessions = 0;
    std::uint32_t pending_laps = 0;
    std::uint32_t stuck_laps = 0;
    std::uint32_t parked_laps = 0;
    std::uint32_t rejected_laps = 0;
    // When the backfill hold ends, in Unix milliseconds; none when there is none.
    std::optional<std::int64_t> backfill_hold;

    friend bool operator==(const UploadStatus&, const UploadStatus&) = default;
};

// What the status command has just read besides the service's own state.
struct UploadStatusReadings {
    bool logged_in = false;
    bool auto_sync_paused = false;
    storage::SyncBacklogCounts backlog;
};

// The first block that applies, in this order: signed out, offline, paused
// by the user, a server pause still ahead. Blocked wins; otherwise pending
// sessions or laps make it uploading while a cycle runs, else waiting; with
// nothing pending it is idle, whatever is stuck, parked or rejected. Service
// instants become Unix milliseconds by the clock's two readings now.
UploadStatus current_upload_status(SyncService& service, const ConnectivityTracker& connectivity,
                                   const UploadStatusReadings& readings);

// Sets the entry "uploadState" of `reply` to {"phase", "blockReason",
// "pendingSessions", "pendingLaps", "stuckLaps", "parkedLaps", "rejectedLaps",
// "backfillHold"} in this order; "blockReason" is null or {"kind", ...} and
// "backfillHold" null or {"resumeAtMs"}.
void write_upload_status(core::Json& reply, const UploadStatus& status);

}  // namespace zv::sync
