#pragma once

// The second upload phase of a sync cycle: the waiting laps of the sessions
// that reached the cloud in this cycle, session by session and lap by lap.
// A lap is marked uploaded only when its stored row still holds what was
// sent; a session whose laps are all done is marked synced. Failed laps go
// through the lap outcome handling, which decides whether the phase goes
// on. The front end follows along through "ibt:file-activity" events and
// the followed operation's progress.
//
// A lap sealed with a corner generation goes up with it, through the corner
// generation upload the cycle hands in, after a probe (once a cycle) that
// the backend speaks the generation contract. Only that upload can complete
// such a lap, so without one, or when it declines a lap that has a
// generation, the lap is parked instead of being sent again every cycle.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "sync/account/auth.hpp"
#include "sync/cycle/cycle_outcome.hpp"
#include "sync/uploads/lap_upload_record.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"
#include "sync/cycle/upload_phase.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sync {

inline constexpr std::uint32_t kLapsPerCycle = 100;
inline constexpr std::chrono::seconds kCornerGenerationDeadline{180};
// How long a confirmed capability probe stands.
inline constexpr std::chrono::seconds kCapabilityProbeValidity{60};
// How long a lap waits whose corner generation no upload took.
inline constexpr std::uint64_t kCornerGenerationParkSeconds = 3600;
inline constexpr std::string_view kUnreadableLapReason = "local lap data unreadable";
inline constexpr std::string_view kLapActivityEvent = "ibt:file-activity";

// Carries one lap together with its corner generation before the deadline:
// true when the lap was registered and acknowledged (it counts as uploaded),
// false when the lap has no generation to carry.
using CornerGenerationUpload = std::function<core::async::Task<std::expected<bool, SyncError>>(
    SyncService& service, const AccountPins& pins, const LapUploadRecord& lap, core::MonotonicTime deadline)>;

// What the laps phase needs beyond the shared phase context.
struct LapsPhaseOptions {
    // The corner generation upload; none in a build without one.
    CornerGenerationUpload corner_generations;
};

// Whether two readings of a lap carry the same upload: every field of the
// lap record, the analysis records compared as the values they are sent as.
bool same_uploaded_lap(const LapUploadRecord& stored, const LapUploadRecord& uploaded);

// The "ibt:file-activity" payloads of one session's run (keys in ascending order).
core::Json lap_sync_started(std::string_view session_id, std::uint32_t total_laps);
core::Json lap_sync_lap_complete(std::string_view session_id, std::uint32_t lap_number, std::uint32_t synced,
                                 std::uint32_t total_laps);
core::Json lap_sync_complete(std::string_view session_id, std::uint32_t total_laps, std::uint32_t synced);

// The phase as the cycle runs it, after the sessions phase: nothing when the
// tally says stop, has no account, or no session reached the cloud. Loads at
// most 100 waiting laps of those sessions (setting unreadable ones aside as
// stuck) and uploads them group by group, skipping sessions the backfill
// hold covers, until the cycle is cancelled or the tally says stop. A failed
// load, or a failed corner generation check, is an error (Database) that
// ends the cycle.
core::async::Task<std::expected<void, SyncError>> run_laps_phase(SyncService& service, CycleOutcome& outcome,
                                                                 const UploadPhaseContext& context,
                                                                 const LapsPhaseOptions& options);

}  // namespace zv::sync
