/*
 * Lists three commands in the command table: reading a long operation's progress, asking one to
 * stop, and reading the account's display name. Each handler takes a single string argument and
 * passes it on through file_command. The two operation commands work on the same registry in
 * AppState and answer on the spot, while the identity command returns what its own function gives.
 */
#include "commands/command_rows.hpp"

#include "commands/account/account_identity.hpp"
#include "commands/files/ibt_process.hpp"
#include "core/operations.hpp"
#include "sync/service.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace zv::commands::rows {

namespace {

using commands::CommandReply;

// Owners in the command table: the account identity keeps the owner of the
// iRacing file rows it was first listed with; operations have their own.
constexpr CommandOwner kAccountCommandOwner = CommandOwner::iracing_files;
constexpr CommandOwner kOperationCommandOwner = CommandOwner::app_services;

void get_account_identity(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string expected) {
            // The service is passed by reference here, not as a shared pointer, so the pointer
            // must not be null.
            return commands::get_account_identity(*s.sync_service, std::move(expected));
        },
        arg("expectedAuthScopeRevision"));
}

void get_operation_progress(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string id) {
            // The answer is already known at this point, so ready wraps a finished reply instead
            // of starting any work.
            return ready(CommandReply(commands::get_operation_progress(*s.operations, id)));
        },
        arg("operationId"));
}

void cancel_operation(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string id) {
            // The reply tells only how the request was taken; the operation's further course is
            // read with get_operation_progress under the same id.
            return ready(CommandReply(core::cancel_operation_command(*s.operations, id)));
        },
        arg("operationId"));
}

}  // namespace

// Each row needs AppState, since the bodies above reach the registry and the sync service through
// it.
std::vector<CommandRow> session_command_rows() {
    return {
        {"get_operation_progress", kOperationCommandOwner, ExecutionClass::task, get_operation_progress,
         {.summary = "A snapshot of a long operation, or null once it has left the registry.",
          .args = "operationId: string",
          .answer = "OperationProgress | null"}, kNeedsAppState},
        {"cancel_operation", kOperationCommandOwner, ExecutionClass::task, cancel_operation,
         {.summary = "Asks a long operation to stop.", .args = "operationId: string", .answer = "bool"},
         kNeedsAppState},
        {"get_account_identity", kAccountCommandOwner, ExecutionClass::task, get_account_identity,
         {.summary = "The display name of the signed-in account, read from the backend.",
          .args = "expectedAuthScopeRevision: string",
          .answer = "{username: string | null}; rejects with an error text or a command error"}, kNeedsAppState},
    };
}

}  // namespace zv::commands::rows
