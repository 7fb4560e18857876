#include "app/exercise_commands.hpp"

#include "app/engineer_commands.hpp"
#include "app/services.hpp"
#include "commands/command_rows.hpp"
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

// The states an exercise command receives, under the names the shell
// reports when one is missing.
std::expected<commands::ExerciseServices, Json> exercise_services(const Services& services, const Invocation& call) {
    const auto state = ZV_TRY(held_arg(services.commands.app, call, "state"));
    auto index = ZV_TRY(held_arg(services.commands.analysis.index_host, call, "index"));
    auto laps = ZV_TRY(commands::rows::lap_read_services(services.commands, call));
    auto page = ZV_TRY(held_arg(services.commands.analysis.scoped_reads, call, "page"));
    auto exercise = ZV_TRY(held_arg(services.commands.analysis.exercise_host, call, "exercise"));
    return commands::ExerciseServices{
        .historical = {.sync = state->sync_service, .index = std::move(index), .registry = std::move(page)},
        .laps = std::move(laps),
        .exercise = std::move(exercise)};
}

std::expected<commands::ExerciseServices, Json> remote_exercise_services(const Services& services,
                                                                         const Invocation& call) {
    auto reached = ZV_TRY(exercise_services(services, call));
    reached.engineer = ZV_TRY(engineer_connection(services, call));
    return reached;
}

std::expected<commands::ComparisonServices, Json> comparison_services(const Services& services,
                                                                      const Invocation& call) {
    const auto state = ZV_TRY(held_arg(services.commands.app, call, "state"));
    auto index = ZV_TRY(held_arg(services.commands.analysis.index_host, call, "index"));
    auto page = ZV_TRY(held_arg(services.commands.analysis.scoped_reads, call, "page"));
    auto engineer = ZV_TRY(engineer_connection(services, call));
    return commands::ComparisonServices{
        .historical = {.sync = state->sync_service, .index = std::move(index), .registry = std::move(page)},
        .engineer = std::move(engineer)};
}

// The request first (an undecodable one is the shell's refusal), then the
// states; the body's value or failure object goes back as it is.
template <auto Read, auto Reach, class Request, class Reached>
void historical_command(Services& services, Invocation&& inv,
                        core::async::Task<std::expected<Json, Json>> (*body)(Request, std::string, Reached)) {
    struct Args {
        Request request;
        Reached services;
    };
    spawn_command_task(
        std::move(inv),
        [&services](const Invocation& call) -> std::expected<Args, Json> {
            auto request = ZV_TRY(request_arg<Read>(call));
            auto reached = ZV_TRY(Reach(services, call));
            return Args{std::move(request), std::move(reached)};
        },
        [body](Args args, Invocation& call) -> core::async::Task<Reply> {
            co_return co_await body(std::move(args.request), call.window_label, std::move(args.services));
        });
}

template <auto Read, class Request>
void exercise_command(Services& services, Invocation&& inv,
                      core::async::Task<commands::ExerciseCommandReply> (*body)(Request, std::string,
                                                                               commands::ExerciseServices)) {
    historical_command<Read, exercise_services>(services, std::move(inv), body);
}

void prepare_exercise(Services& services, Invocation&& inv) {
    exercise_command<commands::read_prepare_historical_exercise_request>(services, std::move(inv),
                                                                         commands::prepare_historical_exercise);
}

void ack_exercise(Services& services, Invocation&& inv) {
    exercise_command<commands::read_historical_exercise_request>(services, std::move(inv),
                                                                 commands::ack_historical_exercise);
}

void pending_exercise(Services& services, Invocation&& inv) {
    exercise_command<commands::read_prepare_historical_exercise_request>(services, std::move(inv),
                                                                         commands::get_historical_exercise_pending);
}

void execute_exercise(Services& services, Invocation&& inv) {
    historical_command<commands::read_execute_historical_exercise_request, remote_exercise_services>(
        services, std::move(inv), commands::execute_historical_exercise);
}

void exercise_status(Services& services, Invocation&& inv) {
    historical_command<commands::read_historical_exercise_request, remote_exercise_services>(
        services, std::move(inv), commands::get_historical_exercise_status);
}

void save_comparison(Services& services, Invocation&& inv) {
    historical_command<commands::read_historical_comparison_request, comparison_services>(
        services, std::move(inv), commands::save_historical_comparison);
}

constexpr std::string_view kExerciseReply =
    "{schemaVersion, contract, ownerId, operationId, sessionId, lapId, state: \"completed\" | \"unconfirmed\", "
    "exercise: {id, name, duration, tolerance, curvePoints} | null}; rejects with {error, outcome: \"notApplied\" | "
    "\"uncertain\"}: \"permissionDenied\", \"invalidData\", \"busy\", \"scopeChanged\", \"contentChanged\", "
    "\"cancelled\", \"deadline\", \"unavailable\", \"denied\", \"tooLarge\", \"workspaceUnavailable\" or a "
    "code of the server's own refusal";

constexpr std::string_view kPrepareArgs =
    "request: {schemaVersion, scope, requestId, selection: LapReadRequest of a cloud lap, expectedDecodedSha256, "
    "zoneIndex, expectedZone: {startDistPct, endDistPct}, name, duration, tolerance}";

}  // namespace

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

}  // namespace zv::app
