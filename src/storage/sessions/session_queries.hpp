#pragma once

// Session history pages, the start time of a session, its race link and its
// race facts.

#include "core/clock.hpp"
#include "storage/account_scope.hpp"
#include "storage/connection.hpp"
#include "storage/sessions/session_record.hpp"
#include "storage/time_text.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

inline constexpr std::uint32_t kMaxHistoryPageSize = 1000;

struct SessionHistoryRequest {
    std::uint32_t limit = 20;  // 1 .. kMaxHistoryPageSize
    std::uint32_t offset = 0;
    bool pending_only = false;
    // Only these sessions; an empty list gives an empty page.
    std::optional<std::vector<std::string>> ids;
    // On: the sessions of `scope` (signed out: of no account). Off: every
    // account's, and `scope` is ignored.
    bool owner_filter = true;
    std::optional<AccountScope> scope;
};

// Newest start first (ties by id, descending); sessions removed in the cloud
// never appear. A page size outside 1..1000 is refused before any statement runs.
Result<std::vector<SessionRecord>> session_history_page(Connection& connection, const SessionHistoryRequest& request,
                                                        const core::Clock& clock = system_clock());

// Absent when the session does not exist; a start that does not read as
// RFC 3339 gives kEarliestTime.
Result<std::optional<core::WallTime>> session_started_at(Connection& connection, std::string_view session_id);

// Rows changed (0 for a missing session). Leaves the sync state alone.
Result<int> set_session_race_link(Connection& connection, std::string_view session_id,
                                  std::optional<std::string_view> race_event_id,
                                  std::optional<std::string_view> practice_type);

// Absent facts write nothing. Runs inside the caller's transaction.
Result<void> upsert_session_race_facts(Connection& connection, std::string_view session_id,
                                       std::optional<std::string_view> facts_json,
                                       const core::Clock& clock = system_clock());

}  // namespace zv::storage
