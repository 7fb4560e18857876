/*
 * Connects the imported lap save commands to the shell's command table. Each row names a small
 * handler, and each handler passes its request reader and its command body to one shared template.
 * The template decodes the request, collects the services, and runs the body as a task whose reply
 * goes back to the caller. A new command therefore needs a handler and a row, and its reader must
 * yield the request type that its body takes.
 */
#include "commands/command_rows.hpp"

#include "core/try.hpp"
#include "workspace/imported_save_records.hpp"
#include "workspace/private_stores.hpp"
#include "workspace/scoped_operations.hpp"
#include "commands/history/imported_save_commands.hpp"
#include "commands/history/imported_save_host.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zv::commands::rows {

namespace {

// Shared by all the rows below, so the commands are filed under one owner.
constexpr CommandOwner kImportedSaveOwner = CommandOwner::analysis_reads;

// The four services a body receives, under the names the shell reports
// when one is missing.
std::expected<commands::ImportedSaveServices, Json> imported_save_services(const CommandServices& services,
                                                                          const Invocation& call) {
    // Each lookup returns early with its own error, so when several services are missing the first
    // in this order is the one reported.
    const auto state = ZV_TRY(held_arg(services.app, call, "state"));
    const auto index = ZV_TRY(held_arg(services.analysis.workspace, call, "index"));
    auto host = ZV_TRY(held_arg(services.analysis.imported_saves, call, "host"));
    auto reads = ZV_TRY(held_arg(services.analysis.scoped_reads, call, "reads"));
    // The account service and the blocking pool both come from the app state, and the identity
    // from the index host. The host and the registry are moved out of their local handles.
    return commands::ImportedSaveServices{.sync = state->sync_service,
                                          .identity = index->identity,
                                          .host = std::move(host),
                                          .registry = std::move(reads),
                                          .blocking = state->blocking};
}

// The request first (an undecodable one is the shell's refusal), then the
// states; the body's reply or failure reply goes back unchanged.
template <auto Read, class Request>
void imported_save_command(CommandServices& services, Invocation&& inv,
                           core::async::Task<commands::ImportedSaveReply> (*body)(commands::ImportedSaveServices,
                                                                                 std::string, Request)) {
    // Carries the decoded request and the services by value from the decoding step into the task,
    // so the body does not depend on the invocation's arguments or on the service table once it
    // runs.
    struct Args {
        Request request;
        commands::ImportedSaveServices services;
    };
    // The first callable turns the invocation into Args or an error, and the second runs only with
    // finished Args. The first holds the service table by reference, so the table must still exist
    // when it is called; the second captures just the body's function pointer.
    spawn_command_task(
        std::move(inv),
        [&services](const Invocation& call) -> std::expected<Args, Json> {
            // Decoding comes before the service lookup, so a malformed request gets its argument
            // error even when a service is missing too.
            auto request = ZV_TRY(request_arg<Read>(call));
            auto reached = ZV_TRY(imported_save_services(services, call));
            return Args{std::move(request), std::move(reached)};
        },
        [body](Args args, Invocation& call) -> core::async::Task<Reply> {
            // The window label comes from the invocation and not from the decoded request, so the
            // request's content cannot choose the label that validation compares with the main
            // window.
            co_return co_await body(std::move(args.services), call.window_label, std::move(args.request));
        });
}

// Only the reader is named as a template argument; the request type is deduced from the body's
// third parameter. A reader that yields another type fails to compile when Args is built, unless
// that type converts.
void prepare_save(CommandServices& services, Invocation&& inv) {
    imported_save_command<workspace::read_prepare_save_request>(
        services, std::move(inv), commands::prepare_imported_lap_save);
}
// The request names an operation and the nonce its preparation returned, so this handler needs a
// different reader from the status, cleanup and acknowledgement ones.
void execute_save(CommandServices& services, Invocation&& inv) {
    imported_save_command<workspace::read_execute_save_request>(
        services, std::move(inv), commands::execute_imported_lap_save);
}
// Status, cleanup and acknowledgement take the same request shape and share one reader. What sets
// them apart is the body passed here, so mixing up the bodies would still compile.
void status_save(CommandServices& services, Invocation&& inv) {
    imported_save_command<workspace::read_read_save_request>(
        services, std::move(inv), commands::status_imported_lap_save);
}
// Same reader as status, but the body may answer an uncertain outcome, which the row below lists
// as well.
void cleanup_save(CommandServices& services, Invocation&& inv) {
    imported_save_command<workspace::read_read_save_request>(
        services, std::move(inv), commands::cleanup_imported_lap_save);
}
// The list request has no operation id, as it covers the account's saves and not a single one.
void list_saves(CommandServices& services, Invocation&& inv) {
    imported_save_command<workspace::read_list_save_request>(services, std::move(inv),
                                                            commands::list_imported_lap_save_operations);
}
// The request's mode decides between stopping a running request and also discarding a prepared
// save, so one handler serves both.
void cancel_save(CommandServices& services, Invocation&& inv) {
    imported_save_command<workspace::read_cancel_save_request>(
        services, std::move(inv), commands::cancel_imported_lap_save);
}
// Takes the plain read request although it deletes the stored copy: the operation id is all it
// needs to find the save.
void ack_save(CommandServices& services, Invocation&& inv) {
    imported_save_command<workspace::read_read_save_request>(
        services, std::move(inv), commands::ack_imported_lap_save_terminal);
}

}  // namespace

