#include "programmes/activation_commands.hpp"

#include "programmes/action_commands.hpp"
#include "programmes/combo_check.hpp"
#include "programmes/status_commands.hpp"
#include "core/async_impl.hpp"
#include "core/command_error.hpp"
#include "core/log_fmt.hpp"
#include "core/simulator_kind.hpp"
#include "core/try.hpp"
#include "ipc/command.hpp"
#include "observation/live_programme.hpp"
#include "programmes/activation_source.hpp"
#include "programmes/program_combo.hpp"
#include "programmes/programme_runs.hpp"
#include "programmes/programme_suggestions.hpp"
#include "programmes/standard_preset.hpp"
#include "programmes/v2_baseline.hpp"
#include "storage/programmes/program_activations.hpp"
#include "storage/time_text.hpp"
#include "sync/service.hpp"
#include "sync/races/programme_cache.hpp"
#include "sync/races/programme_marks.hpp"
#include "sync/races/programme_phase.hpp"
#include "sync/races/programme_view.hpp"
#include "sync/races/race_match_read.hpp"
#include "sync/sync_error.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

namespace zv::programmes {

namespace {

using core::Json;
using core::async::Task;
using core::log::logger;

constexpr auto kActivationPriorRunWindow = std::chrono::seconds(86400);
constexpr std::string_view kPhaseNeedsConfirmedCombo =
    "Confirm the preparation's simulator, car and circuit in Zarnel; the live canonical combo must match.";

// An activation refused: the text the front end tells refusals apart by.
using ActivationResult = std::expected<ProgrammeStatusBuild, std::string>;

std::string activation_refusal_text(const ProgrammeError& error) { return format_programme_error(error); }

std::string_view activation_sim_text(const observation::ProgrammeLiveSession& live) {
    return core::simulator_kind_text(live.simulator);
}

// The live canonical combo {"carId", "layoutId", "sim", "trackId"}; null when the keys give none.
Json activation_combo_value(const observation::ProgrammeLiveSession& live) {
    if (!live.combo) return nullptr;
    auto value = identity_combo_value(live.combo->car, live.combo->track);
    return value ? std::move(*value) : Json(nullptr);
}

const programme_model::PreparationOrigin* activation_preparation_origin(const programme_model::ProgramPlan& plan) {
    return std::get_if<programme_model::PreparationOrigin>(&plan.origin);
}

std::string_view activation_origin_label(const programme_model::ProgramPlan& plan) {
    return activation_preparation_origin(plan) ? "preparation" : "preset";
}

// The preset id of a preset, the preparation id of a preparation.
std::string_view activation_origin_id(const programme_model::ProgramPlan& plan) {
    if (const auto* preparation = activation_preparation_origin(plan)) return preparation->preparation_id;
    return std::get<programme_model::PresetOrigin>(plan.origin).preset_id;
}

std::optional<ProgrammeAccount> activation_account(const std::optional<core::AccountKey>& account) {
    if (!account) return std::nullopt;
    return ProgrammeAccount{account->owner_user_id, account->environment};
}

storage::ProgramActivation activation_row(const std::string& live_session_id, const ActivationInput& input) {
    storage::ProgramActivation row;
    row.live_session_id = live_session_id;
    row.owner_user_id = input.account->owner_user_id;
    row.owner_environment = input.account->environment;
    row.sim = std::string(activation_sim_text(input.live));
    row.session_scope = input.live.session_key;
    row.car_name = input.live.car;
    row.track_name = input.live.track;
    row.origin = std::string(activation_origin_label(input.plan));
    if (const auto* preparation = activation_preparation_origin(input.plan)) {
        row.race_event_id = preparation->race_event_id;
        row.practice_type = programme_model::practice_type_label(input.plan.session_type);
        row.preparation_id = preparation->preparation_id;
        row.phase_id = preparation->phase_id;
    } else {
        row.preset_id = std::string(activation_origin_id(input.plan));
    }
    return row;
}

ProgrammeError activation_storage_refusal(const storage::DatabaseError& error) {
    return {ProgrammeErrorCode::storage, error.text()};
}

// The runs already driven here: the highest run number of this simulator,
// car and track (or session) in the last day, and the stored runs of the
// same programme in this session that match a stint of the new plan.
storage::Result<PriorRuns> read_activation_prior_runs(storage::Connection& connection, const ActivationInput& input,
                                                      const Json& combo, core::WallTime now) {
    PriorRuns prior;
    const core::WallTime since = now - kActivationPriorRunWindow;
    const std::string sim(activation_sim_text(input.live));
    const std::optional<std::string> scope = input.live.session_key;
    const std::int64_t latest =
        ZV_TRY(storage::latest_program_run(connection, sim, input.live.car, input.live.track, since, scope));
    prior.raise_runs_before(std::max<std::int64_t>(latest, 0));

    const auto* preparation = activation_preparation_origin(input.plan);
    storage::ProgramRunFilter filter{.sim = sim,
                                     .session_scope = scope,
                                     .origin = std::string(activation_origin_label(input.plan)),
                                     .owner = input.account->owner_user_id,
                                     .environment = input.account->environment,
                                     .preset_id = std::nullopt,
                                     .preparation_id = std::nullopt,
                                     .phase_id = std::nullopt,
                                     .since = since};
    if (preparation != nullptr) {
        filter.preparation_id = preparation->preparation_id;
        filter.phase_id = preparation->phase_id;
    } else {
        filter.preset_id = std::string(activation_origin_id(input.plan));
    }
    const auto rows = ZV_TRY(storage::program_run_history(connection, filter));
    std::vector<storage::ProgramRunHistoryRow> carried;
    carried.reserve(rows.size());
    for (const auto& row : rows) {
        storage::ProgramRunHistoryRow copy = row;
        copy.plan_json = storage::carry_v2_evidence(row.plan_json, row.outcome_json, input.account->owner_user_id,
                                                    input.account->environment);
        carried.push_back(std::move(copy));
    }
    add_stored_runs(prior, input.plan, carried, combo);
    return prior;
}

// The live identity a preset programme keeps, unless the driver dismissed
// the suggestions of this session.
std::optional<PreparedFor> activation_prepared_for(const ProgrammeControllerState& state,
                                                   const ActivationInput& input, const Json& combo) {
    if (activation_preparation_origin(input.plan) != nullptr) return std::nullopt;
    if (!input.live.car || !input.live.track || !combo.is_object()) return std::nullopt;
    for (const auto& [session_key, race] : state.suggestions.dismissed) {
        if (session_key == input.live.session_key) return std::nullopt;
    }
    return PreparedFor{*input.live.car, *input.live.track, combo};
}

Json activation_attempts_json(const std::map<std::string, std::uint8_t>& attempts) {
    Json out = Json::object();
    for (const auto& [item, attempt] : attempts) out[item] = attempt;
    return out;
}

// What the log line tells of the seeded engine, read under the kernel's lock.
struct ActivationSeededEngine {
    std::uint32_t start_stint = 1;
    std::uint64_t pre_done = 0;
};

void record_activation_rig(core::RigReason reason, std::string_view sim, std::vector<core::RigIdentifier> ids) {
    core::emit_rig_diagnostic({.boundary = core::RigBoundary::activation, .reason = reason,
                               .sim = std::string(core::rig_sim_label(sim)), .ids = std::move(ids),
                               .generation = std::nullopt, .context_revision = std::nullopt},
                              storage::system_clock());
}

}  // namespace

core::RigReason refusal_rig_reason(std::string_view error_text) {
    const std::string_view code = error_text.substr(0, error_text.find(':'));
    constexpr std::array<std::pair<std::string_view, core::RigReason>, 9> reasons{{
        {"programLiveUnavailable", core::RigReason::live_unavailable},
        {"programLiveBusy", core::RigReason::live_busy},
        {"programNotSignedIn", core::RigReason::not_signed_in},
        {"programNoPreparation", core::RigReason::preparation_missing},
        {"programPhaseNotFound", core::RigReason::phase_missing},
        {"programPhaseCannotRun", core::RigReason::phase_unrunnable},
        {"programInvalidPlan", core::RigReason::invalid_plan},
        {"programInvalidOverrides", core::RigReason::invalid_overrides},
        {"programStorage", core::RigReason::storage_unavailable},
    }};
    for (const auto& [text, reason] : reasons) {
        if (code == text) return reason;
    }
    return core::RigReason::refused;
}

std::expected<std::string, ProgrammeError> store_activation(ProgrammeController& controller,
                                                            observation::LiveService& live,
                                                            storage::Connection& connection, ActivationInput input,
                                                            const core::Clock& clock) {
    if (!input.account) return std::unexpected(ProgrammeError{ProgrammeErrorCode::not_signed_in});
    const Json combo = activation_combo_value(input.live);

    // Everything that can fail comes first, while the running programme still runs.
    std::optional<LiveComboKeys> keys;
    if (input.live.combo) keys = LiveComboKeys{input.live.combo->car, input.live.combo->track};
    auto baseline = freeze_v2_baseline(input.plan.stints, std::move(input.clean_laps), keys,
                                       input.account->owner_user_id, input.account->environment,
                                       connection, clock);
    if (!baseline) return std::unexpected(activation_storage_refusal(baseline.error()));

    programme_model::ProgrammeActivation run = new_programme_run(input.plan);
    const std::string live_session_id = run.activation_id;
    if (input.live.combo) run.car_key = input.live.combo->car;
    run.combo = combo;
    run.plan_sync = input.plan_sync;
    run.stored = done_item_outcomes(input.done_primaries, input.perfect);
    for (const CleanLap& lap : baseline->clean_laps) run.laps.push_back(history_lap(lap));
    run.traces = std::move(baseline->reference_traces);
    auto engine = programme_model::build_programme_engine(std::move(run));
    if (!engine) {
        return std::unexpected(ProgrammeError{
            ProgrammeErrorCode::invalid_plan,
            programme_model::plan_derivation_message({programme_model::PlanDerivationKind::invalid, engine.error()})});
    }

    if (!observation::live_programme_snapshot(live)) {
        return std::unexpected(ProgrammeError{ProgrammeErrorCode::live_unavailable});
    }
    auto prior = read_activation_prior_runs(connection, input, combo, clock.wall_now());
    if (!prior) return std::unexpected(activation_storage_refusal(prior.error()));

    const bool replay = controller.live_data_is_replay();
    if (replay) {
        logger<"commands::program">()->info("replay: programme activation not stored");
    } else if (auto stored = storage::insert_program_activation(connection, activation_row(live_session_id, input),
                                                                clock);
               !stored) {
        return std::unexpected(activation_storage_refusal(stored.error()));
    }

    auto state = lock_programme_controller(controller);
    const std::optional<ActiveProgramme>& replaced = state->active;
    const std::optional<ProgrammeAccount> account = activation_account(input.account);
    const bool same_plan = replaced && replaced->account == account && replaced->plan.origin == input.plan.origin &&
                           replaced->session_scope && *replaced->session_scope == input.live.session_key;
    const programme_model::ProgramPlan replaced_plan = replaced ? replaced->plan : programme_model::ProgramPlan{};

    ActivationSeededEngine seeded;
    const auto closed = observation::swap_live_programme(
        live, std::move(*engine),
        [&](programme_model::ProgrammeEngine& fresh, const std::vector<programme_model::ClosedStintRecord>& closed_stints) {
            add_closed_stints(*prior, input.plan, replaced_plan, closed_stints, same_plan);
            seed_programme_engine(fresh, *prior);
            seeded.start_stint = static_cast<std::uint32_t>(fresh.current_stint) + 1;
            seeded.pre_done = static_cast<std::uint64_t>(std::count_if(
                fresh.stints.begin(), fresh.stints.end(), [](const programme_model::EngineStint& s) { return s.restored; }));
        });
    if (!closed) {
        // The kernel went away: nothing was replaced, so the row must not
        // stay to be linked to a session as if this programme had run.
        if (!replay) {
            if (auto removed = storage::delete_unused_program_activation(connection, live_session_id); !removed) {
                logger<"commands::program">()->warn("[programme] the unused activation could not be removed: {}",
                                                    removed.error().text());
            }
        }
        return std::unexpected(ProgrammeError{ProgrammeErrorCode::live_unavailable});
    }

    const bool had_programme = replaced.has_value();
    const auto* preparation = activation_preparation_origin(input.plan);
    const std::string session_type = programme_model::practice_type_label(input.plan.session_type);
    const std::string stints = stints_summary_text(input.plan.stints);
    const std::string attempts = core::write_json(activation_attempts_json(prior->next_attempt));
    namespace log = core::log;
    std::string line = log::render("[programme] activated",
                                   {{"origin", activation_origin_label(input.plan)}, {"session_type", session_type}});
    if (preparation != nullptr) line += log::render("", {{"phase", preparation->phase_id}});
    line += log::render("", {{"stints", stints},
                             {"start_stint", static_cast<std::uint64_t>(seeded.start_stint)},
                             {"pre_done", seeded.pre_done},
                             {"runs_before", static_cast<std::uint64_t>(prior->runs_before)},
                             {"attempts", attempts},
                             {"same_plan", same_plan},
                             {"replaced", had_programme}});
    logger<"commands::program">()->info("{}", line);

    std::optional<PreparedFor> prepare = activation_prepared_for(*state, input, combo);
    state->active = ActiveProgramme{.origin = input.plan.origin,
                                                .title = input.plan.title,
                                                .practice_type = input.plan.session_type,
                                                .plan = input.plan,
                                                .account = account,
                                                .sim = std::string(activation_sim_text(input.live)),
                                                .car_name = input.live.car,
                                                .track_name = input.live.track,
                                                .session_scope = input.live.session_key,
                                                .prepare = std::move(prepare),
                                                .plan_sync = input.plan_sync};

    std::vector<core::RigIdentifier> ids{core::rig_identifier("activation", live_session_id)};
    if (preparation != nullptr) ids.push_back(core::rig_identifier("preparation", preparation->preparation_id));
    record_activation_rig(core::RigReason::activated, activation_sim_text(input.live), std::move(ids));
    invalidate_suggestions(*state, "activation");
    return live_session_id;
}

namespace {

// What an activation takes of the account side, read once for the call.
struct ActivationAccountSide {
    std::shared_ptr<sync::SyncService> sync_service;
    std::shared_ptr<storage::LocalDatabase> database;
};

struct ActivationArgs {
    ProgramActivateSource source;
    std::shared_ptr<ProgrammeController> controller;
};

std::expected<ActivationArgs, Json> decode_activation(const ProgrammeServices& services, const ipc::Invocation& call) {
    ActivationArgs args;
    args.source = ZV_TRY(ipc::record_arg(call, "source", read_activate_source));
    args.controller = ZV_TRY(ipc::held_arg(services.controller, call, "controller"));
    return args;
}

std::string_view activation_source_label(const ProgramActivateSource& source) {
    return std::holds_alternative<PresetSource>(source) ? "preset" : "preparation";
}

std::string activation_database_error_text(const storage::DatabaseError& error) {
    return core::command_error_to_json(core::make_command_error("DATABASE_ERROR", error.text()));
}

// The ids of the phase's primary items the driver has completed, in item order.
std::vector<std::string> activation_done_primary_items(const std::vector<Json>& phases, std::string_view phase_id) {
    std::vector<std::string> out;
    for (const Json& phase : phases) {
        if (!phase.is_object() || json_text_field(phase, "id") != phase_id) continue;
        const auto items = phase.find("items");
        if (items == phase.end() || !items->is_array()) return out;
        for (const Json& item : *items) {
            if (!item.is_object()) continue;
            const Json& role = item.value(Json::json_pointer("/measure/role"), Json(nullptr));
            const auto completed = item.find("completed");
            const auto id = json_text_field(item, "id");
            if (role == "primary" && completed != item.end() && *completed == true && id) out.emplace_back(*id);
        }
        return out;
    }
    return out;
}

// Some item's measure is of version 2 (the integer).
bool activation_phase_has_v2_measure(const Json& phase) {
    if (!phase.is_object()) return false;
    const auto items = phase.find("items");
    if (items == phase.end() || !items->is_array()) return false;
    return std::any_of(items->begin(), items->end(), [](const Json& item) {
        if (!item.is_object()) return false;
        const Json& version = item.value(Json::json_pointer("/measure/version"), Json(nullptr));
        return version.is_number_integer() && version == 2;
    });
}

struct ActivationPhase {
    programme_model::ProgramPlan plan;
    programme_model::PlanSync plan_sync;
};

// The phase's runnable plan in the merged preparation.
std::expected<ActivationPhase, ProgrammeError> resolve_programme_phase(const sync::CachedRaceProgramme& programme,
                                                                     std::string_view phase_id) {
    const sync::RaceProgrammeView view = sync::build_race_programme_view(programme);
    for (const sync::PracticePhaseView& phase : view.phases) {
        if (phase.id != phase_id) continue;
        if (!phase.plan) {
            const std::string reason = phase.error ? programme_model::plan_derivation_message(*phase.error) : std::string();
            return std::unexpected(ProgrammeError{ProgrammeErrorCode::phase_cannot_run, reason});
        }
        ActivationPhase resolved{*phase.plan, {}};
        if (programme.stale) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                programme.fetched_at.time_since_epoch())
                                .count();
            resolved.plan_sync.offline_fetched_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0));
        }
        return resolved;
    }
    return std::unexpected(ProgrammeError{ProgrammeErrorCode::phase_not_found});
}

