/*
 * Derives one upload status from the caller's readings and the service's live state, then renders
 * it as JSON. A block is looked for first, and the backlog decides the phase only when none is
 * found. The backfill hold is worked out separately and can accompany any phase. Both conversions
 * to wall time use the clock pair read at the start.
 */
#include "sync/cycle/upload_status.hpp"

#include "core/overloaded.hpp"

#include <chrono>

namespace zv::sync {

namespace {

namespace b = block_reasons;

// A monotonic instant as wall-clock milliseconds, by the offset between the two clocks now.
std::int64_t unix_millis_at(core::MonotonicTime instant, core::MonotonicTime monotonic_now, core::WallTime wall_now) {
    // The difference is signed, so an instant already past lands before the wall clock's now. With
    // the monotonic clock at 10,000 ms, an instant at 12,000 ms and a wall clock of
    // 1,700,000,000,000, the result is 1,700,000,002,000.
    const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(instant - monotonic_now);
    return core::to_unix_millis(wall_now) + ahead.count();
}

std::optional<BlockReason> block_reason_of(SyncService& service, const ConnectivityTracker& connectivity,
                                           const UploadStatusReadings& readings, core::MonotonicTime monotonic_now,
                                           core::WallTime wall_now) {
    if (!readings.logged_in) return b::SignedOut{};
    if (!connectivity.is_online()) return b::Offline{};
    if (readings.auto_sync_paused) return b::Paused{};
    // The pause is copied out while locked, so the comparison below works on one consistent value.
    const auto pause = *service.backend.server_pause.lock();
    // A stored pause blocks only while its end lies ahead; one ending exactly now no longer
    // counts.
    if (pause && pause->until > monotonic_now) {
        return b::ServerBackpressure{unix_millis_at(pause->until, monotonic_now, wall_now), pause->reason};
    }
    return std::nullopt;
}

core::Json block_reason_json(const BlockReason& reason) {
    // There is no catch-all handler, so a new alternative in BlockReason fails to compile until it
    // gets its own JSON form here.
    return std::visit(core::Overloaded{
                          [](const b::SignedOut&) { return core::Json{{"kind", "signedOut"}}; },
                          [](const b::Offline&) { return core::Json{{"kind", "offline"}}; },
                          [](const b::Paused&) { return core::Json{{"kind", "paused"}}; },
                          [](const b::ServerBackpressure& pause) {
                              core::Json object = core::Json::object();
                              object["kind"] = "serverBackpressure";
                              object["resumeAtMs"] = pause.resume_at_ms;
                              object["reason"] = server_pause_reason_text(pause.reason);
                              return object;
                          },
                      },
                      reason);
}

}  // namespace

std::string_view upload_state_text(UploadState state) {
    switch (state) {
        case UploadState::uploading: return "uploading";
        case UploadState::waiting: return "waiting";
        case UploadState::blocked: return "blocked";
        // Idle shares the final return with any value outside the enumeration, so the function has
        // a result for every input.
        case UploadState::idle: break;
    }
    return "idle";
}

UploadStatus current_upload_status(SyncService& service, const ConnectivityTracker& connectivity,
                                   const UploadStatusReadings& readings) {
    // The two clocks are read side by side because their difference is what turns a monotonic
    // instant into Unix time.
    const auto monotonic_now = service.backend.clock.monotonic_now();
    const auto wall_now = service.backend.clock.wall_now();
    const auto& backlog = readings.backlog;
    UploadStatus status{
        .phase = UploadState::idle,
        .block_reason = block_reason_of(service, connectivity, readings, monotonic_now, wall_now),
        .pending_sessions = backlog.pending_sessions,
        .pending_laps = backlog.pending_laps,
        .stuck_laps = backlog.stuck_laps,
        .parked_laps = backlog.parked_laps,
        .rejected_laps = backlog.rejected_laps,
        .backfill_hold = std::nullopt,
    };
    // The phase is blocked exactly when a reason is present. In the other branch the sum is
    // widened to 64 bits: 4,294,967,295 sessions plus 1 lap would wrap to 0 in 32 bits and look
    // idle.
    if (status.block_reason) {
        status.phase = UploadState::blocked;
    } else if (std::uint64_t{backlog.pending_sessions} + backlog.pending_laps > 0) {
        // The running flag is consulted only with a backlog, so a cycle running with nothing
        // pending still shows as idle.
        status.phase = service.sync_in_progress().load() ? UploadState::uploading : UploadState::waiting;
    }
    // Whether the hold is active is judged by a fresh reading, but its expiry is converted with
    // the earlier pair, whose two values belong together.
    if (const auto hold = active_backfill_hold(service.uploads, service.backend.clock.monotonic_now())) {
        status.backfill_hold = unix_millis_at(hold->expiry, monotonic_now, wall_now);
    }
    return status;
}

void write_upload_status(core::Json& reply, const UploadStatus& status) {
    core::Json entry = core::Json::object();
    entry["phase"] = upload_state_text(status.phase);
    // An absent reason is written as an explicit null, so the key is present in every reply.
    entry["blockReason"] = status.block_reason ? block_reason_json(*status.block_reason) : core::Json(nullptr);
    entry["pendingSessions"] = status.pending_sessions;
    entry["pendingLaps"] = status.pending_laps;
    entry["stuckLaps"] = status.stuck_laps;
    entry["parkedLaps"] = status.parked_laps;
    entry["rejectedLaps"] = status.rejected_laps;
    entry["backfillHold"] = status.backfill_hold
                                ? core::Json{{"resumeAtMs", *status.backfill_hold}}
                                : core::Json(nullptr);
    reply["uploadState"] = std::move(entry);
}

}  // namespace zv::sync
