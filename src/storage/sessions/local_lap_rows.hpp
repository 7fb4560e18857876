#pragma once

// Decoding of the stored session and lap rows that the lap reads take
// straight from the local database: the owner-scoped session header, the
// lap row, the typed column readers they are built from and the `sim`
// column. Every reader gives a typed value
// or one failure kind and leaves the connection usable.

#include "core/owner_scope.hpp"
#include "core/simulator_kind.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"
#include "storage/connection.hpp"
#include "telemetry/historical_native.hpp"
#include "telemetry/read_budget.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zv::storage {

using telemetry::LapReadFailure;

template <class T>
using RowRead = std::expected<T, LapReadFailure>;

inline constexpr std::size_t kSessionTextCap = 512;
inline constexpr std::size_t kTimeTextCap = 128;
inline constexpr std::int64_t kMaxLocalLapTimeMs = 3'599'999;

struct LocalSessionHeader {
    core::SimulatorKind simulator = core::SimulatorKind::iracing;
    std::uint8_t sync_state = 0;  // 0 or 1
    telemetry::DetailSession session;  // the session context of the history detail shapes

    bool operator==(const LocalSessionHeader&) const = default;
};

struct LocalLapRow {
    core::Uuid lap_id;
    std::optional<std::uint32_t> lap_number;
    std::optional<std::uint32_t> lap_time_ms;           // only 1..3,599,999
    std::optional<std::uint32_t> official_lap_time_ms;  // only 1..3,599,999
    std::optional<bool> valid;
    std::optional<bool> sim_clean;
    std::optional<bool> out_lap;
    std::optional<bool> in_lap;
    std::optional<std::string> created_at;

    bool operator==(const LocalLapRow&) const = default;
};

// The session `session_id` if the scope owns it (no owner: only sessions
// without one; an owner: the same owner and environment), not removed in
// the cloud (removed otherwise), of the requested simulator (invalid data
// otherwise). A statement failure is the budget's end or query failed; no
// row is not found.
RowRead<LocalSessionHeader> read_catalogue_session_header(Connection& connection,
                                                          std::string_view session_id,
                                                          const core::OwnerScope& scope,
                                                          core::SimulatorKind requested,
                                                          const telemetry::ReadBudget& budget);

// One row of the callers' lap query, columns id, lap_number, lap_time_ms,
// official_lap_time_ms, is_valid, sim_clean, is_out_lap, is_in_lap and
// substr(created_at,1,129), in this order. The id must be the canonical
// lower-case hyphenated text of a UUID (the nil UUID passes here).
RowRead<LocalLapRow> decode_local_lap_row(const Statement& row);

// "iracing" or "lmu", exactly; anything else is invalid data.
RowRead<core::SimulatorKind> parse_sim_column(std::string text);

// A statement's result inside a budgeted read: its value, or the failure to
// report (the budget's end, else query failed); the database error is dropped.
template <class T>
std::expected<T, telemetry::LapReadFailure> map_read_failure(Result<T> result,
                                                              const telemetry::ReadBudget& budget) {
    if (!result) return std::unexpected(telemetry::failure_after_query_error(budget));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// A statement prepared and bound inside a budgeted read; failures mapped as
// map_read_failure does.
template <class... Args>
std::expected<Statement, telemetry::LapReadFailure> prepare_budgeted(Connection& connection,
                                                                             std::string_view sql,
                                                                             const telemetry::ReadBudget& budget,
                                                                             const Args&... args) {
    auto statement = ZV_TRY(map_read_failure(connection.prepare(sql), budget));
    ZV_TRY(map_read_failure(statement.bind_all(args...), budget));
    return statement;
}

// ---- column readers: a failed conversion is invalid data ----

RowRead<std::string> read_text_column(const Statement& row, int column);
// A text longer than `cap` bytes is too large.
RowRead<std::optional<std::string>> read_capped_text_column(const Statement& row, int column,
                                                            std::size_t cap);
RowRead<std::int64_t> read_integer_column(const Statement& row, int column);
RowRead<std::optional<std::int64_t>> read_optional_integer_column(const Statement& row, int column);
// Not negative.
RowRead<std::optional<std::uint64_t>> read_count_column(const Statement& row, int column);
// 0 to 4,294,967,295.
RowRead<std::optional<std::uint32_t>> read_small_count_column(const Statement& row, int column);
// REAL, or INTEGER converted.
RowRead<std::optional<double>> read_real_column(const Statement& row, int column);
// 0, 1 or NULL.
RowRead<std::optional<bool>> read_flag_column(const Statement& row, int column);
// A lap time outside 1..3,599,999 ms reads as absent, not as a failure.
RowRead<std::optional<std::uint32_t>> read_lap_time_column(const Statement& row, int column);

}  // namespace zv::storage
