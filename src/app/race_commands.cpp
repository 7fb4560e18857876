/*
 * Offers one command that finds upcoming races matching a track and a car. The handler passes
 * file_command a job and the two argument names, and the job calls the race lookup with the
 * application state's sync service.
 */
#include "app/race_commands.hpp"

#include "app/services.hpp"
#include "app/state_command.hpp"
#include "commands/races.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zv::app {

namespace {

constexpr CommandOwner kRaceCommandOwner = CommandOwner::races;

void get_matching_races(Services& services, Invocation&& inv) {
    // The arg entries follow the order of the job's string parameters. Both are strings, so
    // swapping them would still compile but search with track and car exchanged.
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string track_name, std::string car_name) {
            return commands::get_matching_races(*s.sync_service, std::move(track_name), std::move(car_name));
        },
        arg("trackName"), arg("carName"));
}

}  // namespace

std::vector<CommandRow> race_command_rows() {
    return {
        {"get_matching_races", kRaceCommandOwner, ExecutionClass::task, get_matching_races,
         {.summary = "The account's upcoming races (at most five) that a track and car could be practice for.",
          .args = "trackName: string, carName: string",
          .answer = "{id, name, raceDate: string | null, raceTime: string | null, track, car, fpTypes: string[]}[]; "
                    "rejects with a command error"}, kNeedsAppState},
    };
}

}  // namespace zv::app
