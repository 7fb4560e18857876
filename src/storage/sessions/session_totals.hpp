#pragma once

// Keeping a session row consistent with its laps: its end time when a file
// is stored again (which queues the session for upload again), and its lap
// total and best lap. Both run inside the caller's transaction.

#include "core/clock.hpp"
#include "storage/connection.hpp"

#include <optional>
#include <string_view>

namespace zv::storage {

// Sets the end time (an absent one keeps the stored time), moves the session
// back to "waiting for upload" unless it was removed in the cloud, then
// recounts its totals. A missing session is the no-row error.
Result<int> update_session_end(Connection& connection, std::string_view session_id,
                               std::optional<core::WallTime> ended_at);

// Rows changed (0 or 1). The total counts every lap not removed in the cloud;
// the best lap is the fastest valid lap that is neither an out nor an in lap,
// preferring laps the simulator did not mark unclean, and takes the
// simulator's official time where there is one.
Result<int> recount_session_totals(Connection& connection, std::string_view session_id);

}  // namespace zv::storage