// The race of a preparation for the combo check: read, else remembered, else none.
Task<std::optional<sync::MatchingRaceRow>> activation_race_for_combo_check(const ActivationAccountSide& app,
                                                                           const core::AccountKey& account,
                                                                           const std::string& race_id) {
    if (!app.sync_service) co_return sync::cached_matching_race(account.owner_user_id, race_id);
    auto read = co_await sync::read_race_for_combo_check(*app.sync_service, race_id);
    if (read && *read) co_return std::move(**read);
    if (read) {
        core::log::event(logger<"sync::race_match">(), core::log::Level::warn,
                         "[programme] the race to activate is not in the cloud; its combo cannot be checked",
                         {{"race", race_id}});
        co_return std::nullopt;
    }
    auto remembered = sync::cached_matching_race(account.owner_user_id, race_id);
    const std::string message = "[programme] the race could not be read for the combo check (" +
                                sync::describe_sync_error(read.error()) + ")";
    core::log::event(logger<"sync::race_match">(), core::log::Level::warn, message,
                     {{"race", race_id}, {"remembered", remembered.has_value()}});
    co_return remembered;
}

using ActivationLiveRead = std::expected<std::optional<observation::ProgrammeLiveSession>, std::string>;

Task<ActivationLiveRead> read_live_for_activation(std::shared_ptr<observation::LiveService> live, std::string_view label) {
    auto read = co_await observation::read_live_session_for_programme(std::move(live));
    if (std::holds_alternative<observation::LiveSessionBusy>(read)) {
        log_combo_check_live_busy(label);
        co_return std::unexpected(activation_refusal_text({ProgrammeErrorCode::live_busy}));
    }
    if (auto* session = std::get_if<observation::ProgrammeLiveSession>(&read)) co_return std::move(*session);
    co_return std::nullopt;
}

