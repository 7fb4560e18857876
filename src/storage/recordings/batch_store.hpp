#pragma once

// Stores one prepared session of a telemetry file in a single write
// transaction: its session row, the link to its source file, every lap with
// its corners and corner generation, its car setup snapshot, the refreshed
// session identity, end time and totals, and the file row marked ready.
// Storing the same file again is recognised lap by lap (same lap, stale lap
// to refresh, missing values to fill) and any disagreement with what is
// stored refuses the whole file.

#include "core/clock.hpp"
#include "storage/connection.hpp"
#include "storage/recordings/processing_error.hpp"
#include "storage/recordings/session_identity_journal.hpp"
#include "storage/recordings/session_preparation.hpp"
#include "storage/time_text.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

// Laps stored with an older analysis are rewritten when their file is stored again.
inline constexpr std::int64_t kCurrentLapAnalysisVersion = 7;

enum class PreparedLapOutcome { Inserted, Refreshed, Validated };
std::string_view prepared_lap_outcome_name(PreparedLapOutcome outcome);

struct StoredSessionBatch {
    std::string session_id;
    std::vector<std::string> lap_ids;  // one per prepared lap, in batch order
    std::optional<std::string> setup_snapshot_id;

    bool operator==(const StoredSessionBatch&) const = default;
};

// Called inside the transaction after each lap is fully written (lap row,
// corners, corner generation), with its position in the batch.
using BatchLapObserver = std::function<void(std::size_t batch_lap_index, PreparedLapOutcome outcome)>;

struct BatchStoreOptions {
    const core::Clock* clock = &system_clock();
    const SessionIdentityJournal* journal = &session_identity_journal();
    BatchLapObserver after_lap;
};

// The caller holds the database lock and has no transaction open.
std::expected<StoredSessionBatch, ProcessedSessionError> store_session_batch(Connection& connection,
                                                                             PreparedSession prepared,
                                                                             const BatchStoreOptions& options = {});

// Rewrites the derived columns of a stored lap from a fresh preparation and
// queues it for upload again (unless removed in the cloud).
Result<void> refresh_stale_lap(Connection& connection, std::string_view lap_id, const PreparedLap& lap);

// Process-wide count of commits that stored laps; readers of stored laps
// compare it to notice changes.
std::uint64_t stored_laps_generation();

}  // namespace zv::storage
