#pragma once

// The delete commands of the signed-in account: one lap or one session,
// wherever it lives (only here, only in the cloud, or both), and a selection
// of cloud sessions deleted in the background with "delete:progress" events.
// Each is confirmed by the auth-scope revision the front end last saw and
// holds the sync exclusion while it deletes. Local rows are never removed:
// a deleted lap or session stays as a tombstone (is_synced 2).

#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "core/event_emitter.hpp"
#include "core/operations.hpp"
#include "files/locked_file.hpp"
#include "sync/service.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv::commands {

inline constexpr std::string_view kDeleteProgressEvent = "delete:progress";
// How long a finished bulk deletion stays readable before it leaves the registry.
inline constexpr std::chrono::seconds kDeletionOperationLinger{30};
inline constexpr std::chrono::milliseconds kBulkDeletionStartDelay{100};

struct DeletionServices {
    std::shared_ptr<sync::SyncService> service;
    // Only the bulk deletion uses the registry, the events and the executor.
    core::SharedOperationRegistry registry;
    // Empty: no application; nothing is emitted.
    core::EventEmitter emit;
    core::async::Executor executor;
    // How long the sync exclusion is waited for.
    std::chrono::nanoseconds exclusion_wait = std::chrono::seconds(10);
    // The bulk runner's pauses (start delay, linger); the runtime's timer in production.
    files::LockedFileWait wait = files::runtime_wait();
};

// JSON null, or the refusal (a plain sentence or a command error's JSON).
core::async::Task<CommandReply> delete_lap(DeletionServices services, std::string lap_id,
                                           std::string expected_auth_scope_revision);

// {"lapsDeleted","blobsDeleted","errors"}, or the refusal. A session whose
// earlier cloud delete was never confirmed is sent to the cloud again rather
// than answered as already deleted.
core::async::Task<CommandReply> delete_session(DeletionServices services, std::string session_id,
                                               std::string expected_auth_scope_revision);

// Checks the selection against a fresh deletion inventory, registers the
// operation and starts run_bulk_session_deletion; the operation result
// {"operationId","total","succeeded","failed","errors"}, or the refusal.
core::async::Task<CommandReply> delete_sessions_bulk(DeletionServices services, std::vector<std::string> session_ids,
                                                     std::string expected_auth_scope_revision);

// Deletes the sessions one after the other for the account of
// `account_epoch`; the first failure stops the run. Ends by removing the
// operation from the registry after the linger.
core::async::Task<void> run_bulk_session_deletion(DeletionServices services, core::OperationHandle operation,
                                                  std::vector<std::string> session_ids, std::uint64_t account_epoch);

}  // namespace zv::commands
