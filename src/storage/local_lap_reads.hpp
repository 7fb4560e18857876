#pragma once

// The reads of stored laps that the lap and history reads make under a read
// budget: each takes the held connection and the budget, checks the budget
// where the read may run long, and gives typed rows or one failure kind (a
// failed statement is the budget's end or query failed).

#include "storage/connection.hpp"
#include "storage/local_lap_rows.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/historical_native.hpp"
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

// The sync state of lap `lap_id` of `session_id` as stored (an integer);
// none when the lap is not stored there.
RowRead<std::optional<std::int64_t>> read_lap_sync_state(Connection& connection, std::string_view lap_id,
                                                         std::string_view session_id,
                                                         const telemetry::ReadBudget& budget);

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

}  // namespace zv::storage