// The combo check's refusal text, none when the activation may go on.
std::optional<std::string> activation_combo_gate(std::string_view label, const std::optional<observation::ProgrammeLiveSession>& live,
                                      const std::optional<std::string>& race_id,
                                      const std::optional<sync::MatchingRaceRow>& race, bool acknowledged) {
    const ComboCheckResult checked = run_combo_check(live, race_id, race);
    const auto refusal = combo_refusal(checked.check, acknowledged);
    log_combo_check(label, checked.check, checked.match, acknowledged, !refusal);
    if (refusal) return activation_refusal_text(*refusal);
    return std::nullopt;
}

Task<std::expected<ActivationInput, std::string>> activation_preparation_input(
    const ActivationAccountSide& app, const core::AccountKey& account, std::shared_ptr<observation::LiveService> live,
    PreparationSource source) {
    using Unexpected = std::unexpected<std::string>;
    const std::optional<sync::MatchingRaceRow> race = co_await activation_race_for_combo_check(app, account, source.race_event_id);
    auto session = co_await read_live_for_activation(live, "preparation");
    if (!session) co_return Unexpected(std::move(session.error()));
    if (auto refused = activation_combo_gate("preparation", *session, source.race_event_id, race, source.acknowledge_unverified)) {
        co_return Unexpected(std::move(*refused));
    }

    if (!app.sync_service) {
        co_return Unexpected(core::command_error_to_json(
            sync::sync_command_error(sync::SyncError{sync::sync_errors::NotAuthenticated{}})));
    }
    auto refresh = co_await sync::refresh_race_programme(*app.sync_service, source.race_event_id);
    if (!refresh) co_return Unexpected(core::command_error_to_json(sync::sync_command_error(std::move(refresh.error()))));
    if (!*refresh) co_return Unexpected(activation_refusal_text({ProgrammeErrorCode::no_preparation}));
    sync::CachedRaceProgramme programme = std::move(**refresh);
    const sync::RacePreparation& preparation = programme.preparation;

    for (const Json& phase : preparation.phases) {
        if (sync::build_programme_phase(phase).id != source.phase_id) continue;
        if (!activation_phase_has_v2_measure(phase)) break;
        std::optional<std::pair<std::string, std::string>> keys;
        if ((*session)->combo) keys.emplace((*session)->combo->car, (*session)->combo->track);
        if (!sync::is_context_confirmed(preparation) ||
            !identity_matches_combo(keys, preparation.combo ? &*preparation.combo : nullptr)) {
            co_return Unexpected(activation_refusal_text({ProgrammeErrorCode::phase_cannot_run, std::string(kPhaseNeedsConfirmedCombo)}));
        }
        break;
    }

    const RunCountsForPhase counts = [&preparation](std::string_view phase_id, std::string_view item_id,
                                                    std::string_view plan_json) {
        return sync::plan_matches_phase(preparation, phase_id, item_id, plan_json);
    };
    std::vector<DonePair> done;
    std::map<DonePair, bool> flags;
    {
        auto lock = co_await app.database->lock_async();
        auto done_read =
            read_done_pairs(*lock, preparation.id, account.owner_user_id, account.environment, counts);
        if (!done_read) co_return Unexpected(activation_database_error_text(done_read.error()));
        auto flags_read =
            read_perfect_flags(*lock, preparation.id, account.owner_user_id, account.environment, counts);
        if (!flags_read) co_return Unexpected(activation_database_error_text(flags_read.error()));
        done = std::move(*done_read);
        flags = std::move(*flags_read);
    }
    std::vector<sync::CompletionMark> marks;
    for (const DonePair& pair : done) marks.push_back({pair.phase_id, pair.item_id});
    programme = sync::apply_completed_marks(std::move(programme), marks);
    std::vector<std::string> done_primaries = activation_done_primary_items(programme.preparation.phases, source.phase_id);
    std::map<std::string, bool> perfect = perfect_map(flags, source.phase_id, done_primaries);

    auto resolved = resolve_programme_phase(programme, source.phase_id);
    if (!resolved) co_return Unexpected(activation_refusal_text(resolved.error()));

    ActivationInput input{.plan = std::move(resolved->plan),
                          .plan_sync = resolved->plan_sync,
                          .clean_laps = {},
                          .live = **session,
                          .account = account,
                          .done_primaries = std::move(done_primaries),
                          .perfect = std::move(perfect)};
    if (input.live.car && input.live.track) {
        const storage::CleanLapFilter filter{.scope = storage::AccountScope{account.owner_user_id, account.environment},
                                             .sim = std::string(activation_sim_text(input.live)),
                                             .car_name = *input.live.car,
                                             .track_name = *input.live.track,
                                             .race_event_id = source.race_event_id,
                                             .preparation_id = preparation.id};
        auto lock = co_await app.database->lock_async();
        auto laps = read_clean_laps(*lock, filter);
        if (!laps) co_return Unexpected(activation_database_error_text(laps.error()));
        input.clean_laps = std::move(*laps);
    }
    co_return input;
}

