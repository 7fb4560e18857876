#pragma once

// The reads of stored laps that the lap and history reads make under a read
// budget: each takes the held connection and the budget, checks the budget
// where the read may run long, and gives typed rows or one failure kind (a
// failed statement is the budget's end or query failed).

#include "core/owner_scope.hpp"
#include "storage/connection.hpp"
#include "storage/sessions/local_lap_rows.hpp"
#include "telemetry/analysis_catalogue.hpp"
#include "telemetry/blob_verdict_cache.hpp"
#include "telemetry/historical_companion.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/historical_native.hpp"
#include "telemetry/stored_lap_verification.hpp"
#include "telemetry/read_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

// The three large text columns of the selected lap (chronology, summary,
// braking zones, sector times) are cut in SQL one byte over this cap.
inline constexpr std::size_t kMaxSelectedLapTextBytes = 131'072;
inline constexpr std::size_t kMaxSelectedLapJsonDepth = 32;

// The visible total and the page of at most 100 visible laps by id from
// `offset` (past the total: invalid data); the budget checked before each row.
RowRead<telemetry::LapInventoryPage> read_visible_lap_inventory(Connection& connection, const std::string& session_id,
                                                                std::uint64_t offset,
                                                                const telemetry::ReadBudget& budget);

// The full record of a visible lap of the session, column by column in
// query order (the first failing column ends the read); none when the lap
// is not stored there or not visible.
RowRead<std::optional<telemetry::DetailLap>> read_selected_visible_lap(Connection& connection,
                                                                       std::string_view lap_id,
                                                                       std::string_view session_id,
                                                                       const telemetry::ReadBudget& budget);

// The companion's counts, each one row of COUNT(*) (no row or a NULL count
// is invalid data): the laps not removed in the cloud, and the session's
// track corners (rows without a lap) not removed in the cloud.
RowRead<std::uint64_t> count_live_laps_of_session(Connection& connection, const std::string& session_id,
                                                  const telemetry::ReadBudget& budget);
RowRead<std::uint64_t> count_session_track_corners(Connection& connection, const std::string& session_id,
                                                   const telemetry::ReadBudget& budget);
// Up to 64 of those track corners by index, speeds in km/h; the budget
// checked before each row.
RowRead<std::vector<telemetry::HistoricalCornerDto>> read_session_track_corners(Connection& connection,
                                                                                const std::string& session_id,
                                                                                const telemetry::ReadBudget& budget);

// ---- the local lap manifest ----

// The manifest rows of a session's laps not removed in the cloud, the
// requested lap first then by id, up to the request's row limit, each
// through telemetry::read_local_manifest_lap. Runs with the budgeted read
// armed and the caller's transaction open; the cache belongs to the
// caller's read context. The first failing row ends the read with its kind;
// a stored lap id that is not the canonical lower-case hyphenated text of a
// UUID is invalid data.
std::expected<std::vector<telemetry::HistoricalLapDto>, telemetry::LapReadFailure> read_local_manifest_rows(
    Connection& connection, const telemetry::LocalManifestRequest& request, const telemetry::ReadBudget& budget,
    telemetry::BlobVerdictCache& cache);

// A column as stored: its value (NULL as none), or invalid data when it holds
// another type.
template <class T>
using StoredColumn = RowRead<std::optional<T>>;

// A sync state column: 0, 1 or 2 (NULL reads as 0); anything else is invalid.
RowRead<std::int64_t> read_sync_state(const StoredColumn<std::int64_t>& column);

// The sync state column of lap `lap_id` of `session_id`; none when the lap is
// not stored there.
RowRead<std::optional<StoredColumn<std::int64_t>>> read_lap_sync_column(Connection& connection,
                                                                        std::string_view lap_id,
                                                                        std::string_view session_id,
                                                                        const telemetry::ReadBudget& budget);

// The sim and sync state columns of a session of the scope; none when the
// scope has no such session.
struct ScopedSessionColumns {
    StoredColumn<std::string> sim;
    StoredColumn<std::int64_t> is_synced;
};
RowRead<std::optional<ScopedSessionColumns>> read_manifest_session_columns(Connection& connection,
                                                                           const std::string& session_id,
                                                                           const core::OwnerScope& scope,
                                                                           const telemetry::ReadBudget& budget);

