#pragma once

// The History view's two lists of sessions that wait for the driver: orphans
// (uploaded here, missing from the cloud at the last full verification),
// which can be hidden or put back into the upload queue, and unowned
// sessions (recorded while nobody was signed in), which can be given to the
// signed-in account. Every command names the auth-scope revision the front
// end showed; the writing ones check the account again once they hold the
// database, so a sign-in that came in between changes nothing.

#include "commands/command_reply.hpp"
#include "commands/local_read.hpp"
#include "core/async.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv::commands {

inline constexpr std::string_view kAccountChangedRefreshHistory = "Account changed. Refresh History.";
inline constexpr std::string_view kNotListedOrphan = "That session is not in your list of sessions only on this PC.";
// Ids one adopt call may name.
inline constexpr std::size_t kMaxAdoptIds = 1000;

// {"checkedAt": text or null, "sessions": [SessionHistoryRow]}: the pending
// orphans still marked uploaded; empty while signed out.
core::async::Task<CommandReply> get_orphan_sessions(LocalRead local, std::string expected_revision);
// Hides a listed orphan; null.
core::async::Task<CommandReply> dismiss_orphan_session(LocalRead local, std::string session_id,
                                                       std::string expected_revision);
// Puts a listed orphan of the account back into the upload queue and drops
// it from the orphan record; whether it was requeued.
core::async::Task<CommandReply> requeue_orphan_session(LocalRead local, std::string session_id,
                                                       std::string expected_revision);
// [UnownedSessionRow]; empty while signed out.
core::async::Task<CommandReply> get_unowned_sessions(LocalRead local, std::string expected_revision);
// Whether the session got the signed-in account as owner.
core::async::Task<CommandReply> adopt_unowned_session(LocalRead local, std::string session_id,
                                                      std::string expected_revision);
// How many of the sessions got the signed-in account as owner; all in one
// transaction.
core::async::Task<CommandReply> adopt_unowned_sessions(LocalRead local, std::vector<std::string> session_ids,
                                                       std::string expected_revision);

}  // namespace zv::commands
