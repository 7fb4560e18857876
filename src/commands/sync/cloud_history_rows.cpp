/*
 * Builds the command rows for cloud history, orphaned and unowned sessions, and sync verification.
 * Commands that share an argument shape share a template entry, revision_command or
 * session_command, with the body as template argument; the others have an entry of their own.
 * Either way file_command decodes the arguments and the body answers as a task. Apart from
 * verify_sync_health, each command carries the revision of the sign-in that the front end expects,
 * which the bodies check before they act.
 */
#include "commands/command_rows.hpp"

#include "commands/sync/cloud_history.hpp"
#include "commands/local_read.hpp"
#include "commands/sync/orphan_sessions.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zv::commands::rows {

namespace {

constexpr CommandOwner kCloudHistoryOwner = CommandOwner::app_services;

// Kept in one place so that the entries below cannot differ in the key they read. It must match
// the argument name in the documentation texts.
auto revision_arg() { return arg("expectedAuthScopeRevision"); }

// Makes a decoder for a JSON argument of type T. The lambda copies the view, not the characters,
// so the key must outlive the decoder; the string literals passed below do.
template <class T>
auto typed_arg(std::string_view key) {
    return [key](const Invocation& inv) { return json_arg<T>(inv, key); };
}

// What a command body takes of the application: the whole service, or only
// the local reads for a command that reaches no further.
struct ServiceArg {
    AppState& s;
    // The two conversions are implicit on purpose: the first parameter type of the body picks one
    // at compile time. verify_sync_full takes a SyncService& and gets this one, while
    // get_orphan_sessions takes a LocalRead and gets the next. An explicit conversion would stop
    // the shared templates from compiling.
    operator sync::SyncService&() const { return *s.sync_service; }
    operator commands::LocalRead() const { return commands::local_read_of(s.sync_service); }
};

// A command whose only argument is the confirmed revision.
template <auto Body>
void revision_command(CommandServices& services, Invocation&& inv) {
    // Body is a template argument, so the lambda needs no capture and each command gets a plain
    // function of its own, whose address can stand in the table. A body used here must take the
    // service or local reads first and the revision second.
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string revision) { return Body(ServiceArg{s}, std::move(revision)); }, revision_arg());
}

// A command on one session id and the confirmed revision.
template <auto Body>
void session_command(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string session_id, std::string revision) {
            // The session id comes before the revision. Both are strings, so a body with the two
            // reversed would compile and check the id as a revision.
            return Body(ServiceArg{s}, std::move(session_id), std::move(revision));
        },
        arg("sessionId"), revision_arg());
}

// This command takes no revision, so it fits neither template and calls its body directly.
void verify_sync_health(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv), [](AppState& s) { return commands::verify_sync_health(*s.sync_service); });
}

// Has its own entry because it takes a list of ids where session_command takes one. The list is
// decoded whole and moved on; its size limit is checked in the body, not here.
void adopt_unowned_sessions(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::vector<std::string> ids, std::string revision) {
            return commands::adopt_unowned_sessions(commands::local_read_of(s.sync_service), std::move(ids),
                                                    std::move(revision));
        },
        typed_arg<std::vector<std::string>>("sessionIds"), revision_arg());
}

// Page bounds are decoded as signed 32-bit numbers, so a negative limit passes the decoder and
// reaches the body.
void get_cloud_session_history(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::int32_t limit, std::int32_t offset, std::string revision) {
            return commands::get_cloud_session_history(*s.sync_service, limit, offset, std::move(revision));
        },
        typed_arg<std::int32_t>("limit"), typed_arg<std::int32_t>("offset"), revision_arg());
}

}  // namespace

