/*
 * Connects the front end's reference, historical page, setup, calendar, share, asset and cancel
 * commands to the coroutines that answer them. Each handler gives spawn_command_task two steps:
 * one decodes the arguments and collects the services, the other awaits the work and turns its
 * result into a reply or a rejection. The services always include the same registry of scoped
 * reads, which is how a cancel command can reach a request that another command started. The
 * handlers keep no state of their own. The table at the end ties each command name to its owner,
 * handler, descriptive text and needs.
 */
#include "commands/command_rows.hpp"

#include "core/try.hpp"
#include "workspace/calendar_records.hpp"
#include "workspace/scoped_operations.hpp"
#include "workspace/share_records.hpp"
#include "commands/historical/historical_asset.hpp"
#include "commands/history/index_host.hpp"
#include "commands/historical/historical_actions.hpp"
#include "commands/historical/historical_gate.hpp"
#include "commands/historical/historical_page.hpp"
#include "commands/historical/historical_setup.hpp"
#include "commands/historical/reference_reads.hpp"
#include "telemetry/host_failure.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::commands::rows {

namespace {

// The owner is written on the row only and no handler looks at it: the setup commands stand under
// an owner of their own yet run on the same services as the rest.
constexpr CommandOwner kReferenceReadOwner = CommandOwner::reference_reads;
constexpr CommandOwner kHistoricalOwner = CommandOwner::historical;
constexpr CommandOwner kHistoricalSetupOwner = CommandOwner::historical_exercises;

// The services a read reaches, under the names the shell reports when one
// is missing.
std::expected<commands::ReferenceReadServices, Json> reference_read_services(const CommandServices& services,
                                                                            const Invocation& call,
                                                                            std::string_view registry_name = "reads") {
    // ZV_TRY returns at the first service that is missing, so the order of these lookups decides
    // which name is reported: with both the state and the index gone, the rejection speaks of
    // "state".
    const auto state = ZV_TRY(held_arg(services.app, call, "state"));
    auto index = ZV_TRY(held_arg(services.analysis.index_host, call, "index"));
    // `registry_name` changes only the name in the report. Whether a caller passes "reads" or
    // "host", the registry handed out is services.analysis.scoped_reads.
    auto registry = ZV_TRY(held_arg(services.analysis.scoped_reads, call, registry_name));
    // Only sync_service is taken out of the state; the index host and the registry are moved in
    // whole.
    return commands::ReferenceReadServices{
        .sync = state->sync_service, .index = std::move(index), .registry = std::move(registry)};
}

// What a refused read or action rejects with: a failure kind's word, or an
// action's error object as it is.
Json rejection(telemetry::HostFailureKind kind) { return Json(std::string(telemetry::host_failure_text(kind))); }
// Chosen by overload when a read's failure type is already Json, so an object such as {error,
// outcome} reaches the front end whole. The overload above turns a bare failure kind into its
// word. A new failure type needs an overload here before it can go through the template below.
Json rejection(Json error) { return error; }

// The request first (an undecodable one is the shell's refusal), then the
// states; a failure rejects with its rejection.
template <auto Read, class Request, class Failure>
void reference_read_command(CommandServices& services, Invocation&& inv,
                            core::async::Task<std::expected<Json, Failure>> (*read)(
                                Request, std::string, commands::ReferenceReadServices),
                            std::string_view registry_name = "reads") {
    // Carries the results of the first step into the coroutine by value, so the second step needs
    // nothing from the invocation but its window label.
    struct Args {
        Request request;
        commands::ReferenceReadServices services;
    };
    // The caller names only `Read`; `Request` and `Failure` are deduced from the signature of
    // `read`, so a decoder whose result does not convert to that read's request type fails to
    // compile. `services` is captured by reference and must still exist when the first step runs.
    // `registry_name` is a view, which holds because the names passed to it are string literals or
    // constants of this namespace.
    spawn_command_task(
        std::move(inv),
        [&services, registry_name](const Invocation& call) -> std::expected<Args, Json> {
            auto request = ZV_TRY(request_arg<Read>(call));
            // Reached only with a decoded request, so a malformed one is reported as such even
            // while the services are missing.
            auto reached = ZV_TRY(reference_read_services(services, call, registry_name));
            return Args{std::move(request), std::move(reached)};
        },
        [read](Args args, Invocation& call) -> core::async::Task<Reply> {
            // Nothing in this handler checks the window. The label is handed on so that the read
            // can decide whether that window may ask.
            auto answer = co_await read(std::move(args.request), call.window_label, std::move(args.services));
            // The overload of `rejection` is picked here from the deduced Failure: an enum becomes
            // a string, a Json error is moved through unchanged.
            if (!answer) co_return std::unexpected(rejection(std::move(answer.error())));
            co_return std::move(*answer);
        });
}

// Listing and reading one lap share this command. The decoder keeps the `operation` of the
// request, and the read branches on it, so no choice is made here.
void get_imported_reference(CommandServices& services, Invocation&& inv) {
    reference_read_command<commands::read_imported_reference_request>(services, std::move(inv),
                                                                       commands::read_imported_reference);
}

void get_public_reference(CommandServices& services, Invocation&& inv) {
    reference_read_command<commands::read_public_reference_request>(
        services, std::move(inv), commands::read_public_reference);
}

// Goes through the same template as the reference reads, with the default registry name "reads".
void get_historical_page(CommandServices& services, Invocation&& inv) {
    reference_read_command<commands::read_historical_page_request>(services, std::move(inv),
                                                                    commands::read_historical_page);
}

// Records the cancel of a historical request id, running or yet to come.
template <const char* RegistryName>
void cancel_historical_request(CommandServices& services, Invocation&& inv) {
    // A cancel knows its target only by id and scope. It carries no session or operation, so it
    // can be sent for a request that has not arrived yet.
    struct Args {
        std::string request_id;
        workspace::PageScopeInput scope;
        commands::HistoricalServices services;
    };
    spawn_command_task(
        std::move(inv),
        [&services](const Invocation& call) -> std::expected<Args, Json> {
            // The two arguments stand side by side in the call, unlike the reads, which wrap
            // theirs in one `request` object. A bad id is reported before a bad scope, and both
            // before a missing service.
            auto request_id = ZV_TRY(json_arg<std::string>(call, "requestId"));
            auto scope = ZV_TRY(record_arg(call, "scope", workspace::read_page_scope_input));
            auto reached = ZV_TRY(reference_read_services(services, call, RegistryName));
            return Args{std::move(request_id), std::move(scope), std::move(reached)};
        },
        [](Args args, Invocation& call) -> core::async::Task<Reply> {
            // The id goes into the registry the reads are given, under the caller's window and
            // scope; using another registry here would leave the cancel without effect on them.
            // The identity comes from the index host, the account from the sync service.
            auto cancelled = co_await commands::admit_scoped_request(
                args.services.sync, args.services.index->identity, args.services.registry, call.window_label,
                std::move(args.request_id), std::move(args.scope));
            if (!cancelled) co_return std::unexpected(rejection(cancelled.error()));
            // Null says that the cancel was taken, not that a read has ended: this handler does
            // not wait for the cancelled request to give its own answer.
            co_return Json(nullptr);
        });
}

// A string literal cannot be a template argument, but an array with static storage can. That is
// why the two registry names are named constants instead of being written at the point of use.
constexpr char kReadsName[] = "reads";
constexpr char kHostName[] = "host";

void cancel_historical_page(CommandServices& services, Invocation&& inv) {
    cancel_historical_request<kReadsName>(services, std::move(inv));
}

// Differs from the page cancel only in the name reported when the registry is missing: "host"
// instead of "reads". Both ids go to the same registry.
void cancel_historical_setup(CommandServices& services, Invocation&& inv) {
    cancel_historical_request<kHostName>(services, std::move(inv));
}

// One setup operation of a historical session; the historical host's
// registry is the one the other historical commands share.
void get_historical_setup(CommandServices& services, Invocation&& inv) {
    reference_read_command<workspace::read_historical_setup_request>(services, std::move(inv),
                                                                      commands::get_historical_setup, kHostName);
}

// A write passes through the read template because the steps are the same. What sets it apart is
// the rejection, which by its row also carries an outcome: {error: "deadline", outcome:
// "uncertain"} tells the caller that the link may already have been changed, while "notApplied"
// tells that it was not.
void mutate_historical_calendar(CommandServices& services, Invocation&& inv) {
    reference_read_command<workspace::read_historical_calendar_request>(services, std::move(inv),
                                                                           commands::mutate_historical_calendar);
}

// Applying, asking for a receipt and retiring are one command: the mode travels inside the
// request, so the handler has no branch for it.
void apply_historical_share(CommandServices& services, Invocation&& inv) {
    reference_read_command<workspace::read_historical_share_request>(services, std::move(inv),
                                                                        commands::apply_historical_share);
}

// The asset command reaches the historical frame and the catalogue read.
void get_historical_asset(CommandServices& services, Invocation&& inv) {
    // The shared template passes on a single set of services and this command needs two, so its
    // steps are written out here. The order is the template's, request first and services after,
    // and a change to one belongs in the other too.
    struct Args {
        commands::HistoricalAssetRequest request;
        commands::HistoricalServices historical;
        commands::LapReadServices lap_reads;
    };
    spawn_command_task(
        std::move(inv),
        [&services](const Invocation& call) -> std::expected<Args, Json> {
            auto request = ZV_TRY(request_arg<commands::read_historical_asset_request>(call));
            auto historical = ZV_TRY(reference_read_services(services, call));
            // Collected last, so a missing state, index or registry is reported before anything
            // the catalogue read lacks.
            auto lap_reads = ZV_TRY(lap_read_services(services, call));
            return Args{std::move(request), std::move(historical), std::move(lap_reads)};
        },
        [](Args args, Invocation& call) -> core::async::Task<Reply> {
            auto answer = co_await commands::get_historical_asset(std::move(args.request), call.window_label,
                                                                  std::move(args.historical),
                                                                  std::move(args.lap_reads));
            if (!answer) co_return std::unexpected(rejection(answer.error()));
            // By its row, an asset whose `data` is null is still an answer and resolves; only a
            // failure rejects.
            co_return std::move(*answer);
        });
}

}  // namespace

