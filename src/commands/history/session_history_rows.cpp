/*
 * Binds the four History reads to their command names. Each handler passes its invocation to
 * file_command with a lambda that builds a local read from the application's sync service and
 * starts the matching read, followed by the arguments that lambda expects. The table at the end
 * pairs each name with its handler, its owner and the text that describes it.
 */
#include "commands/command_rows.hpp"

#include "commands/history/session_history.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace zv::commands::rows {

namespace {

constexpr CommandOwner kHistoryCommandOwner = CommandOwner::app_services;

// The handlers share their names with the reads they start, so the calls spell out `commands::` to
// mean the outer function.
void get_session_history(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv),
                 [](AppState& s) { return commands::get_session_history(commands::local_read_of(s.sync_service)); });
}

void get_session_history_paginated(CommandServices& services, Invocation&& inv) {
    // The arguments at the end match the lambda's parameters by position. `limit` and `offset`
    // have the same type, so swapping them would still compile and would ask for the wrong page.
    file_command(
        services, std::move(inv),
        [](AppState& s, std::uint32_t limit, std::uint32_t offset, std::optional<bool> pending_only) {
            // Leaving out pendingOnly asks for all sessions, the same as false.
            return commands::get_session_history_paginated(commands::local_read_of(s.sync_service), limit, offset,
                                                           pending_only.value_or(false));
        },
        typed_arg<std::uint32_t>("limit"), typed_arg<std::uint32_t>("offset"),
        typed_arg<std::optional<bool>>("pendingOnly"));
}

void get_deleted_session_history(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv), [](AppState& s) {
        return commands::get_deleted_session_history(commands::local_read_of(s.sync_service));
    });
}

void get_laps_for_session(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string session_id) {
            // The id is moved into the read, whose coroutine takes it by value and so owns it
            // across the wait for the lock.
            return commands::get_laps_for_session(commands::local_read_of(s.sync_service), std::move(session_id));
        },
        arg("sessionId"));
}

}  // namespace

std::vector<CommandRow> history_command_rows() {
    return {
        {"get_session_history", kHistoryCommandOwner, ExecutionClass::task, get_session_history,
         {.summary = "The 20 newest local sessions of the signed-in account.",
          .answer = "SessionHistoryRow[]; rejects with a command error"}, kNeedsAppState},
        {"get_session_history_paginated", kHistoryCommandOwner, ExecutionClass::task, get_session_history_paginated,
         {.summary = "One page of the local sessions, newest first; optionally only those waiting for upload.",
          .args = "limit: number, offset: number, pendingOnly?: bool",
          .answer = "{sessions: SessionHistoryRow[], total, hasMore}; rejects with a command error"}, kNeedsAppState},
        {"get_deleted_session_history", kHistoryCommandOwner, ExecutionClass::task, get_deleted_session_history,
         {.summary = "The local sessions removed in the cloud.",
          .answer = "SessionHistoryRow[]; rejects with a command error"}, kNeedsAppState},
        {"get_laps_for_session", kHistoryCommandOwner, ExecutionClass::task, get_laps_for_session,
         {.summary = "A session's laps with their upload state.",
          .args = "sessionId: string",
          .answer = "LapHistoryRow[] ({id, lapNumber, lapTimeMs, isValid, isOutLap, isInLap, isSynced, "
                    "uploadState}); rejects with a command error"}, kNeedsAppState},
    };
}

}  // namespace zv::commands::rows
