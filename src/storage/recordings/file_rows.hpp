#pragma once

// The telemetry file rows (ibt_files, lmu_files) as they meet the sessions
// stored from them: a file becomes ready once its session is stored, and the
// pipelines look up which session a file gave.

#include "storage/connection.hpp"
#include "telemetry/processed.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zv::storage {

// Ties the file row to its stored session and marks it ready. Only a row that
// is being processed (or already ready) may become ready; any other state, a
// missing row, or a named session that does not exist gives the no-row error,
// so the batch store that calls this inside its transaction rolls back.
Result<void> mark_file_ready(Connection& connection, const telemetry::TelemetryFileRef& file,
                             std::string_view stored_session_id, std::string_view track_name,
                             std::string_view car_name, std::string_view now);

// The session of a file row; none without a row or without a session.
Result<std::optional<std::string>> file_session_id(Connection& connection, core::SimulatorKind kind,
                                                   std::string_view file_id);

// Whether the one-time correction of stored iRacing session start times has run.
Result<bool> start_backfill_done(Connection& connection);

}  // namespace zv::storage