std::vector<CommandRow> imported_save_command_rows() {
    // The text in a row describes the command to its callers and is not checked against the reader
    // or the body, so it has to be changed together with them. Execute and cleanup are the two
    // rows that list an uncertain outcome, as these are the ones where the backend may have acted
    // before the failure.
    return {
        {"prepare_divuved_imported_lap_save", kImportedSaveOwner, ExecutionClass::task, prepare_save,
         {.summary = "Checks an imported lap against its anchor session in the cloud and keeps it here as prepared.",
          .args = "request: {schemaVersion, scope, requestId, operationId, anchorSessionId, filename, "
                  "expectedTrackContext: {trackName, trackConfig}, expectedCar, rawJson}",
          .answer = "{schemaVersion, contract, operationId, nonce, metadata, importFacts}; rejects with {error, "
                    "outcome: \"notApplied\"} or an argument error"}, kNeedsImportedSaves},
        {"execute_divuved_imported_lap_save", kImportedSaveOwner, ExecutionClass::task, execute_save,
         {.summary = "Sends a prepared imported lap to the cloud once, recording its dispatch first.",
          .args = "request: {schemaVersion, scope, requestId, operationId, nonce}",
          .answer = "SaveReply; rejects with {error, outcome: \"notApplied\" | \"uncertain\"} or an argument error"},
         kNeedsImportedSaves},
        {"status_divuved_imported_lap_save", kImportedSaveOwner, ExecutionClass::task, status_save,
         {.summary = "Asks the cloud what became of an imported lap save kept here.",
          .args = "request: {schemaVersion, scope, requestId, operationId}",
          .answer = "SaveReply or AbsenceReply; rejects with {error, outcome: \"notApplied\"} or an argument error"},
         kNeedsImportedSaves},
        {"cleanup_divuved_imported_lap_save", kImportedSaveOwner, ExecutionClass::task, cleanup_save,
         {.summary = "Asks the cloud to clean up an imported lap save kept here and reports its state.",
          .args = "request: {schemaVersion, scope, requestId, operationId}",
          .answer = "SaveReply or AbsenceReply; rejects with {error, outcome: \"uncertain\" | \"notApplied\"} or an "
                    "argument error"}, kNeedsImportedSaves},
        {"list_divuved_imported_lap_save_operations", kImportedSaveOwner, ExecutionClass::task, list_saves,
         {.summary = "The imported lap saves kept here for the account, prepared or awaiting their outcome.",
          .args = "request: {schemaVersion, scope, requestId}",
          .answer = "{schemaVersion, contract, operations}; rejects with {error, outcome: \"notApplied\"} or an "
                    "argument error"}, kNeedsImportedSaves},
        {"cancel_divuved_imported_lap_save", kImportedSaveOwner, ExecutionClass::task, cancel_save,
         {.summary = "Stops an imported-save request by its id and, on demand, discards a save never sent.",
          .args = "request: {schemaVersion, scope, requestId, operationId, mode: \"cancel\" | \"discardPrepared\"}",
          .answer = "null; rejects with {error, outcome: \"notApplied\"} or an argument error"}, kNeedsImportedSaves},
        {"ack_divuved_imported_lap_save_terminal", kImportedSaveOwner, ExecutionClass::task, ack_save,
         {.summary = "Forgets an imported lap save whose terminal outcome was shown, deleting the copy kept here.",
          .args = "request: {schemaVersion, scope, requestId, operationId}",
          .answer = "null; rejects with {error, outcome: \"notApplied\"} or an argument error"}, kNeedsImportedSaves},
    };
}

}  // namespace zv::commands::rows
