#pragma once

// The History view's local reads: the newest sessions, pages of them, the
// sessions removed in the cloud and one session's laps with their upload
// state. Each read first brings the database's account scope in line with
// the signed-in account, then queries under the one database lock.

#include "commands/history/history_rows.hpp"
#include "commands/command_reply.hpp"
#include "commands/local_read.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/sync_state.hpp"
#include "storage/connection.hpp"
#include "storage/sessions/session_record.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::commands {

// Realigns the connection's account scope with the signed-in account when
// they differ. The error is a command error's JSON text.
std::expected<void, std::string> ensure_history_account_stamp(storage::Connection& connection,
                                                              const std::optional<core::AccountKey>& account);

// The 20 newest sessions of the signed-in account (signed out: of no account).
core::async::Task<CommandReply> get_session_history(LocalRead local);
// {sessions, total, hasMore}; a limit outside 1..1000 is a database error.
core::async::Task<CommandReply> get_session_history_paginated(LocalRead local, std::uint32_t limit,
                                                              std::uint32_t offset, bool pending_only);
core::async::Task<CommandReply> get_deleted_session_history(LocalRead local);
core::async::Task<CommandReply> get_laps_for_session(LocalRead local, std::string session_id);

}  // namespace zv::commands
