#pragma once

// The seven commands of an imported lap save: prepare (store the lap here),
// execute (send it to the backend once), status and cleanup (ask the backend
// what became of it), list and cancel, and the acknowledgement of a terminal
// outcome (forget the local copy). Each answers its reply JSON, or the
// failure reply {"error","outcome"} as the call's rejection.

#include "workspace/imported_save_records.hpp"
#include "commands/history/imported_save_host.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "sync/reads/imported_save_reply.hpp"

#include <expected>
#include <string>

namespace zv::commands {

using ImportedSaveReply = std::expected<core::Json, core::Json>;

enum class FollowupMode : std::uint8_t { status, cleanup };

// The follow-up behind status and cleanup: admits the request id, loads the
// stored save, asks the backend, and records a terminal outcome when the
// answer carries one. A cleanup failure once the race began is uncertain.
core::async::Task<SaveCommandResult<sync::FollowupReply>> run_imported_save_followup(
    ImportedSaveServices services, std::string window_label, workspace::ReadSaveRequest request, FollowupMode mode);

core::async::Task<ImportedSaveReply> status_imported_lap_save(ImportedSaveServices services, std::string window_label,
                                                              workspace::ReadSaveRequest request);
core::async::Task<ImportedSaveReply> cleanup_imported_lap_save(ImportedSaveServices services, std::string window_label,
                                                               workspace::ReadSaveRequest request);
core::async::Task<ImportedSaveReply> list_imported_lap_save_operations(ImportedSaveServices services,
                                                                       std::string window_label,
                                                                       workspace::ListSaveRequest request);
core::async::Task<ImportedSaveReply> cancel_imported_lap_save(ImportedSaveServices services, std::string window_label,
                                                              workspace::CancelSaveRequest request);
core::async::Task<ImportedSaveReply> ack_imported_lap_save_terminal(ImportedSaveServices services,
                                                                    std::string window_label,
                                                                    workspace::ReadSaveRequest request);
core::async::Task<ImportedSaveReply> prepare_imported_lap_save(ImportedSaveServices services, std::string window_label,
                                                               workspace::PrepareSaveRequest request);
core::async::Task<ImportedSaveReply> execute_imported_lap_save(ImportedSaveServices services, std::string window_label,
                                                               workspace::ExecuteSaveRequest request);

}  // namespace zv::commands
