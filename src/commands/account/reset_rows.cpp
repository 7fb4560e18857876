/*
 * Puts four account commands into the command table: reprocessing one session, marking everything
 * for upload again, the full reset and the deletion preview. reset_command_rows returns the rows,
 * and each row points to a handler that passes its invocation to file_command with a body and a
 * list of extractors. What the extractors yield arrives as the body's parameters after AppState,
 * in the order listed. The handlers do none of the work themselves: they gather shared services
 * and return what the function of the same name in zv::commands gives. Each command takes the
 * expectedAuthScopeRevision that the front end saw.
 */
#include "commands/command_rows.hpp"

#include "history/retained_analysis.hpp"
#include "commands/account/account_reset.hpp"
#include "commands/history/lap_host.hpp"
#include "commands/account/reprocess_session.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zv::commands::rows {

namespace {

// Owner of the three commands here that change data; the read-only preview is listed under a
// different one.
constexpr CommandOwner kRecoveryCommandOwner = CommandOwner::app_services;
// The preview belongs with the cloud deletions of the account.
constexpr CommandOwner kDeletionPreviewOwner = CommandOwner::account;

using CacheState = std::shared_ptr<history::persistent_cache::AnalysisCacheState>;

// The process's analysis cache state; null when start-up placed none.
auto analysis_cache_state(const CommandServices& services) {
    // The extractor holds a reference to the command services, so they must outlive its call. It
    // ignores the invocation because the cache comes from the program and not from the front end's
    // arguments.
    return [&services](const Invocation&) -> std::expected<CacheState, Json> {
        // A missing cache is passed on as a null value, never as the error side, so it does not
        // reject the command; purge_retained_analysis_for_reprocess does nothing on null.
        return services.analysis.analysis_cache.get();
    };
}

using LapHost = std::shared_ptr<commands::LapHostState>;

// The process's lap host (its reader and analysis cache); null when start-up placed none.
auto lap_host_state(const CommandServices& services) {
    // Works like the cache extractor above: a null lap host is a value for the reset to deal with,
    // not an error.
    return [&services](const Invocation&) -> std::expected<LapHost, Json> { return services.analysis.lap_host.get(); };
}

void reprocess_session(CommandServices& services, Invocation&& inv) {
    // The extractors at the end must keep the order of the body's parameters. The session id and
    // the revision are both strings, so swapping them would still compile and hand each to the
    // wrong place.
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string session_id, std::string expected, CacheState cache) {
            // Inside the body this local hides the handler's parameter of the same name. The
            // scratch folder and the exclusion wait are not set, so the defaults hold: the
            // system's temporary folder and 10 seconds.
            commands::ReprocessServices services;
            services.service = s.sync_service;
            services.blocking = s.blocking;
            services.analysis_cache = std::move(cache);
            return commands::reprocess_session(std::move(services), std::move(session_id), std::move(expected));
        },
        arg("sessionId"), arg("expectedAuthScopeRevision"), analysis_cache_state(services));
}

// A command on all of the account's data, confirmed by the revision the front end saw.
template <class Body>
void confirmed_account_command(CommandServices& services, Invocation&& inv, Body body) {
    // The body is captured by value, so the lambda holds its own copy and stays usable after this
    // function has returned. Commands that need more than the revision, such as nuclear_reset,
    // call file_command directly.
    file_command(
        services, std::move(inv),
        [body](AppState& s, std::string expected) { return body(s.sync_service, std::move(expected)); },
        arg("expectedAuthScopeRevision"));
}

void force_resync_all(CommandServices& services, Invocation&& inv) {
    confirmed_account_command(
        services, std::move(inv), [](std::shared_ptr<sync::SyncService> service, std::string expected) {
        // The worker gets what local_read_of makes of the service, while the preview below hands
        // over the service itself.
        return commands::force_resync_all(commands::local_read_of(service), std::move(expected));
    });
}

// Only the revision comes from the front end; the workspace id and the lap host are taken from the
// program's own services by the other two extractors.
void nuclear_reset(CommandServices& services, Invocation&& inv) {
    // The program runs no engineer host yet: the reset has no conversation store to wipe.
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string expected, core::Uuid workspace, LapHost lap_host) {
            // Designated initialisers have to follow the order in which ResetHosts declares its
            // fields, so a new field goes in at its declared place.
            return commands::nuclear_reset(s.sync_service, std::move(expected),
                                           commands::ResetHosts{.workspace = workspace,
                                                                .engineer = std::nullopt,
                                                                .lap_host = std::move(lap_host),
                                                                .blocking = s.blocking});
        },
        arg("expectedAuthScopeRevision"),
        [&services](const Invocation&) -> std::expected<core::Uuid, Json> { return analysis_workspace_id(services); },
        lap_host_state(services));
}

void preview_telemetry_deletion(CommandServices& services, Invocation&& inv) {
    confirmed_account_command(
        services, std::move(inv), [](std::shared_ptr<sync::SyncService> service, std::string expected) {
        return commands::preview_telemetry_deletion(std::move(service), std::move(expected));
    });
}

}  // namespace

// The unqualified handler names resolve to the functions above, which are found before those of
// the same name in zv::commands. The args texts are separate strings from the arg() calls, so a
// renamed argument has to be changed in both.
std::vector<CommandRow> reset_command_rows() {
    return {
        {"reprocess_session", kRecoveryCommandOwner, ExecutionClass::task, reprocess_session,
         {.summary = "Deletes one session here and in the cloud and hands its telemetry files back to processing, "
                     "once a dry run proved they rebuild at least as many laps.",
          .args = "sessionId: string, expectedAuthScopeRevision: string",
          .answer = "{cloudDeleted, ibtFilesReset, lmuFilesReset, localDeleted: {cornersDeleted, lapsDeleted, "
                    "reportsDeleted, sessionsDeleted}, sources: {missing, present, total}}; rejects with a command "
                    "error or a plain text"}, kNeedsAppState},
        {"force_resync_all", kRecoveryCommandOwner, ExecutionClass::task, force_resync_all,
         {.summary = "Marks every uploaded row of the account for upload again and wakes the sync loop.",
          .args = "expectedAuthScopeRevision: string",
          .answer = "{cornersReset, lapsReset, reportsReset, sessionsReset, snapshotsSkipped, strandedLapsFreed}; "
                    "rejects with a plain text"}, kNeedsAppState},
        {"nuclear_reset", kRecoveryCommandOwner, ExecutionClass::task, nuclear_reset,
         {.summary = "Deletes the account's data in the cloud and its telemetry data on this PC; other accounts' "
                     "sessions stay.",
          .args = "expectedAuthScopeRevision: string",
          .answer = "{remoteDeleted, localConversationsDeleted, keptUnattributed, erasedUnattributed, "
                    "r2CleanupFailures, setupSnapshotsDeleted, setupSnapshotCleanupFailures, localResult: {sessionsDeleted, lapsDeleted, cornersDeleted, reportsDeleted, "
                    "trackOutlinesDeleted, ibtFilesReset}}; rejects with a plain text or a command error"},
         kNeedsAppState},
        {"preview_telemetry_deletion", kDeletionPreviewOwner, ExecutionClass::task, preview_telemetry_deletion,
         {.summary = "What a deletion of the account's cloud telemetry would remove, one row per cloud session.",
          .args = "expectedAuthScopeRevision: string",
          .answer = "array of the backend's inventory rows; rejects with a command error or a plain text"},
         kNeedsAppState},
    };
}

}  // namespace zv::commands::rows
