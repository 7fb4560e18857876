#include "programmes/action_commands.hpp"

#include "core/async_impl.hpp"
#include "core/command_error.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "ipc/command.hpp"
#include "observation/live_access.hpp"
#include "observation/live_programme.hpp"
#include "programmes/action.hpp"
#include "programmes/program_combo.hpp"
#include "programmes/programme_suggestions.hpp"
#include "sync/service.hpp"
#include "sync/races/programme_cache.hpp"
#include "sync/races/race_list.hpp"
#include "sync/sync_error.hpp"

#include <array>
#include <string>
#include <utility>
#include <variant>

namespace zv::programmes {

namespace {

using core::Json;
using core::async::Task;
using core::log::logger;
using ipc::held_arg;
using ipc::record_arg;
using ipc::Reply;

constexpr std::string_view kPhaseChangedDetail = "Confirm and activate the updated preparation in Zarnel.";

std::string_view change_reason_text(ProgrammeChangeReason reason) {
    constexpr std::array<std::string_view, 6> texts{"activated", "deactivated", "action",
                                                    "stintClosed", "suggestion", "dismissed"};
    return texts[static_cast<std::size_t>(reason)];
}

// The race list's copy knows which races have a running programme.
std::optional<std::string_view> race_list_drop_reason(ProgrammeChangeReason reason) {
    switch (reason) {
        case ProgrammeChangeReason::activated: return "activation";
        case ProgrammeChangeReason::deactivated: return "deactivation";
        case ProgrammeChangeReason::stint_closed: return "stint stored";
        default: return std::nullopt;
    }
}

Json programme_refusal(ProgrammeError error) { return Json(format_programme_error(error)); }

// What the re-check of a preparation programme needs, noted under the lock.
struct NotedPreparation {
    programme_model::PreparationOrigin origin;
};

// A preparation programme whose stints use version-2 measures must still be
// the confirmed preparation of this car and track before it is steered.
std::optional<NotedPreparation> preparation_to_recheck(ProgrammeController& controller) {
    auto state = lock_programme_controller(controller);
    if (!state->active) return std::nullopt;
    const auto* origin = std::get_if<programme_model::PreparationOrigin>(&state->active->plan.origin);
    if (origin == nullptr) return std::nullopt;
    for (const programme_model::PlannedStint& stint : state->active->plan.stints) {
        if (programme_model::measure_version(stint.primary.measure) == 2) return NotedPreparation{*origin};
    }
    return std::nullopt;
}

bool has_phase(const sync::RacePreparation& preparation, std::string_view phase_id) {
    for (const Json& phase : preparation.phases) {
        if (json_text_field(phase, "id") == phase_id) return true;
    }
    return false;
}

// None: the programme may be steered; else the command's rejection.
Task<std::optional<Json>> recheck_preparation(ProgrammeServices& services, const NotedPreparation& noted) {
    const auto sync_service = services.account.sync_service();
    if (!sync_service) {
        co_return Json(core::command_error_to_json(sync::sync_command_error(sync::SyncError{sync::sync_errors::NotAuthenticated{}})));
    }
    auto refresh = co_await sync::refresh_race_programme(*sync_service, noted.origin.race_event_id);
    if (!refresh) co_return Json(core::command_error_to_json(sync::sync_command_error(std::move(refresh.error()))));
    if (!*refresh) co_return programme_refusal({ProgrammeErrorCode::no_preparation});
    const sync::RacePreparation& preparation = (*refresh)->preparation;

    const auto read = co_await observation::read_live_session_for_programme(services.live.service());
    if (std::holds_alternative<observation::LiveSessionBusy>(read)) {
        co_return programme_refusal({ProgrammeErrorCode::live_busy});
    }
    std::optional<std::pair<std::string, std::string>> keys;
    if (const auto* session = std::get_if<observation::ProgrammeLiveSession>(&read); session && session->combo) {
        keys.emplace(session->combo->car, session->combo->track);
    }
    const bool still_runs = preparation.id == noted.origin.preparation_id && sync::is_context_confirmed(preparation) &&
                            has_phase(preparation, noted.origin.phase_id) &&
                            identity_matches_combo(keys, preparation.combo ? &*preparation.combo : nullptr);
    if (!still_runs) {
        co_return programme_refusal({ProgrammeErrorCode::phase_cannot_run, std::string(kPhaseChangedDetail)});
    }
    co_return std::nullopt;
}

kernel::StageAction stage_action(ProgrammeAction action) { return static_cast<kernel::StageAction>(action); }

struct ProgrammeActionArgs {
    ProgrammeAction action = ProgrammeAction::repeat;
    std::shared_ptr<ProgrammeController> controller;
};

std::expected<ProgrammeActionArgs, Json> decode_programme_action(const ProgrammeServices& services, const ipc::Invocation& call) {
    ProgrammeActionArgs args;
    args.action = ZV_TRY(record_arg(call, "action", read_programme_action));
    args.controller = ZV_TRY(held_arg(services.controller, call, "controller"));
    return args;
}

Task<Reply> run_programme_action(ProgrammeServices& services, ProgrammeActionArgs args) {
    if (!services.live.service()) co_return std::unexpected(programme_refusal({ProgrammeErrorCode::live_unavailable}));
    if (args.action == ProgrammeAction::deactivate) {
        auto changed = deactivate_programme(services, *args.controller);
        if (!changed) co_return std::unexpected(programme_refusal(changed.error()));
        co_return Json(*changed);
    }
    if (const auto noted = preparation_to_recheck(*args.controller)) {
        if (auto refused = co_await recheck_preparation(services, *noted)) co_return std::unexpected(std::move(*refused));
    }
    auto changed =
        apply_programme_action(*args.controller, services.live.service().get(), stage_action(args.action));
    if (!changed) co_return std::unexpected(programme_refusal(changed.error()));
    if (*changed) emit_programme_change(services, ProgrammeChangeReason::action);
    co_return Json(*changed);
}

void program_action(ProgrammeServices& services, ipc::Invocation&& inv) {
    ipc::spawn_command_task(
        std::move(inv), [&services](const ipc::Invocation& call) { return decode_programme_action(services, call); },
        [&services](ProgrammeActionArgs args, ipc::Invocation&) { return run_programme_action(services, std::move(args)); });
}

}  // namespace

void emit_programme_change(ProgrammeServices& services, ProgrammeChangeReason reason) {
    // The button listener sleeps while no programme needs it, until told.
    if (reason == ProgrammeChangeReason::activated || reason == ProgrammeChangeReason::deactivated) {
        if (const auto listener = services.button_listener.get()) listener->programme_changed();
    }
    try {
        if (const auto drop = race_list_drop_reason(reason)) {
            if (const auto sync_service = services.account.sync_service()) {
                sync::invalidate_race_list_cache(*sync_service, *drop);
            }
        }
        const auto front_end = services.front_end.get();
        if (!front_end || !front_end->emit) return;
        front_end->emit(kProgrammeChangedEvent, Json{{"reason", change_reason_text(reason)}});
    } catch (const std::exception& error) {
        logger<"commands::program">()->warn("[programme] could not emit the programme change: {}", error.what());
    }
}

void programme_result_stored(ProgrammeServices& services) {
    if (const auto controller = services.controller.get()) {
        auto state = lock_programme_controller(*controller);
        invalidate_suggestions(*state, "stint stored");
    }
    emit_programme_change(services, ProgrammeChangeReason::stint_closed);
}

std::expected<bool, ProgrammeError> apply_programme_action(ProgrammeController& controller,
                                                           observation::LiveService* live, kernel::StageAction action) {
    if (live == nullptr) return std::unexpected(ProgrammeError{ProgrammeErrorCode::live_unavailable});
    auto state = lock_programme_controller(controller);
    const std::optional<bool> changed = observation::act_on_live_programme(*live, action);
    if (!changed) return std::unexpected(ProgrammeError{ProgrammeErrorCode::live_unavailable});
    return *changed;
}

std::expected<bool, ProgrammeError> deactivate_programme(ProgrammeServices& services,
                                                         ProgrammeController& controller) {
    const auto live = services.live.service();
    if (!live) return std::unexpected(ProgrammeError{ProgrammeErrorCode::live_unavailable});
    bool changed = false;
    {
        auto state = lock_programme_controller(controller);
        if (!observation::replace_live_programme(*live, std::nullopt)) {
            return std::unexpected(ProgrammeError{ProgrammeErrorCode::live_unavailable});
        }
        invalidate_suggestions(*state, "deactivation");
        std::string_view origin;
        if (state->active) {
            origin = std::holds_alternative<programme_model::PresetOrigin>(state->active->plan.origin) ? "preset" : "preparation";
        }
        changed = state->active.has_value();
        state->active.reset();
        core::log::event(logger<"commands::program">(), core::log::Level::info, "[programme] deactivated",
                         {{"origin", origin}});
    }
    if (changed) emit_programme_change(services, ProgrammeChangeReason::deactivated);
    return changed;
}

bool held_button_programme_active(ProgrammeServices& services) {
    const auto controller = services.controller.get();
    if (!services.live.service() || !controller) return false;
    return lock_programme_controller(*controller)->active.has_value();
}

HeldButtonOutcome held_button_act(ProgrammeServices& services, ProgrammeButtonAction action) {
    const auto live = services.live.service();
    const auto controller = services.controller.get();
    if (!live || !controller) return HeldButtonOutcome::failed;
    const auto code = action == ProgrammeButtonAction::repeat ? kernel::StageAction::repeat
                                                                          : kernel::StageAction::skip;
    const auto changed = apply_programme_action(*controller, live.get(), code);
    if (!changed) {
        logger<"commands::program">()->warn("[programme] a held button could not act: {}",
                                            format_programme_error(changed.error()));
        return HeldButtonOutcome::failed;
    }
    if (!*changed) return HeldButtonOutcome::acted_without_change;
    emit_programme_change(services, ProgrammeChangeReason::action);
    return HeldButtonOutcome::acted_with_change;
}

std::span<const ipc::CommandRowOf<ProgrammeServices>> programme_action_command_rows() {
    static const std::array<ipc::CommandRowOf<ProgrammeServices>, 1> rows = {{
        {"program_action", ipc::CommandOwner::programmes, ipc::ExecutionClass::task, program_action,
         {.summary = "Repeats, skips or resumes the running programme's stint, or stops the programme.",
          .args = "action: \"repeat\" | \"skip\" | \"resume\" | \"deactivate\"",
          .answer = "true when the programme changed; rejects with a programme refusal, or a sync failure as a "
                    "command error's JSON text",
          .events = "divuved-program-changed"}},
    }};
    return rows;
}

}  // namespace zv::programmes
