#pragma once

// Marks a stored session as practice for a race of the driver's calendar:
// only locally for a session the cloud never saw, first in the cloud and
// then locally for one it knows.

#include "core/async.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace zv::sync {

inline constexpr std::string_view kCloudSessionsPath = "/rest/v1/desktop_sessions";

// {"practice_type":…,"race_event_id":…}
std::string session_race_link_body(std::string_view race_event_id, std::string_view practice_type);

// SessionNotOwned when the session is not stored or not the signed-in
// account's (signed out: not unowned), or when the cloud changed no row of
// this account; nothing changed then. A session the cloud knows needs
// canonical UUIDs for its id and the user's (InvalidData otherwise). Every
// other error leaves the local row as it was, except Database after the
// cloud took the link: the two links then differ until the next call.
core::async::Task<std::expected<void, SyncError>> patch_session_race_link(SyncService& service, std::string session_id,
                                                                          std::string race_event_id,
                                                                          std::string practice_type);

}  // namespace zv::sync
