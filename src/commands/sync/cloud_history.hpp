#pragma once

// The History view's cloud lists: one page of the sessions the backend holds
// for the signed-in account and the laps of one cloud session, written as
// the same rows as the local history; and the full sync verification.
// Rows read for one account are never answered after another signed in.

#include "commands/history/history_rows.hpp"
#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "sync/reads/retrieval.hpp"
#include "sync/service.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::commands {

inline constexpr std::string_view kAccountChangedReadingHistory = "Account changed while reading History.";
inline constexpr std::string_view kAccountChangedReadingLaps = "Account changed while reading laps.";

// A cloud session as the History view lists it: uploaded, not deleted,
// "iracing" when the cloud names no simulator; upload-complete still unset.
SessionHistoryRow cloud_session_history_row(const sync::CloudSessionRow& session);
// A cloud lap as listed; none when it has no usable lap time.
std::optional<LapHistoryRow> cloud_lap_history_row(const sync::CloudLapRow& lap);

// SessionHistoryPage {sessions, total, hasMore}.
core::async::Task<CommandReply> get_cloud_session_history(sync::SyncService& service, std::int32_t limit,
                                                          std::int32_t offset, std::string expected_revision);
// [LapHistoryRow] of a cloud session.
core::async::Task<CommandReply> get_cloud_laps_for_session(sync::SyncService& service, std::string session_id,
                                                           std::string expected_revision);
// The full verification's report as it is.
// The quick check of the account's synced sessions against the cloud's count; changes nothing.
core::async::Task<CommandReply> verify_sync_health(sync::SyncService& service);

core::async::Task<CommandReply> verify_sync_full(sync::SyncService& service, std::string expected_revision);

}  // namespace zv::commands
