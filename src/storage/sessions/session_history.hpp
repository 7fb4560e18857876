#pragma once

// What the History view reads beside the session pages: how many sessions a
// page request matches, whether an uploaded session still has laps waiting,
// the sessions removed in the cloud, and one session's laps with their upload
// state. All of them see only the sessions of the given scope (signed out:
// the sessions of no account).

#include "core/clock.hpp"
#include "storage/account_scope.hpp"
#include "storage/connection.hpp"
#include "storage/sessions/session_record.hpp"
#include "storage/time_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

// Sessions a history page of that kind counts: waiting for upload only, or
// every session not removed in the cloud.
Result<std::uint32_t> count_history_sessions(Connection& connection, bool pending_only,
                                             const std::optional<AccountScope>& scope);

// Sessions removed in the cloud, newest start first.
Result<std::vector<SessionRecord>> deleted_session_history(Connection& connection,
                                                           const std::optional<AccountScope>& scope,
                                                           const core::Clock& clock = system_clock());

enum class LapUploadState : std::uint8_t { uploaded, stuck, parked, pending };

struct LapHistoryRecord {
    std::string id;
    std::uint32_t lap_number = 0;
    // The official time where the simulator gave one.
    std::uint32_t lap_time_ms = 0;
    bool is_valid = false;
    bool is_out_lap = false;
    bool is_in_lap = false;
    bool is_synced = false;
    LapUploadState upload_state = LapUploadState::pending;
};

// The session's laps by lap number; an unknown session, or one outside the
// scope, has none. Laps removed in the cloud are left out.
Result<std::vector<LapHistoryRecord>> session_lap_history(Connection& connection, std::string_view session_id,
                                                          const std::optional<AccountScope>& scope);

}  // namespace zv::storage
