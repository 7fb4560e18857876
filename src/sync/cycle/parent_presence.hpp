#pragma once

// What a child upload (session corners, programme results, engineer reports)
// does when the backend refuses a child because it does not know the
// child's session: count the refusal and, once it repeats or the session is
// held as uploaded here, ask the cloud whether it has the session. Deleted
// there: the session and its children are marked removed here. Unknown
// there: the session is registered again before its children. Present
// there: the refusals have another cause and the session's children wait
// until the program restarts.

#include "core/async.hpp"
#include "sync/service.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace zv::sync {

// From this count on a session's children are held back.
inline constexpr std::uint32_t kParentHeldBackCount = 3;

// Whether the session's children wait for a restart: its refusal count is
// above 2. False without an entry or when the count table's lock is poisoned.
bool parent_held_back(SyncService& service, std::string_view session_id);

// Called right after a child of `session_id` was refused for its missing
// parent. Counts the refusal; a session not uploaded here is looked up from
// its third refusal on, an uploaded one at once. Every failure is logged and
// swallowed; a failed look-up leaves the count as it is.
core::async::Task<void> resolve_parent_missing(SyncService& service, std::string access_token,
                                               std::string session_id);

}  // namespace zv::sync
