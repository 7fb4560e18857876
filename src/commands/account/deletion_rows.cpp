/*
 * Registers the three delete commands and adapts their raw invocations to the typed functions.
 * Each row names a wrapper that hands file_command a lambda and one extractor per argument; the
 * lambda builds a DeletionServices from the application state and starts the matching task. The
 * extractors stand in the order of the lambda's parameters, so the two have to be changed
 * together.
 */
#include "commands/command_rows.hpp"

#include "commands/account/deletion.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zv::commands::rows {

namespace {

constexpr CommandOwner kDeletionCommandOwner = CommandOwner::account;

// Copies the handles out of the application state, so the task works on its own set.
// exclusion_wait and wait are not set and keep their defaults, a 10 second wait for the sync
// exclusion and the runtime's timer.
commands::DeletionServices deletion_services_of(const AppState& s) {
    commands::DeletionServices services;
    services.service = s.sync_service;
    services.registry = s.operations;
    services.emit = s.emit;
    services.executor = s.executor;
    return services;
}

void delete_lap(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string lap_id, std::string revision) {
            // The commands:: qualifier is needed: a bare delete_lap here would name the wrapper
            // itself.
            return commands::delete_lap(deletion_services_of(s), std::move(lap_id), std::move(revision));
        },
        arg("lapId"), arg("expectedAuthScopeRevision"));
}

void delete_session(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string session_id, std::string revision) {
            return commands::delete_session(deletion_services_of(s), std::move(session_id), std::move(revision));
        },
        arg("sessionId"), arg("expectedAuthScopeRevision"));
}

// The ids are read as a JSON array of strings through json_arg, while the revision goes through
// arg.
void delete_sessions_bulk(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::vector<std::string> session_ids, std::string revision) {
            return commands::delete_sessions_bulk(deletion_services_of(s), std::move(session_ids), std::move(revision));
        },
        [](const Invocation& call) { return json_arg<std::vector<std::string>>(call, "sessionIds"); },
        arg("expectedAuthScopeRevision"));
}

}  // namespace

// The args texts repeat the keys the wrappers read, so a renamed key has to be changed in both
// places.
std::vector<CommandRow> deletion_command_rows() {
    return {
        {"delete_lap", kDeletionCommandOwner, ExecutionClass::task, delete_lap,
         {.summary = "Deletes one lap of the account here, in the cloud or both; the local rows stay as a tombstone.",
          .args = "lapId: string, expectedAuthScopeRevision: string",
          .answer = "null; rejects with a plain text or a command error"}, kNeedsAppState},
        {"delete_session", kDeletionCommandOwner, ExecutionClass::task, delete_session,
         {.summary = "Deletes one session of the account here, in the cloud or both; a cloud delete that was never "
                     "confirmed is sent again.",
          .args = "sessionId: string, expectedAuthScopeRevision: string",
          .answer = "{lapsDeleted, blobsDeleted, errors}; rejects with a plain text or a command error"},
         kNeedsAppState},
        {"delete_sessions_bulk", kDeletionCommandOwner, ExecutionClass::task, delete_sessions_bulk,
         {.summary = "Checks a selection of cloud sessions against a fresh deletion inventory and deletes them one "
                     "after the other in the background; the first failure stops the run.",
          .args = "sessionIds: string[], expectedAuthScopeRevision: string",
          .answer = "{operationId, total, succeeded, failed, errors}; rejects with a plain text or a command error",
          .events = "delete:progress"}, kNeedsAppState},
    };
}

}  // namespace zv::commands::rows