Task<std::expected<ActivationInput, std::string>> activation_preset_input(const core::AccountKey& account,
                                                                std::optional<observation::ProgrammeLiveSession> session,
                                                                PresetSource source) {
    using Unexpected = std::unexpected<std::string>;
    if (auto refused = activation_combo_gate("preset", session, std::nullopt, std::nullopt, false)) {
        co_return Unexpected(std::move(*refused));
    }
    auto plan = build_standard_preset(source.language, source.session_type, session->session_kind.tag,
                                      source.overrides);
    if (!plan) co_return Unexpected(activation_refusal_text(plan.error()));
    co_return ActivationInput{.plan = std::move(*plan), .plan_sync = {}, .clean_laps = {}, .live = std::move(*session),
                              .account = account, .done_primaries = {}, .perfect = {}};
}

Task<ActivationResult> activate_programme(ProgrammeServices& services, ProgramActivateSource source,
                                          ProgrammeController& controller) {
    using Unexpected = std::unexpected<std::string>;
    const std::string_view label = activation_source_label(source);
    const auto live = services.live.service();
    if (!live) co_return Unexpected(activation_refusal_text({ProgrammeErrorCode::live_unavailable}));
    auto session = co_await read_live_for_activation(live, label);
    if (!session) co_return Unexpected(std::move(session.error()));

    const std::optional<core::AccountKey> account = services.account.account();
    // Setup opens the database before an account can be read.
    const ActivationAccountSide app{services.account.sync_service(), services.account.database()};
    if (!account || !app.database) co_return Unexpected(activation_refusal_text({ProgrammeErrorCode::not_signed_in}));

    std::expected<ActivationInput, std::string> input;
    if (auto* preset = std::get_if<PresetSource>(&source)) {
        input = co_await activation_preset_input(*account, std::move(*session), std::move(*preset));
    } else {
        input = co_await activation_preparation_input(app, *account, live, std::get<PreparationSource>(source));
    }
    if (!input) co_return Unexpected(std::move(input.error()));

    const std::string sim(activation_sim_text(input->live));
    const std::string plan_id(activation_origin_id(input->plan));
    observation::ProgrammeLiveSession live_session = input->live;
    std::expected<std::string, ProgrammeError> stored;
    {
        auto lock = co_await app.database->lock_async();
        stored = store_activation(controller, *live, *lock, std::move(*input), storage::system_clock());
    }
    if (!stored) {
        const std::string text = activation_refusal_text(stored.error());
        record_activation_rig(refusal_rig_reason(text), sim, {core::rig_identifier("plan", plan_id)});
        co_return Unexpected(text);
    }
    emit_programme_change(services, ProgrammeChangeReason::activated);
    // The answer is what the panel reads next: the status with the programme just installed.
    co_return co_await programme_status_of_session(services, controller, std::move(live_session), std::nullopt);
}

