/*
 * Binds the sync and status commands to the names the front end calls. Each handler passes
 * file_command a body that works on AppState and, where the command has arguments, a reader that
 * takes them from the invocation. Bodies that answer at once are wrapped in ready, while coroutine
 * bodies return their task directly. sync_command_rows then lists every handler with its owner,
 * execution class and description.
 */
#include "commands/command_rows.hpp"

#include "commands/sync/status.hpp"
#include "commands/sync/sync_control.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::commands::rows {

namespace {

using commands::CommandReply;

constexpr CommandOwner kSyncCommandOwner = CommandOwner::app_services;

// Builds a reader for one boolean argument. The key is kept as a view, so it must outlive the
// reader; the string literals passed here do.
auto flag(std::string_view key) {
    return [key](const Invocation& inv) { return json_arg<bool>(inv, key); };
}

// A command that only reads or sets flags: answered at once.
template <CommandReply (*Body)(const commands::SyncControlState&)>
void flag_command(CommandServices& services, Invocation&& inv) {
    // Body is a template argument rather than a captured value, so each instantiation is a plain
    // function that fits a row's handler column. A rejection such as the one from trigger_sync
    // travels through ready like any other reply.
    file_command(services, std::move(inv), [](AppState& s) { return ready(Body(s.sync_control())); });
}

// Shares its name with the command it calls; the commands:: prefix in the body selects the
// function that does the work.
void set_auto_sync_paused(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, bool paused) { return commands::set_auto_sync_paused(s.sync_control(), paused); },
        flag("paused"));
}

void set_processing_paused(CommandServices& services, Invocation&& inv) {
    // The command finishes without waiting, so its reply needs ready to become a task like that of
    // its automatic sync counterpart.
    file_command(
        services, std::move(inv),
        [](AppState& s, bool paused) { return ready(commands::set_processing_paused(s.sync_control(), paused)); },
        flag("paused"));
}

void retry_stuck_uploads(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::optional<std::vector<std::string>> ids) {
            // A missing or null sessionIds arrives as an empty optional, which means no
            // restriction by id. An empty array is different: it is a list that names no session.
            return commands::retry_stuck_uploads(s.sync_control(), std::move(ids));
        },
        [](const Invocation& call) { return json_arg<std::optional<std::vector<std::string>>>(call, "sessionIds"); });
}

// The live host's view of iRacing, as the setup placed it.
auto iracing_probe(const CommandServices& services) {
    // Shaped like an argument reader although it ignores the invocation: the value it supplies is
    // a function that asks the live host later, during the status computation. It holds services
    // by reference, so they must outlive the reader.
    return [&services](const Invocation&) -> std::expected<std::function<std::optional<bool>()>, Json> {
        // The host pointer is fetched when the reader runs, not when the handler is set up. It is
        // a plain pointer that doesn't keep the host alive, so the host must last until the status
        // call is done. With no host the probe answers no, not unknown, which lets a stored yes
        // change to stopped.
        return [probe = services.iracing_live.get()] { return probe ? probe->read() : std::optional<bool>(false); };
    };
}

void get_status(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::function<std::optional<bool>()> probe) {
            // The flights and the last iRacing observation come from AppState and are shared by
            // all status calls. Leaving out .flights would give each call a fresh slot from the
            // default initializer, and no call could join another.
            return commands::get_status(commands::StatusState{.service = s.sync_service,
                                                              .auto_sync_paused = s.auto_sync_paused,
                                                              .iracing_running = s.iracing_running,
                                                              .probe_iracing = std::move(probe),
                                                              .flights = s.status_flights});
        },
        iracing_probe(services));
}

void get_connectivity_status(CommandServices& services, Invocation&& inv) {
    // Reads the tracker in memory only, so the reply is ready without waiting for the database.
    file_command(services, std::move(inv),
                 [](AppState& s) { return ready(commands::get_connectivity_status(s.sync_service->backend)); });
}

