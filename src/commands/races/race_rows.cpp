/*
 * Binds the front end's race command names to the coroutines that answer them. race_command_rows
 * gives the table, in which each row holds an entry function; the entry passes its decoders and a
 * small lambda to file_command, and the lambda calls the coroutine of the same name with the sync
 * service. The entries hold no state and make no decisions: argument names are fixed here, while
 * results and errors come from the coroutines.
 */
#include "commands/command_rows.hpp"

#include "commands/races/preparations.hpp"
#include "commands/races/races.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zv::commands::rows {

namespace {

constexpr CommandOwner kRaceCommandOwner = CommandOwner::races;

void get_matching_races(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string track_name, std::string car_name) {
            // The coroutine keeps only a reference to the service, so the service must live until
            // the task ends. The names are moved into by-value parameters and belong to the task.
            return commands::get_matching_races(*s.sync_service, std::move(track_name), std::move(car_name));
        },
        arg("trackName"), arg("carName"));
}

void list_races(CommandServices& services, Invocation&& inv) {
    // With no decoders the lambda takes the application state alone.
    file_command(services, std::move(inv), [](AppState& s) { return commands::list_races(*s.sync_service); });
}

void get_race_programme(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string race_event_id) {
            // The decoder's key is the name the front end sends, so renaming it breaks callers
            // although everything here still compiles.
            return commands::get_race_programme(*s.sync_service, std::move(race_event_id));
        },
        arg("raceEventId"));
}

// The decoders fill the lambda's parameters by position: sessionId, raceEventId, practiceType. All
// three are strings, so two swapped decoders would compile and link the wrong ids; keep this order
// the same in the decoders, the lambda and the call.
void link_session_to_race(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string session_id, std::string race_event_id, std::string practice_type) {
            return commands::link_session_to_race(*s.sync_service, std::move(session_id), std::move(race_event_id),
                                                  std::move(practice_type));
        },
        arg("sessionId"), arg("raceEventId"), arg("practiceType"));
}

void program_results_for_preparation(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string preparation_id) {
            // Here the id names a preparation, not a race as in get_race_programme; both are plain
            // strings, so the compiler cannot tell one from the other.
            return commands::program_results_for_preparation(*s.sync_service, std::move(preparation_id));
        },
        arg("preparationId"));
}

}  // namespace

// A row is read in order as name, owner, execution class, entry, documentation and requirement.
// The documentation is plain text that nothing in this table compares with the decoders above, so
// a new or renamed argument must be changed in both places. A command without arguments leaves out
// .args, as list_races does; the named fields that remain must keep their declared order.
std::vector<CommandRow> race_command_rows() {
    return {
        {"get_matching_races", kRaceCommandOwner, ExecutionClass::task, get_matching_races,
         {.summary = "The account's upcoming races (at most five) that a track and car could be practice for.",
          .args = "trackName: string, carName: string",
          .answer = "{id, name, raceDate: string | null, raceTime: string | null, track, car, fpTypes: string[]}[]; "
                    "rejects with a command error"}, kNeedsAppState},
        {"list_races", kRaceCommandOwner, ExecutionClass::task, list_races,
         {.summary = "The account's races grouped into upcoming, unscheduled and past, each with its preparation; "
                     "the cached copy, marked stale, when the cloud cannot be read.",
          .answer = "{fetchedAt, stale, truncated, upcoming, unscheduled, past: {id, name, series, priority, status, "
                    "sim: \"iracing\" | \"lmu\" | \"other\", car, track, raceDate, raceTime, raceMinutes, createdAt, "
                    "preparationState: \"present\" | \"none\" | \"unknown\", preparation: the get_race_programme "
                    "answer}[]}; rejects with a command error"}, kNeedsAppState},
        {"get_race_programme", kRaceCommandOwner, ExecutionClass::task, get_race_programme,
         {.summary = "A race's preparation refreshed from the cloud (the cached copy, marked stale, when it cannot "
                     "be read) with one derived plan per practice phase.",
          .args = "raceEventId: string",
          .answer = "{preparationId, raceEventId, updatedAt, fetchedAt, stale, phases: {id, name, sessionType, onMiss, "
                    "done, status, completedAt, stints, stintsDone, stintsDoneAt, plan, error: {kind, message} | null, "
                    "warnings, description, purpose, notes, isOptional}[], otherPhases: {id, name, sessionType, "
                    "status, completedAt, itemsTotal, itemsDone, description, purpose, notes, isOptional, items: {id, "
                    "label, completed}[]}[], itemsTotal, itemsDone} | null; rejects with a command error"},
         kNeedsAppState},
        {"link_session_to_race", kRaceCommandOwner, ExecutionClass::task, link_session_to_race,
         {.summary = "Links a recorded session to a race and practice type, in the cloud and locally.",
          .args = "sessionId: string, raceEventId: string, practiceType: string",
          .answer = "null; rejects with a command error"}, kNeedsAppState},
        {"program_results_for_preparation", kRaceCommandOwner, ExecutionClass::task, program_results_for_preparation,
         {.summary = "The runs of a preparation from the cloud and this PC, merged, matched to their planned stints "
                     "and in programme order; this PC's alone when the cloud cannot be read.",
          .args = "preparationId: string",
          .answer = "{preparationId, raceEventId, cloudUnavailable, cloudError, results: {id, source, sessionId, "
                    "liveSessionId, practiceType, raceEventId, preparationId, phaseId, stintIndex, attempt, run, "
                    "origin, outcome, closeReason, result, plan, conditions, conditionsSummary, trackSurfaceTempC, "
                    "openedAt, closedAt, uploadedAt, isSynced, syncRejected, primaryItemId, primaryKind, "
                    "plannedStint}[]}; rejects with a command error"}, kNeedsAppState},
    };
}

}  // namespace zv::commands::rows