// The sync states and the blob's length of a lap of the scope's own session;
// none when there is no such lap. A column of another type is invalid data.
struct ScopedLapBlobState {
    std::optional<std::int64_t> lap_synced;
    std::optional<std::int64_t> session_synced;
    std::int64_t blob_bytes = 0;
};
RowRead<std::optional<ScopedLapBlobState>> read_scoped_lap_blob_state(Connection& connection, const std::string& lap_id,
                                                                      const std::string& session_id,
                                                                      const core::OwnerScope& scope,
                                                                      const telemetry::ReadBudget& budget);

// The lap's blob and the columns the lap read seals it with; none when there
// is no such lap. A column of another type is invalid data.
struct StoredLapBlobRow {
    std::vector<std::uint8_t> blob;
    std::optional<std::string> sim;  // "iracing", "lmu" or none
    std::optional<std::int64_t> lap_time_ms;
    std::optional<std::int64_t> official_lap_time_ms;
    std::optional<std::int64_t> sim_clean;
    std::optional<std::int64_t> analysis_version;
    std::optional<std::string> chronology_json;  // none beyond 65,536 bytes
};
RowRead<std::optional<StoredLapBlobRow>> read_stored_lap_blob_row(Connection& connection, const std::string& lap_id,
                                                                  const std::string& session_id,
                                                                  const telemetry::ReadBudget& budget);

inline constexpr std::int64_t kLocalManifestCornerRowLimit = 10'001;

// The selected lap's corner rows by type and index up to the row limit: the
// decoded ones (at most telemetry::kMaxCompanionCorners held), how many were
// left out, and how many accepted ones are not straights. A row removed in
// the cloud is tombstoned; the budget is checked before each row.
struct LocalManifestCorners {
    std::vector<telemetry::HistoricalCornerDto> held;
    std::uint64_t dropped = 0;
    std::uint64_t counted = 0;  // accepted corners that are not straights
};
RowRead<LocalManifestCorners> read_local_manifest_corners(Connection& connection, const std::string& session_id,
                                                          const std::string& lap_id,
                                                          const telemetry::ReadBudget& budget);

// ---- the checks before a stored lap is served ----

// Whether the session, or the lap `lap_id` of the session, is removed in the
// cloud, seen only through the scope's own session rows. A missing row is
// invalid data; an unreadable one the budget's end or query failed.
RowRead<bool> read_session_or_lap_removed(Connection& connection, const std::string& session_id,
                                          const std::optional<std::string>& lap_id, const core::OwnerScope& scope,
                                          const telemetry::ReadBudget& budget);

// Whether the stored session or its lap `lap_id` is removed in the cloud;
// false when neither is stored. A lap stored under another session, or a
// sync state outside 0..2 (NULL reads as 0), is invalid data. The budget is
// checked after each row.
RowRead<bool> read_session_lap_removed(Connection& connection, const core::Uuid& session_id, const core::Uuid& lap_id,
                                       const telemetry::ReadBudget& budget);

// A lap's blob metadata: its sync state, its session's, its session id (36
// bytes long), its session's sim ("iracing" or "lmu") and its blob's length.
struct LapBlobMetadata {
    StoredColumn<std::int64_t> lap_synced;
    StoredColumn<std::int64_t> session_synced;
    StoredColumn<std::string> session_id;
    StoredColumn<std::string> sim;
    StoredColumn<std::int64_t> blob_bytes;  // NULL counts as unreadable
};
// None when the lap is not stored.
RowRead<std::optional<LapBlobMetadata>> read_lap_blob_metadata(Connection& connection, const std::string& lap_id,
                                                               const telemetry::ReadBudget& budget);
// The lap's blob; none when the lap is not stored in the session. A blob
// that does not read is the budget's end or query failed.
RowRead<std::optional<std::vector<std::uint8_t>>> read_lap_blob_of_session(Connection& connection,
                                                                           const std::string& lap_id,
                                                                           const std::string& session_id,
                                                                           const telemetry::ReadBudget& budget);

}  // namespace zv::storage
