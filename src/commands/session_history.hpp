#pragma once

// The History view's local reads: the newest sessions, pages of them, the
// sessions removed in the cloud and one session's laps with their upload
// state. Each read first brings the database's account scope in line with
// the signed-in account, then queries under the one database lock.

#include "commands/ibt_command_reply.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/sync_state.hpp"
#include "storage/connection.hpp"
#include "storage/session_record.hpp"
#include "sync/service.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::commands {

// One session as the History view shows it; the cloud reads fill the same record.
struct SessionHistoryRow {
    std::string id;
    std::string track_name;
    std::optional<std::string> track_config{};
    std::string car_name;
    std::string session_type;
    core::WallTime started_at{};
    std::uint32_t total_laps = 0;
    std::optional<std::uint32_t> best_lap_time_ms{};
    bool is_synced = false;
    bool upload_complete = false;
    bool cloud_deleted = false;
    std::string sim = "iracing";
};

// A stored session as a history row; a start that did not read stands as `now`.
SessionHistoryRow history_row_of(const storage::SessionRecord& session, core::WallTime now);
core::Json session_history_row_json(const SessionHistoryRow& row);

// Realigns the connection's account scope with the signed-in account when
// they differ. The error is a command error's JSON text.
std::expected<void, std::string> ensure_history_account_stamp(storage::Connection& connection,
                                                              const std::optional<core::AccountKey>& account);

// Sets each row's upload-complete flag: uploaded and no lap left waiting.
std::expected<void, std::string> fill_upload_complete(storage::Connection& connection,
                                                      std::vector<SessionHistoryRow>& rows);

// "m:ss.mmm" of a lap time.
std::string format_lap_time(std::uint32_t ms);

// The 20 newest sessions of the signed-in account (signed out: of no account).
core::async::Task<CommandReply> get_session_history(std::shared_ptr<sync::SyncService> service);
// {sessions, total, hasMore}; a limit outside 1..1000 is a database error.
core::async::Task<CommandReply> get_session_history_paginated(std::shared_ptr<sync::SyncService> service,
                                                              std::uint32_t limit, std::uint32_t offset,
                                                              bool pending_only);
core::async::Task<CommandReply> get_deleted_session_history(std::shared_ptr<sync::SyncService> service);
core::async::Task<CommandReply> get_laps_for_session(std::shared_ptr<sync::SyncService> service,
                                                     std::string session_id);

}  // namespace zv::commands
