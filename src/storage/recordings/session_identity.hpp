#pragma once

// Which stored session a processed session lands on: the session of an
// earlier import of the same source content, the session the file was tied to
// before, an earlier row of the same drive, or a new row of the signed-in
// account; and refreshing that row's car, track and simulator ids. All of it
// runs inside the caller's write transaction.

#include "storage/connection.hpp"
#include "storage/recordings/processing_error.hpp"
#include "storage/recordings/session_identity_journal.hpp"
#include "telemetry/processed.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zv::storage {

inline constexpr std::string_view kLapChronologyAmbiguous = "LAP_CHRONOLOGY_AMBIGUOUS";

std::expected<std::string, ProcessedSessionError> resolve_batch_session(Connection& connection,
                                                                        const telemetry::ProcessedSession& session);

// Refuses the session when any key names a lap of it stored without chronology.
std::expected<void, ProcessedSessionError> check_legacy_lap_keys(Connection& connection,
                                                                 std::span<const telemetry::LegacyLapKey> keys,
                                                                 std::string_view session_id);

// Copies car and track details onto the row, then the simulator's own ids of
// the one consistent journal entry that saw this session, if there is one.
Result<void> update_session_identity(Connection& connection, std::string_view session_id,
                                     const telemetry::ProcessedSession& session,
                                     const SessionIdentityJournal& journal = session_identity_journal());

}  // namespace zv::storage
