#pragma once

// A one-time background correction of stored iRacing session starts. Older
// versions stored a start taken from the file's name or modification time
// even where the file's header holds a valid start date. Sessions whose
// stored start still equals the file-derived start get the header's start;
// a changed session is queued for upload again. A marker in the settings
// row stops the correction from running once it has scanned every session.
//
// The file-derived start is computed exactly as the analysis step computed it
// when it stored the session (file_derived_session_start, in the same time
// zone), so a start stored from a file name is recognised for drivers in any
// time zone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/sync_state.hpp"
#include "files/file_timestamps.hpp"
#include "ibt/watcher_state.hpp"
#include "storage/local_database.hpp"
#include "storage/recordings/start_correction_rows.hpp"
#include "files/locked_file.hpp"

namespace zv::ibt {

inline constexpr std::uint32_t kStartCorrectionPageRows = 200;
inline constexpr std::size_t kStartCorrectionBatch = 20;
// A hold of the database lock at least this long is reported as contention.
inline constexpr std::chrono::milliseconds kStartCorrectionHoldLimit{50};

struct StartCorrectionTiming {
    // After every full batch, so that the re-uploads it causes spread out.
    std::chrono::milliseconds batch_pause{600'000};
    // Between attempts at the sync exclusion, and while a cycle still runs.
    std::chrono::milliseconds exclusion_retry{5'000};
    // How long one attempt at the sync exclusion waits for a running cycle to stop.
    std::chrono::milliseconds exclusion_wait{10'000};
};

struct StartCorrectionContext {
    storage::LocalDatabase database;
    std::shared_ptr<core::SyncState> sync;
    core::async::Executor blocking;
    const core::Clock* clock = nullptr;  // the system clock when null
    // The zone the analysis step reads file-name times in: the machine's own.
    files::WallClockZone zone = files::WallClockZone::machine();
    StartCorrectionTiming timing;
    // The pauses between batches and exclusion attempts.
    files::LockedFileWait pause = files::runtime_wait();
};

struct StartCorrection {
    std::string session_id;
    std::string old_started_at;
    std::string new_started_at;

    friend bool operator==(const StartCorrection&, const StartCorrection&) = default;
};

// The header start of every row whose stored start is still its file-derived
// start and differs from the header's. Rows whose file is missing, short, or
// whose header holds no valid start are skipped. Reads files: blocking.
std::vector<StartCorrection> collect_start_corrections(std::span<const storage::IbtSessionSource> rows,
                                                       const files::WallClockZone& zone);

// Applies the corrections under the sync exclusion (waiting for it as long as
// it takes) and the database lock, in one transaction that also stores
// `progress` when given; the number of sessions changed.
core::async::Task<std::uint32_t> apply_start_corrections(
    const StartCorrectionContext& context, std::vector<StartCorrection> corrections,
    std::optional<storage::StartCorrectionCursor> progress = std::nullopt);

// The whole correction, once; logs its outcome.
core::async::Task<void> run_start_correction(StartCorrectionContext context);

}  // namespace zv::ibt
