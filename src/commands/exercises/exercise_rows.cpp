/*
 * Defines the three historical exercise commands: preparing an exercise, acknowledging it and
 * looking up a pending one. A call enters through its row's handler, which names a request reader
 * and a body and passes both to `exercise_command`. From there `historical_command` decodes the
 * request, collects the states with `exercise_services` and runs the body as a task. The request
 * is decoded before the states are reached, so a call with both a bad request and a missing state
 * is refused for the request.
 */
#include "commands/command_rows.hpp"
#include "commands/exercises/exercise_reach.hpp"
#include "commands/exercises/historical_exercise.hpp"
#include "commands/exercises/historical_exercise_run.hpp"
#include "core/try.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::commands::rows {

// The states an exercise command receives, under the names the shell
// reports when one is missing.
std::expected<ExerciseServices, Json> exercise_services(const CommandServices& services, const Invocation& call) {
    // The states are taken in this order and the first one missing ends the function, so the order
    // decides which name is reported when several are absent.
    const auto state = ZV_TRY(held_arg(services.app, call, "state"));
    auto index = ZV_TRY(held_arg(services.analysis.index_host, call, "index"));
    // The lap services are gathered by the helper that lap reads use, and its refusal is passed on
    // unchanged.
    auto laps = ZV_TRY(lap_read_services(services, call));
    auto page = ZV_TRY(held_arg(services.analysis.scoped_reads, call, "page"));
    auto exercise = ZV_TRY(held_arg(services.analysis.exercise_host, call, "exercise"));
    // The sync service is copied out of the application state as a shared pointer, so the task
    // keeps it alive by itself.
    return commands::ExerciseServices{
        .historical = {.sync = state->sync_service, .index = std::move(index), .registry = std::move(page)},
        .laps = std::move(laps),
        .exercise = std::move(exercise)};
}

namespace {

constexpr CommandOwner kExerciseOwner = CommandOwner::historical_exercises;

// Binds `exercise_services` as the way to reach the states; `Request` is deduced from the body.
// `ExerciseCommandReply` has to be the same type as `std::expected<Json, Json>`, or the body no
// longer matches the parameter of `historical_command`. That function keeps `services` by
// reference, so the record must outlive the step that reaches the states.
template <auto Read, class Request>
void exercise_command(CommandServices& services, Invocation&& inv,
                      core::async::Task<commands::ExerciseCommandReply> (*body)(Request, std::string,
                                                                               commands::ExerciseServices)) {
    historical_command<Read, exercise_services>(services, std::move(inv), body);
}

void prepare_exercise(CommandServices& services, Invocation&& inv) {
    exercise_command<commands::read_prepare_historical_exercise_request>(services, std::move(inv),
                                                                         commands::prepare_historical_exercise);
}

// Takes a shorter request than the other two commands: it names an operation id instead of a lap
// and zone, so no selection has to be proved.
void ack_exercise(CommandServices& services, Invocation&& inv) {
    exercise_command<commands::read_historical_exercise_request>(services, std::move(inv),
                                                                 commands::ack_historical_exercise);
}

// Shares the reader of `prepare_exercise`, because a pending exercise is found by the same lap and
// zone. A change to that request's fields therefore affects both commands.
void pending_exercise(CommandServices& services, Invocation&& inv) {
    exercise_command<commands::read_prepare_historical_exercise_request>(services, std::move(inv),
                                                                         commands::get_historical_exercise_pending);
}

// Describes the request for two rows. It is plain text that no compiler checks against
// `kPrepareExerciseFields`, so a field added there has to be added here by hand.
constexpr std::string_view kPrepareArgs =
    "request: {schemaVersion, scope, requestId, selection: LapReadRequest of a cloud lap, expectedDecodedSha256, "
    "zoneIndex, expectedZone: {startDistPct, endDistPct}, name, duration, tolerance}";

}  // namespace

// All three rows run as tasks and list `kNeedsExercises`, whose five needs are the slots that
// `exercise_services` draws on. A state added to that function needs its entry in the list too, so
// that the table is not bound before the state is held. The workspace is not in the list, since a
// lap read itself answers when the identity is unavailable.
std::vector<CommandRow> exercise_command_rows() {
    return {
        {"prepare_divuved_historical_exercise", kExerciseOwner, ExecutionClass::task, prepare_exercise,
         {.summary = "Prepares a braking exercise on a zone of one of the account's cloud laps, proved by a read of "
                     "the lap: kept on this computer with a nonce for its execution, or, when that lap and zone are "
                     "already dispatched, that exercise for its status.",
          .args = kPrepareArgs,
          .answer = "{schemaVersion, contract, scope, operationId, mode: \"create\" | \"status\", nonce (null in "
                    "mode \"status\"), wire: ExerciseWireRequest}; rejects with {error, outcome: \"notApplied\"}: "
                    "\"permissionDenied\", \"invalidData\", \"busy\", \"scopeChanged\", \"contentChanged\", "
                    "\"cancelled\", \"deadline\", \"unavailable\", "
                    "\"denied\", \"tooLarge\" or \"workspaceUnavailable\""},
         kNeedsExercises},
        {"ack_divuved_historical_exercise", kExerciseOwner, ExecutionClass::task, ack_exercise,
         {.summary = "Acknowledges an exercise reported completed to this run of the program: its journal entry on "
                     "this computer is removed.",
          .args = "request: {schemaVersion, scope, requestId, operationId}",
          .answer = "null; rejects with {error, outcome: \"notApplied\"}: \"permissionDenied\", \"invalidData\", "
                    "\"busy\", \"scopeChanged\", \"unavailable\", \"denied\" or \"workspaceUnavailable\""},
         kNeedsExercises},
        {"get_divuved_historical_exercise_pending", kExerciseOwner, ExecutionClass::task, pending_exercise,
         {.summary = "Finds the dispatched, unacknowledged exercise of the selected lap and braking zone, proved by "
                     "a read of the lap; changes nothing.",
          .args = kPrepareArgs,
          .answer = "{schemaVersion, contract, scope, operationId, mode: \"status\", nonce: null, wire: "
                    "ExerciseWireRequest} or null; rejects with {error, outcome: \"notApplied\"}: \"invalidData\", "
                    "\"busy\", \"scopeChanged\", \"contentChanged\", \"cancelled\", \"deadline\", \"unavailable\", "
                    "\"denied\" or \"workspaceUnavailable\""},
         kNeedsExercises},
    };
}

}  // namespace zv::commands::rows