// The cancel commands of historical requests take and answer the same.
constexpr const char* kCancelArgs = "requestId: string, scope: {ownerId, environment, workspaceId, accountEpoch}";
// Shorter than the lists of the reads: a cancel fetches no content, so kinds such as
// "contentChanged" or "tooLarge" have no place in it.
constexpr const char* kCancelAnswer =
    "null; rejects with the failure kind (\"permissionDenied\", \"invalidData\", \"busy\", \"scopeChanged\", "
    "\"deadline\", \"workspaceUnavailable\") or an argument error";

// The summary, args and answer are descriptive text: what a command accepts is decided by its
// decoder, so the two have to be changed together. Every row runs as a task. The asset row alone
// names kNeedsHistoricalAssets, in line with its handler reaching for the lap read services as
// well; the others name kNeedsReferenceReads.
std::vector<CommandRow> reference_command_rows() {
    return {
        {"get_divuved_historical_asset", kHistoricalOwner, ExecutionClass::task, get_historical_asset,
         {.summary = "Gives the ribbon or the outline of a historical session's track, while the session catalogue "
                     "the page shows is still current and describes that layout.",
          .args = "request: {schemaVersion, scope, requestId, selection: HistoryMetadataRequest (no lap, "
                  "inventoryOffset 0), expectedMetadataSha256, layout: {sim, trackId, trackConfig}, kind: "
                  "\"ribbon\" | \"outline\"}",
          .answer = "{schemaVersion, contract, ownerId, layout, kind, data: null | {gzipBase64, sha256} | {points, "
                    "bounds}}; rejects with the failure kind (\"permissionDenied\", \"invalidData\", \"busy\", "
                    "\"scopeChanged\", \"contentChanged\", \"cancelled\", \"deadline\", \"unavailable\", "
                    "\"denied\", \"tooLarge\", \"workspaceUnavailable\") or an argument error"},
         kNeedsHistoricalAssets},
        {"mutate_divuved_historical_calendar", kHistoricalOwner, ExecutionClass::task,
         mutate_historical_calendar,
         {.summary = "Links one of the account's cloud sessions to a race of the calendar with a practice type, or "
                     "removes the link, at the backend.",
          .args = "request: {schemaVersion, scope, requestId, operationId, sessionId, sim, expectedTrackContext: "
                  "{trackName, trackConfig}, expectedLink: {raceEventId, practiceType}, operation: {kind: \"link\", "
                  "raceEventId, practiceType: \"fp1\"..\"fp10\" | \"quali\" | \"free\"} | {kind: \"unlink\"}}",
          .answer = "{schemaVersion, contract, ownerId, operationId, sessionId, sim, operation, link, sourceCurrent}; "
                    "rejects with {error, outcome}: the code (\"permissionDenied\", \"invalidData\", \"busy\", "
                    "\"scopeChanged\", \"cancelled\", \"deadline\", \"unavailable\", \"denied\", \"tooLarge\", "
                    "\"workspaceUnavailable\" or the backend's own refusal) and \"notApplied\" or \"uncertain\" (the "
                    "request may have reached the backend)"},
         kNeedsReferenceReads},
        {"apply_divuved_historical_share", kHistoricalOwner, ExecutionClass::task, apply_historical_share,
         {.summary = "Shares one of the account's cloud sessions with teams, suggests it to one team, asks for the "
                     "receipt of a share or retires it.",
          .args = "request: {schemaVersion, scope, requestId, mode: \"apply\" | \"receipt\" | \"retire\", "
                  "operationId, sessionId, sim, expectedTrackContext: {trackName, trackConfig}, operation: {kind: "
                  "\"share\" | \"suggest\", teamIds, visibility: \"team\" | \"drivers\" | \"coaches_only\", "
                  "isReference, notes}}",
          .answer = "{schemaVersion, contract, ownerId, operationId, sessionId, sim, operation, status: "
                    "\"approved\" | \"pending\", sourceCurrent}; "
                    "rejects with {error, outcome}: the code (\"permissionDenied\", \"invalidData\", \"busy\", "
                    "\"scopeChanged\", \"cancelled\", \"deadline\", \"unavailable\", \"denied\", \"tooLarge\", "
                    "\"workspaceUnavailable\" or the backend's own refusal) and \"notApplied\" or \"uncertain\" (the "
                    "request may have reached the backend)"},
         kNeedsReferenceReads},
        {"cancel_divuved_historical_page", kHistoricalOwner, ExecutionClass::task, cancel_historical_page,
         {.summary = "Cancels a history-browser request by its id, whether it is running or not yet started; an id "
                     "cancelled first is refused when it arrives within 60 s.",
          .args = kCancelArgs,
          .answer = kCancelAnswer},
         kNeedsReferenceReads},
        {"cancel_divuved_historical_setup", kHistoricalSetupOwner, ExecutionClass::task, cancel_historical_setup,
         {.summary = "Cancels a historical setup request by its id, whether it is running or not yet started; an "
                     "id cancelled first is refused when it arrives within 60 s.",
          .args = kCancelArgs,
          .answer = kCancelAnswer},
         kNeedsReferenceReads},
        {"get_divuved_historical_setup", kHistoricalSetupOwner, ExecutionClass::task, get_historical_setup,
         {.summary = "Runs one operation on the car setups the backend links to a historical session: access, "
                     "experiments, candidates, setups and their versions, other sessions, comparison data, the "
                     "preview and commit of an association, retiring or rejecting a usage, subjective feedback, a "
                     "measured comparison, the receipt of a write or abandoning one.",
          .args = "request: {schemaVersion, scope, requestId, sessionId, sim, expectedTrackContext: {trackName, "
                  "trackConfig}, operation: {kind, ...}}",
          .answer = "{schemaVersion, contract, ownerId, sessionId, sim, trackContext, operation, data: {revision: "
                    "{revision, overflow}, value}}; rejects with {code, outcome}: the code (\"permissionDenied\", "
                    "\"invalidData\", \"busy\", \"scopeChanged\", \"cancelled\", \"deadline\", "
                    "\"unavailable\", \"denied\", \"tooLarge\", \"workspaceUnavailable\" or the backend's "
                    "own refusal) and \"notApplied\" or \"uncertain\" (the operation may have reached the "
                    "backend), or an argument error"},
         kNeedsReferenceReads},
        {"get_divuved_historical_page", kHistoricalOwner, ExecutionClass::task, get_historical_page,
         {.summary = "Reads one page of a historical session from the backend: its sharing context, AI setup "
                     "revision, engineer reports, the cars and car classes of its track, upcoming races, one race, "
                     "whether a comparison exists, the laps of other sessions on the track or the public "
                     "leaderboard.",
          .args = "request: {schemaVersion, scope, requestId, sessionId, sim, operation: {kind, ...}, "
                  "expectedTrackContext: {trackName, trackConfig}}",
          .answer = "{schemaVersion, contract, ownerId, sessionId, sim, operation, trackContext, data}; rejects with "
                    "the failure kind (\"permissionDenied\", \"invalidData\", \"busy\", \"scopeChanged\", "
                    "\"contentChanged\", \"cancelled\", \"deadline\", \"unavailable\", \"denied\", \"tooLarge\", "
                    "\"workspaceUnavailable\") or an argument error"}, kNeedsReferenceReads},
        {"get_divuved_imported_reference", kReferenceReadOwner, ExecutionClass::task, get_imported_reference,
         {.summary = "Lists the account's imported reference laps for an anchor session, newest first, or reads one "
                     "of them with its samples.",
          .args = "request: {schemaVersion, scope, requestId, anchorSessionId, sim, expectedTrackContext: "
                  "{trackName, trackConfig}, operation: {kind: \"list\", cursor} | {kind: \"selected\", lapId}}",
          .answer = "{schemaVersion, contract, callerId, anchorSessionId, sim, trackName, trackConfig, "
                    "anchorRevision, laps, nextCursor} or {schemaVersion, contract, resource, representation, "
                    "decodedSha256, compressedSha256, sampleCount, sourceBytes, rawJson}; rejects with the failure "
                    "kind (\"permissionDenied\", \"invalidData\", \"busy\", \"scopeChanged\", \"contentChanged\", "
                    "\"cancelled\", \"deadline\", \"unavailable\", \"denied\", \"tooLarge\", "
                    "\"workspaceUnavailable\") or an argument error"}, kNeedsReferenceReads},
        {"get_divuved_public_reference", kReferenceReadOwner, ExecutionClass::task, get_public_reference,
         {.summary = "Reads a lap another driver shared publicly, with its checked analysis and samples, for an "
                     "anchor session.",
          .args = "request: {schemaVersion, scope, requestId, anchorSessionId, referenceLapId, sim, "
                  "expectedTrackContext: {trackName, trackConfig}}",
          .answer = "{schemaVersion, contract, resource, representation, versionEvidence, decodedSha256, "
                    "compressedSha256, sampleCount, sourceBytes, rawJson}; rejects with the failure kind or an "
                    "argument error"}, kNeedsReferenceReads},
    };
}

}  // namespace zv::commands::rows
