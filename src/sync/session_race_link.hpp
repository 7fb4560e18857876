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
// account's (signed out: not unowned); nothing changed then, nor on any
// other error. A cloud change whose local write then fails still succeeds:
// the cloud keeps the new link, the local row its old one.
core::async::Task<std::expected<void, SyncError>> patch_session_race_link(SyncService& service, std::string session_id,
                                                                          std::string race_event_id,
                                                                          std::string practice_type);

}  // namespace zv::sync