void program_activate(ProgrammeServices& services, ipc::Invocation&& inv) {
    ipc::spawn_command_task(
        std::move(inv), [&services](const ipc::Invocation& call) { return decode_activation(services, call); },
        [&services](ActivationArgs args, ipc::Invocation&) -> Task<ipc::Reply> {
            const std::string race = std::holds_alternative<PreparationSource>(args.source)
                                         ? std::get<PreparationSource>(args.source).race_event_id
                                         : std::string("preset");
            ActivationResult result = co_await activate_programme(services, std::move(args.source), *args.controller);
            if (!result) {
                record_activation_rig(refusal_rig_reason(result.error()), "unknown", {core::rig_identifier("race", race)});
                co_return std::unexpected(Json(std::move(result.error())));
            }
            start_suggestion_lookup(services, args.controller, std::move(result->lookup));
            co_return programme_status_json(result->status);
        });
}

}  // namespace

std::span<const ipc::CommandRowOf<ProgrammeServices>> programme_activation_command_rows() {
    static const std::array<ipc::CommandRowOf<ProgrammeServices>, 1> rows = {{
        {"program_activate", ipc::CommandOwner::programmes, ipc::ExecutionClass::task, program_activate,
         {.summary = "Starts the standard programme or a preparation phase on the live session, in place of the "
                     "programme running.",
          .args = "source: {\"kind\": \"preset\", lang, sessionType?, overrides?} | {\"kind\": \"preparation\", "
                  "raceEventId, phaseId, acknowledgeUnverified?}",
          .answer = "ProgrammeStatus; rejects with a programme refusal, or a database or sync failure as a command "
                    "error's JSON text",
          .events = "divuved-program-changed"}},
    }};
    return rows;
}

}  // namespace zv::programmes
