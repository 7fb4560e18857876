#pragma once

// The rows of the local history browser: a page of the scope's sessions that
// still carry telemetry (newest start first), one session's state, and a
// page of its laps that carry telemetry (in lap order), each continued after
// the key of the last row the previous page listed. Columns that do not read
// as their type are invalid data; the budget is checked before each row is
// handed on.

#include "core/owner_scope.hpp"
#include "storage/connection.hpp"
#include "storage/sessions/local_lap_rows.hpp"
#include "telemetry/read_budget.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zv::storage {

inline constexpr std::int64_t kBrowserSessionRows = 51;
inline constexpr std::int64_t kBrowserLapRows = 101;

// Where a page continues: after the row with this order (start epoch, or lap
// number) and id.
struct BrowserKey {
    std::int64_t order = 0;
    std::string id;
};

struct BrowserSessionRow {
    std::string id;  // 36 bytes of text
    std::string sim;  // "iracing" or "lmu"
    std::string track_name;  // at most 512 characters, empty when not text
    std::string car_name;
    std::optional<std::string> started_at;  // at most 128 characters, none when not text
    std::int64_t start_epoch = 0;  // 0 when the start does not parse
    std::int64_t lap_count = 0;
};

RowRead<void> read_browser_sessions(Connection& connection, const core::OwnerScope& scope,
                                    const std::optional<BrowserKey>& after, const telemetry::ReadBudget& budget,
                                    const std::function<RowRead<void>(const BrowserSessionRow&)>& take);

struct BrowserSessionState {
    std::optional<std::string> sim;
    std::optional<std::int64_t> is_synced;
};

// The session `session_id` of the scope, none when it has no row there.
RowRead<std::optional<BrowserSessionState>> read_browser_session(Connection& connection, std::string_view session_id,
                                                                 const core::OwnerScope& scope,
                                                                 const telemetry::ReadBudget& budget);

// The laps of the session that carry telemetry and are not removed.
RowRead<std::int64_t> count_browser_laps(Connection& connection, std::string_view session_id,
                                         const telemetry::ReadBudget& budget);

struct BrowserLapRow {
    std::string id;  // 36 bytes of text
    std::int64_t lap_number = 0;  // 0 to 4,294,967,295
    // The official time when it is 1 to 3,599,999 ms, else the lap time when
    // it is, else none.
    std::optional<std::int64_t> lap_time_ms;
    // Each 0 or 1, none for any other value.
    std::optional<std::int64_t> is_valid;
    std::optional<std::int64_t> is_out_lap;
    std::optional<std::int64_t> is_in_lap;
    std::optional<std::int64_t> sim_clean;
};

RowRead<void> read_browser_laps(Connection& connection, std::string_view session_id,
                                const std::optional<BrowserKey>& after, const telemetry::ReadBudget& budget,
                                const std::function<RowRead<void>(const BrowserLapRow&)>& take);

}  // namespace zv::storage
