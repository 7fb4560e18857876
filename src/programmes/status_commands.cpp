/*
 * Answers the programme panel's status request and looks up, in the background, which preparation
 * phase to propose. A request first reads the live session, then builds the record on a blocking
 * executor and checks its combo back in the coroutine; a lookup starts only if that build asked
 * for one. The lookup reads the matching races, turns them into candidates or one failure, stores
 * the answer in the controller under its lock and then announces the change. The controller is the
 * state both paths share, so a later status request can show what an earlier one's lookup found.
 */
#include "programmes/status_commands.hpp"

#include "programmes/action_commands.hpp"
#include "programmes/combo_check.hpp"
#include "core/async_impl.hpp"
#include "core/command_error.hpp"
#include "core/try.hpp"
#include "ipc/command.hpp"
#include "observation/live_access.hpp"
#include "observation/live_programme.hpp"
#include "sync/service.hpp"
#include "sync/races/programme_view.hpp"
#include "sync/sync_error.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <variant>

namespace zv::programmes {

namespace {

using core::Json;
using core::async::Task;
using ipc::held_arg;
using ipc::json_arg;
using ipc::Reply;

// The text is picked by the enum's numeric value, so the array must keep the order of CarLocation
// and hold a text for each of its values; a location added there needs its text at the same
// position here.
std::string status_car_location_text(observation::CarLocation location) {
    constexpr std::array<std::string_view, 6> texts{"simClosed", "garage", "pitStall", "onTrack", "liveOff", "unknown"};
    return std::string(texts[static_cast<std::size_t>(location)]);
}

// Pairs each stage's lap summary with the id of that stage, found by its index in the view. Laps
// whose index lies past the view's stages, or that come without a view, are kept under an empty id
// rather than dropped.
ProgrammeSlotView status_slot_view_of(observation::LiveProgrammeSnapshot snapshot) {
    ProgrammeSlotView out{.driving = status_car_location_text(snapshot.location)};
    for (auto& [index, summary] : snapshot.stage_laps) {
        std::string stage_id;
        if (snapshot.view && index < snapshot.view->stages.size()) stage_id = snapshot.view->stages[index].id;
        out.laps.push_back({std::move(stage_id), std::move(summary)});
    }
    // The view moves out only after the loop, which still reads the stage ids from it.
    out.view = std::move(snapshot.view);
    return out;
}

StatusLiveSession status_live_session_of(const observation::ProgrammeLiveSession& session) {
    StatusLiveSession out{.session_key = session.session_key,
                                      .kind = session.session_kind,
                                      .simulator = session.simulator,
                                      .car = session.car,
                                      .track = session.track,
                                      .track_config = session.track_config};
    // The combo keys stay unset when the session has no combo; the plain car and track fields are
    // filled either way.
    if (session.combo) out.combo_keys.emplace(session.combo->car, session.combo->track);
    return out;
}

// Gives nothing when no account is there; the status is then built without one, and the combo
// check gets no user id.
std::optional<ProgrammeAccount> status_signed_in_account(ProgrammeServices& services) {
    const auto account = services.account.account();
    if (!account) return std::nullopt;
    return ProgrammeAccount{account->owner_user_id, account->environment};
}

// The race matching's view of the session the lookup is for; canonical ids
// only when they pass the check every race read applies.
sync::SessionRaceContext lookup_race_context_of(const SuggestionKey& key) {
    sync::SessionRaceContext session;
    // Any simulator text other than "lmu" is matched as iRacing.
    session.simulator = key.sim == "lmu" ? sync::RaceSimKind::lmu : sync::RaceSimKind::iracing;
    session.iracing_track_id = key.iracing_track_id;
    session.track_name = key.track;
    session.layout_name = key.track_config;
    session.car_name = key.car;
    // The three ids are taken together or not at all: if one is missing or the check refuses them,
    // all three stay unset and the race is matched with the names set above.
    if (key.lmu_car && key.lmu_track && key.lmu_layout) {
        if (const auto ids = sync::checked_canonical_ids(*key.lmu_car, *key.lmu_track, *key.lmu_layout)) {
            session.lmu_car_id = ids->car;
            session.lmu_track_id = ids->track;
            session.lmu_layout_id = ids->layout;
        }
    }
    return session;
}

SuggestionLookupFailure lookup_failure_of(sync::SyncError error) {
    // The description is taken first because the next line moves the error away.
    std::string reason = sync::describe_sync_error(error);
    return {.reason = std::move(reason), .code = sync::sync_command_error(std::move(error)).code};
}

// A phase of the newer form may be marked optional; it is never proposed.
bool lookup_passes_over(const sync::PracticePhaseView& phase) { return phase.purpose && phase.is_optional; }

// Walks the phases in order and proposes the first that is neither done nor passed over, along
// with its plan and warnings. With phase A done, B optional with a purpose and C open, C is
// proposed, while the candidate's phase list still holds all three.
std::optional<ProgrammeSuggestion> lookup_race_candidate(const sync::MatchedRace& race,
                                                         const sync::CachedRaceProgramme& programme) {
    const sync::RaceProgrammeView view = sync::build_race_programme_view(programme);
    Json phases = Json::array();
    for (const auto& phase : view.phases) phases.push_back(sync::practice_phase_view_json(phase));
    ProgrammeSuggestion candidate{.race_event_id = race.id, .race_title = race.name, .phases = phases};
    for (const auto& phase : view.phases) {
        if (phase.done || lookup_passes_over(phase)) continue;
        candidate.phase = SuggestedPhase{phase.id, phase.name, phase.session_type};
        candidate.plan = phase.plan;
        candidate.warnings = phase.warnings;
        return candidate;
    }
    // Reached when no phase is left to propose. If A is done and has a plan and only the optional
    // B is open, the race is returned without a phase; if no phase has a plan, it gives no
    // candidate.
    const bool runs = std::any_of(view.phases.begin(), view.phases.end(),
                                  [](const sync::PracticePhaseView& phase) { return phase.plan.has_value(); });
    if (!runs) return std::nullopt;
    return candidate;
}

struct ProgrammeStatusArgs {
    // The race the combo is checked against; the suggested one when absent.
    std::optional<std::string> race_event_id;
    // Shared ownership keeps the controller alive while the command is suspended and, passed on,
    // while the background lookup runs after the reply.
    std::shared_ptr<ProgrammeController> controller;
};

// A bad argument or an unavailable controller ends the decoding at once, and its Json becomes the
// refusal.
std::expected<ProgrammeStatusArgs, Json> decode_programme_status(const ProgrammeServices& services, const ipc::Invocation& call) {
    ProgrammeStatusArgs args;
    args.race_event_id = ZV_TRY(json_arg<std::optional<std::string>>(call, "raceEventId"));
    args.controller = ZV_TRY(held_arg(services.controller, call, "controller"));
    return args;
}

Task<Reply> run_programme_status_command(ProgrammeServices& services, ProgrammeStatusArgs args) {
    auto built = co_await read_programme_status(services, *args.controller, std::move(args.race_event_id));
    if (!built) co_return std::unexpected(Json(format_programme_error(built.error())));
    // Only the lookup part is moved out here; the status part stays intact for the reply below. A
    // refused read returns before this point and so starts no lookup.
    start_suggestion_lookup(services, args.controller, std::move(built->lookup));
    co_return programme_status_json(built->status);
}

// Both closures hold the services by reference, so the services must outlive the spawned task.
void program_status(ProgrammeServices& services, ipc::Invocation&& inv) {
    ipc::spawn_command_task(
        std::move(inv), [&services](const ipc::Invocation& call) { return decode_programme_status(services, call); },
        [&services](ProgrammeStatusArgs args, ipc::Invocation&) { return run_programme_status_command(services, std::move(args)); });
}

}  // namespace

// Gathers everything the build needs before leaving the coroutine, since the closure runs on
// another executor. The controller is passed by reference, so the caller must keep it alive until
// this task finishes.
Task<ProgrammeStatusBuild> programme_status_of_session(
    ProgrammeServices& services, ProgrammeController& controller,
    std::optional<observation::ProgrammeLiveSession> live_session, std::optional<std::string> race_event_id) {
    const auto live = services.live.service();
    std::optional<StatusLiveSession> session;
    if (live_session) session = status_live_session_of(*live_session);
    const auto account = status_signed_in_account(services);

    // Stays an empty function when there is no live service, so the build must test it before
    // calling.
    ProgrammeSlotReader read_slot;
    if (live) {
        read_slot = [live]() -> std::optional<ProgrammeSlotView> {
            auto snapshot = observation::live_programme_snapshot(*live);
            if (!snapshot) return std::nullopt;
            return status_slot_view_of(std::move(*snapshot));
        };
    }
    // The car location may wait on the live runtime and the process scan.
    auto build = [&controller, read_slot = std::move(read_slot), session, account] {
        // The time is read when the build runs, not when it is queued, so a wait for a blocking
        // thread does not make it stale.
        return build_programme_status(controller, read_slot, session, account,
                                      std::chrono::steady_clock::now());
    };
    auto blocking = core::async::Runtime::shared().blocking_executor();
    ProgrammeStatusBuild built = co_await core::async::run_blocking(std::move(blocking), std::move(build));
    const std::optional<std::string> user_id = account ? std::optional(account->user_id) : std::nullopt;
    // Runs after the build because it works on the finished status. The live session is still
    // whole here: the closure was given a converted copy, not the original.
    refresh_status_combo(built.status, live_session, user_id, race_event_id);
    co_return built;
}

Task<std::expected<ProgrammeStatusBuild, ProgrammeError>> read_programme_status(
    ProgrammeServices& services, ProgrammeController& controller, std::optional<std::string> race_event_id) {
    auto read = co_await observation::read_live_session_for_programme(services.live.service());
    // Only a busy read is refused. Any other result without a session goes on as "no session" and
    // still yields a status.
    if (std::holds_alternative<observation::LiveSessionBusy>(read)) {
        co_return std::unexpected(ProgrammeError{ProgrammeErrorCode::live_busy});
    }
    std::optional<observation::ProgrammeLiveSession> session;
    if (auto* found = std::get_if<observation::ProgrammeLiveSession>(&read)) session = std::move(*found);
    co_return co_await programme_status_of_session(services, controller, std::move(session), std::move(race_event_id));
}

void start_suggestion_lookup(ProgrammeServices& services, std::shared_ptr<ProgrammeController> controller,
                             std::optional<SuggestionLookupRequest> request) {
    if (!request) return;
    // The answer comes as a change event; the status does not wait for it.
    core::async::spawn(core::async::Runtime::shared().executor(), "programme suggestion lookup",
                       run_suggestion_lookup(services, std::move(controller), std::move(*request)));
}

// Each race's programme has three outcomes: a read error, no programme, or a programme to judge.
// Errors are moved out of the races, so the span should not be read for them afterwards.
SuggestionLookupAnswer suggestion_candidates(std::span<sync::MatchedRace> races) {
    std::vector<ProgrammeSuggestion> candidates;
    std::optional<sync::SyncError> last_error;
    for (sync::MatchedRace& race : races) {
        if (!race.programme) {
            last_error = std::move(race.programme.error());
            continue;
        }
        if (!*race.programme) continue;
        if (auto candidate = lookup_race_candidate(race, **race.programme)) candidates.push_back(std::move(*candidate));
    }
    // One candidate is enough to hide the errors of other races. With an error, a race without
    // programme and a candidate, the answer is that candidate; with the first two alone it is the
    // failure; with no error at all it is an empty list, which is a valid answer.
    if (candidates.empty() && last_error) return lookup_failure_of(std::move(*last_error));
    return candidates;
}

Task<void> run_suggestion_lookup(ProgrammeServices& services, std::shared_ptr<ProgrammeController> controller,
                                 SuggestionLookupRequest request) {
    SuggestionLookupAnswer answer;
    const auto sync_service = services.account.sync_service();
    if (!sync_service) {
        // Without a sync service the lookup still ends in a stored answer, the not-authenticated
        // failure, so it takes the same path as a failed read.
        answer = lookup_failure_of(sync::SyncError{sync::sync_errors::NotAuthenticated{}});
    } else {
        auto session = lookup_race_context_of(request.key);
        auto matched = co_await sync::read_matching_races(*sync_service, std::move(session));
        if (!matched) {
            answer = lookup_failure_of(std::move(matched.error()));
        } else {
            answer = suggestion_candidates(*matched);
        }
    }
    {
        // The lock is taken only once the cloud read is over and is released by this block before
        // the event goes out, so it is never held across the wait or the announcement.
        auto state = lock_programme_controller(*controller);
        store_suggestion_answer(*state, request, std::move(answer), std::chrono::steady_clock::now());
    }
    emit_programme_change(services, ProgrammeChangeReason::suggestion);
}

std::span<const ipc::CommandRowOf<ProgrammeServices>> programme_status_command_rows() {
    // Static because the returned span only points at the rows, which must outlive the call.
    static const std::array<ipc::CommandRowOf<ProgrammeServices>, 1> rows = {{
        {"program_status", ipc::CommandOwner::programmes, ipc::ExecutionClass::task, program_status,
         {.summary = "What the programme panel shows of the live session: the running programme with its lap "
                     "ledgers, the proposed preparation phase or why there is none, where the car is and the "
                     "session kind; a lookup of the proposal starts in the background.",
          .args = "raceEventId?: string",
          .answer = "ProgrammeStatus; rejects with \"programLiveBusy\"",
          .events = "divuved-program-changed"}},
    }};
    return rows;
}

}  // namespace zv::programmes