// The single-argument rows name a template instance in the entry column, for example
// session_command<commands::dismiss_orphan_session>. To add such a command, give its body one of
// the two shared shapes and add a row; no new entry function is needed.
std::vector<CommandRow> cloud_history_command_rows() {
    // These views point at string literals, which live as long as the program, so the rows can be
    // used after this function returns.
    constexpr std::string_view kRevisionArg = "expectedAuthScopeRevision: string";
    constexpr std::string_view kSessionArgs = "sessionId: string, expectedAuthScopeRevision: string";
    return {
        {"get_orphan_sessions", kCloudHistoryOwner, ExecutionClass::task,
         revision_command<commands::get_orphan_sessions>,
         {.summary = "Uploaded sessions the last full verification did not find in the cloud, without the dismissed.",
          .args = kRevisionArg,
          .answer = "{checkedAt: string | null, sessions: SessionHistoryRow[]}; rejects with an error text"},
         kNeedsAppState},
        {"dismiss_orphan_session", kCloudHistoryOwner, ExecutionClass::task,
         session_command<commands::dismiss_orphan_session>,
         {.summary = "Hides one session from the orphan list.",
          .args = kSessionArgs,
          .answer = "null; rejects with an error text"}, kNeedsAppState},
        {"requeue_orphan_session", kCloudHistoryOwner, ExecutionClass::task,
         session_command<commands::requeue_orphan_session>,
         {.summary = "Puts an orphan session of the account back into the upload queue.",
          .args = kSessionArgs,
          .answer = "bool: requeued; rejects with an error text or a command error"}, kNeedsAppState},
        {"get_unowned_sessions", kCloudHistoryOwner, ExecutionClass::task,
         revision_command<commands::get_unowned_sessions>,
         {.summary = "The 1000 most recent sessions recorded while nobody was signed in.",
          .args = kRevisionArg,
          .answer = "{id, trackName, carName, startedAt, totalLaps, isSynced}[]; rejects with an error text"},
         kNeedsAppState},
        {"adopt_unowned_session", kCloudHistoryOwner, ExecutionClass::task,
         session_command<commands::adopt_unowned_session>,
         {.summary = "Gives one unowned session to the signed-in account.",
          .args = kSessionArgs,
          .answer = "bool: assigned; rejects with an error text"}, kNeedsAppState},
        {"adopt_unowned_sessions", kCloudHistoryOwner, ExecutionClass::task, adopt_unowned_sessions,
         {.summary = "Gives up to 1000 unowned sessions to the signed-in account, all or none.",
          .args = "sessionIds: string[], expectedAuthScopeRevision: string",
          .answer = "number of sessions assigned; rejects with an error text"}, kNeedsAppState},
        {"get_cloud_session_history", kCloudHistoryOwner, ExecutionClass::task, get_cloud_session_history,
         {.summary = "One page of the sessions the cloud holds for the signed-in account.",
          .args = "limit: i32, offset: i32, expectedAuthScopeRevision: string",
          .answer = "{sessions: SessionHistoryRow[], total, hasMore}; rejects with an error text or a command error"},
         kNeedsAppState},
        {"get_cloud_laps_for_session", kCloudHistoryOwner, ExecutionClass::task,
         session_command<commands::get_cloud_laps_for_session>,
         {.summary = "The laps the cloud holds for one session.",
          .args = kSessionArgs,
          .answer = "LapHistoryRow[]; rejects with an error text or a command error"}, kNeedsAppState},
        {"verify_sync_full", kCloudHistoryOwner, ExecutionClass::task, revision_command<commands::verify_sync_full>,
         {.summary = "Checks every uploaded session of the account against the cloud and records the orphans.",
          .args = kRevisionArg,
          .answer = "{checked, orphansFound, orphansReset, skippedBusy, orphanSessionIds}; rejects with an error "
                    "text"}, kNeedsAppState},
        {"verify_sync_health", kCloudHistoryOwner, ExecutionClass::task, verify_sync_health,
         {.summary = "Compares the number of the account's uploaded sessions with the cloud's count; changes nothing.",
          .answer = "{localSynced, remoteCount, matches, orphansAtLeast} or, while a sync runs, {localSynced, "
                    "remoteCount, matches, skippedBusy}; rejects with an error text"}, kNeedsAppState},
    };
}

}  // namespace zv::commands::rows
