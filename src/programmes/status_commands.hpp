#pragma once

// The programme status the front end reads for the programme panel, and the
// background lookup of the preparation phase it proposes for the live
// practice session: the account's matching races with their programmes,
// read from the cloud, choosing one phase per race.

#include "programmes/commands.hpp"
#include "core/async.hpp"
#include "observation/live_access.hpp"
#include "programmes/programme_controller.hpp"
#include "programmes/programme_status.hpp"
#include "programmes/programme_suggestions.hpp"
#include "sync/races/race_match_read.hpp"

#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

namespace zv::programmes {

// The status record of a live session already read (none: no session),
// with the lookup it asks for; its combo is checked against the race given,
// else the suggested one.
core::async::Task<ProgrammeStatusBuild> programme_status_of_session(
    ProgrammeServices& services, ProgrammeController& controller,
    std::optional<observation::ProgrammeLiveSession> live_session, std::optional<std::string> race_event_id);

// The same after reading the live session; refused while it stays locked.
core::async::Task<std::expected<ProgrammeStatusBuild, ProgrammeError>> read_programme_status(
    ProgrammeServices& services, ProgrammeController& controller, std::optional<std::string> race_event_id);

// Starts the lookup a status build asked for, in the background.
void start_suggestion_lookup(ProgrammeServices& services, std::shared_ptr<ProgrammeController> controller,
                             std::optional<SuggestionLookupRequest> request);

// The candidates of the matched races in their order, each race's first
// open phase that is not optional; a race whose phases are all done still
// proposes itself while some phase has a plan. Without a candidate, the
// last race error is the failure.
SuggestionLookupAnswer suggestion_candidates(std::span<sync::MatchedRace> races);

// Reads the races, stores the answer in the controller and announces
// "suggestion" (also when the answer was dropped).
core::async::Task<void> run_suggestion_lookup(ProgrammeServices& services,
                                              std::shared_ptr<ProgrammeController> controller,
                                              SuggestionLookupRequest request);

}  // namespace zv::programmes
