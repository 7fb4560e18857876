/*
 * Binds three IPC commands on historical exercises and comparisons to their handlers. Each
 * command's function gives historical_command a request reader, a function that gathers the
 * handler's services, and the handler itself. The gathering functions take the local pieces first
 * and the engineer connection last, and a piece that cannot be had ends the call with its JSON
 * refusal. The table at the end joins the functions to their names, descriptions and needs. Its
 * texts are plain strings that nothing ties to the handlers, so a change to a request or reply has
 * to be carried into them by hand.
 */
#include "app/exercise_commands.hpp"

#include "app/engineer_commands.hpp"
#include "app/services.hpp"
#include "commands/exercises/exercise_reach.hpp"
#include "commands/exercises/historical_comparison.hpp"
#include "commands/exercises/historical_exercise.hpp"
#include "commands/exercises/historical_exercise_run.hpp"
#include "core/try.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::app {

namespace {

constexpr CommandOwner kExerciseOwner = CommandOwner::historical_exercises;

// Builds on the exercise services that come from the command services alone, then fills in the
// engineer member from the application's own services. A failed first step returns its error at
// once, so the connection is not asked for.
std::expected<commands::ExerciseServices, Json> remote_exercise_services(const Services& services,
                                                                         const Invocation& call) {
    auto reached = ZV_TRY(commands::rows::exercise_services(services.commands, call));
    reached.engineer = ZV_TRY(engineer_connection(services, call));
    return reached;
}

// The first piece that is missing decides the refusal: with both the index and the page absent,
// the call is refused for the index.
std::expected<commands::ComparisonServices, Json> comparison_services(const Services& services,
                                                                      const Invocation& call) {
    const auto state = ZV_TRY(held_arg(services.commands.app, call, "state"));
    auto index = ZV_TRY(held_arg(services.commands.analysis.index_host, call, "index"));
    auto page = ZV_TRY(held_arg(services.commands.analysis.scoped_reads, call, "page"));
    auto engineer = ZV_TRY(engineer_connection(services, call));
    // Of the held state just its sync_service goes into the result, while the index, page and
    // connection are moved in and must not be used afterwards.
    return commands::ComparisonServices{
        .historical = {.sync = state->sync_service, .index = std::move(index), .registry = std::move(page)},
        .engineer = std::move(engineer)};
}

// Shares its services with exercise_status and differs in reader and handler: this request carries
// the nonce of the preparation, a status request does not.
void execute_exercise(Services& services, Invocation&& inv) {
    commands::rows::historical_command<commands::read_execute_historical_exercise_request, remote_exercise_services>(
        services, std::move(inv), commands::execute_historical_exercise);
}

void exercise_status(Services& services, Invocation&& inv) {
    commands::rows::historical_command<commands::read_historical_exercise_request, remote_exercise_services>(
        services, std::move(inv), commands::get_historical_exercise_status);
}

// Takes comparison_services because its handler works with the index and the page beside the
// engineer connection, not with the exercise services.
void save_comparison(Services& services, Invocation&& inv) {
    commands::rows::historical_command<commands::read_historical_comparison_request, comparison_services>(
        services, std::move(inv), commands::save_historical_comparison);
}

// Shared by the execute and status rows, which therefore document one answer shape. The view
// points at a literal, so rows may keep it after the table function has returned.
constexpr std::string_view kExerciseReply =
    "{schemaVersion, contract, ownerId, operationId, sessionId, lapId, state: \"completed\" | \"unconfirmed\", "
    "exercise: {id, name, duration, tolerance, curvePoints} | null}; rejects with {error, outcome: \"notApplied\" | "
    "\"uncertain\"}: \"permissionDenied\", \"invalidData\", \"busy\", \"scopeChanged\", \"contentChanged\", "
    "\"cancelled\", \"deadline\", \"unavailable\", \"denied\", \"tooLarge\", \"workspaceUnavailable\" or a "
    "code of the server's own refusal";

}  // namespace

// The functions above have internal linkage, so a command becomes callable from outside through
// its row here. The last member differs by kind: the two exercise rows need kNeedsRemoteExercises,
// the comparison row kNeedsComparisons.
std::vector<CommandRow> exercise_command_rows() {
    return {
        {"execute_divuved_historical_exercise", kExerciseOwner, ExecutionClass::task, execute_exercise,
         {.summary = "Sends a prepared exercise to the remote engineer server to be created, presenting the nonce of "
                     "its preparation once; the exercise is kept on this computer as dispatched before it is sent.",
          .args = "request: {schemaVersion, scope, requestId, operationId, nonce}",
          .answer = kExerciseReply},
         kNeedsRemoteExercises},
        {"get_divuved_historical_exercise_status", kExerciseOwner, ExecutionClass::task, exercise_status,
         {.summary = "Asks the remote engineer server what became of a dispatched exercise; a completed one may "
                     "then be acknowledged.",
          .args = "request: {schemaVersion, scope, requestId, operationId}",
          .answer = kExerciseReply},
         kNeedsRemoteExercises},
        {"save_divuved_historical_comparison", kExerciseOwner, ExecutionClass::task, save_comparison,
         {.summary = "Has the remote engineer server compare one of the account's laps with a reference lap and "
                     "save the comparison; the saved comparison is checked against the request before it is "
                     "answered. Nothing is kept on this computer.",
          .args = "request: {schemaVersion, scope, requestId, operationId, sessionId, sim, expectedTrackContext: "
                  "{trackName, trackConfig}, driverLapId, referenceLapId, referenceSource: \"own\" | \"public\" | "
                  "\"teammate\", note: string | null}",
          .answer = "{schemaVersion, contract, ownerId, operationId, sessionId, sim, driverLapId, referenceLapId, "
                    "comparison: {id, referenceSource, trackName, carName, driverLapTimeMs, referenceLapTimeMs, "
                    "deltaMs, deltasJson, note}, sourceCurrent}; rejects with {error, outcome: \"notApplied\" | "
                    "\"uncertain\"}: \"permissionDenied\", \"invalidData\", \"busy\", \"scopeChanged\", "
                    "\"cancelled\", \"deadline\", \"unavailable\", \"denied\", \"tooLarge\", "
                    "\"workspaceUnavailable\" or a code of the server's own refusal"},
         kNeedsComparisons},
    };
}

}  // namespace zv::app