void get_db_stats(CommandServices& services, Invocation&& inv) {
    // Returns the task itself, because the counts have to wait for the database lock.
    file_command(services, std::move(inv), [](AppState& s) { return commands::get_db_stats(s.sync_service->db); });
}

}  // namespace

std::vector<CommandRow> sync_command_rows() {
    // The bare handler names are the wrappers above, not the functions in commands. Rows built
    // with flag_command take no arguments and so list no .args. The .events texts repeat the names
    // that the commands emit, and .answer repeats the reply's fields, so a change in either place
    // has to be made in both.
    return {
        {"set_auto_sync_paused", kSyncCommandOwner, ExecutionClass::task, set_auto_sync_paused,
         {.summary = "Pauses or resumes automatic sync; kept across restarts.",
          .args = "paused: bool",
          .answer = "null",
          .events = "sync:auto-paused"}, kNeedsAppState},
        {"set_processing_paused", kSyncCommandOwner, ExecutionClass::task, set_processing_paused,
         {.summary = "Pauses or resumes the processing of telemetry files (not kept).",
          .args = "paused: bool",
          .answer = "null",
          .events = "ibt:processing-paused"}, kNeedsAppState},
        {"pause_sync", kSyncCommandOwner, ExecutionClass::task, flag_command<commands::pause_sync>,
         {.summary = "Holds the sync cycle in flight at its next checkpoint.", .answer = "null"}, kNeedsAppState},
        {"resume_sync", kSyncCommandOwner, ExecutionClass::task, flag_command<commands::resume_sync>,
         {.summary = "Lets a held sync cycle go on.", .answer = "null"}, kNeedsAppState},
        {"cancel_sync", kSyncCommandOwner, ExecutionClass::task, flag_command<commands::cancel_sync>,
         {.summary = "Stops the sync cycle in flight at its next checkpoint.", .answer = "null"}, kNeedsAppState},
        {"trigger_sync", kSyncCommandOwner, ExecutionClass::task, flag_command<commands::trigger_sync>,
         {.summary = "Asks for one sync cycle now, also while automatic sync is paused.",
          .answer = "null; rejects with \"Not authenticated\" while signed out"}, kNeedsAppState},
        {"get_sync_state", kSyncCommandOwner, ExecutionClass::task, flag_command<commands::get_sync_state>,
         {.summary = "The sync and processing flags.",
          .answer = "{isPaused, isSyncing, autoSyncPaused, isProcessing, processingPaused: bool}"}, kNeedsAppState},
        {"retry_stuck_uploads", kSyncCommandOwner, ExecutionClass::task, retry_stuck_uploads,
         {.summary = "Puts laps that used up their upload tries back into the queue.",
          .args = "sessionIds?: string[] | null",
          .answer = "number of laps re-queued; rejects with a command error"}, kNeedsAppState},
        {"get_status", kSyncCommandOwner, ExecutionClass::task, get_status,
         {.summary = "The status bar: iRacing, sign-in, the newest uploaded session, the backlog and the upload state; "
                     "calls made together share one reading.",
          .answer = "{isIracingRunning, isLoggedIn, authGeneration, navigationAccountKey, isOnline, latestSession, "
                    "pendingUploads, pendingSessions, pendingLaps, uploadState}; rejects with the database error"},
         kNeedsAppState},
        {"get_connectivity_status", kSyncCommandOwner, ExecutionClass::task, get_connectivity_status,
         {.summary = "The backend's reachability as the sync requests found it.",
          .answer = "{isOnline, consecutiveFailures, checking, secondsSinceLastSuccess}"}, kNeedsAppState},
        {"get_db_stats", kSyncCommandOwner, ExecutionClass::task, get_db_stats,
         {.summary = "Sessions and laps stored, and what waits for upload.",
          .answer = "{sessions, laps, pendingSync}; rejects with the database error"}, kNeedsAppState},
    };
}

}  // namespace zv::commands::rows
