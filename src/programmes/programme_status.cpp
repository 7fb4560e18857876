/*
 * Gathers one read of the programme panel's state and turns it into JSON. build_programme_status
 * takes the controller lock, reads the live slot inside it, and fills the record either with the
 * running programme or with the suggestion decision for a practice session. That read can change
 * the controller: it forgets an active programme the slot no longer shows, and decide_suggestion
 * may record a pending lookup that the caller then has to start. The JSON functions work only on
 * the finished record and need no lock.
 */
#include "programmes/programme_status.hpp"

#include "core/log.hpp"
#include "core/simulator_kind.hpp"
#include "live/frame_json.hpp"
#include "programmes/program_combo.hpp"

#include <array>
#include <exception>
#include <map>
#include <set>

namespace zv::programmes {

namespace status_detail {

using core::Json;

// These three tables are indexed by the numeric value of the matching enum, so their order has to
// follow the enumerators. Reordering one side alone would send wrong words without a compile
// error.
constexpr std::array<std::string_view, 3> kLedgerMarks{"clean", "broken", "neutral"};
constexpr std::array<std::string_view, 3> kLedgerPhases{"outLap", "partial", "flying"};
constexpr std::array<std::string_view, 5> kLedgerBreaks{"pit", "offTrack", "caution", "incident", "contact"};

// The value must be below N, since operator[] on std::array does no range check. An enum that
// gains a value needs its word added to the table first.
template <class E, std::size_t N>
std::string_view status_ledger_word(const std::array<std::string_view, N>& words, E value) {
    return words[static_cast<std::size_t>(value)];
}

Json status_source_json(const programme_model::PlanOrigin& origin) {
    if (const auto* preset = std::get_if<programme_model::PresetOrigin>(&origin)) {
        return Json{{"kind", "preset"}, {"presetId", preset->preset_id}};
    }
    // An origin that is not a preset has to be a preparation: std::get throws
    // std::bad_variant_access for another alternative, so a new kind of origin needs its own
    // branch above this line.
    const auto& preparation = std::get<programme_model::PreparationOrigin>(origin);
    return Json{{"kind", "preparation"},
                {"preparationId", preparation.preparation_id},
                {"raceEventId", preparation.race_event_id},
                {"phaseId", preparation.phase_id},
                {"revision", preparation.revision}};
}

Json status_active_json(const ActiveProgrammeStatus& active) {
    Json laps = Json::array();
    for (const StageLaps& stage : active.laps) laps.push_back(stage_laps_json(stage));
    // Stays null when the programme was not prepared for a particular car and track, so the key is
    // still written.
    Json prepare = nullptr;
    if (active.prepare) {
        prepare = Json{{"car", active.prepare->car}, {"track", active.prepare->track}, {"combo", active.prepare->combo}};
    }
    return Json{{"source", status_source_json(active.source)},
                {"title", active.title},
                {"sessionType", programme_model::practice_type_label(active.session_type)},
                {"prepare", std::move(prepare)},
                {"view", programme_model::programme_view_json(active.view)},
                {"planSync", programme_model::plan_sync_json(active.plan_sync)},
                {"laps", std::move(laps)}};
}

// The session kind as the lookup's log line shows it.
std::string status_session_kind_log_text(const live::SessionKind& kind) {
    // There is no default case, which lets the compiler warn when a tag is added. The unknown tag
    // leaves the switch and shares the final return with values outside the enum.
    switch (kind.tag) {
        case live::SessionKindTag::practice: return "Some(Practice)";
        case live::SessionKindTag::offline_testing: return "Some(OfflineTesting)";
        case live::SessionKindTag::qualifying: return "Some(Qualifying)";
        case live::SessionKindTag::race: return "Some(Race)";
        case live::SessionKindTag::warmup: return "Some(Warmup)";
        case live::SessionKindTag::other: return "Some(Other { label: \"" + kind.label + "\" })";
        case live::SessionKindTag::unknown: break;
    }
    return "Some(Unknown)";
}

// Besides the session kind, this guards what follows: build_programme_status dereferences car and
// track on the strength of this check, and the session key is half of the pair under which a
// dismissal is stored.
bool status_suggests_for(const StatusLiveSession& session) {
    const bool practice = session.kind.tag == live::SessionKindTag::practice ||
                          session.kind.tag == live::SessionKindTag::offline_testing;
    return practice && !session.session_key.empty() && session.car && session.track;
}

std::optional<Json> status_session_combo(const StatusLiveSession& session) {
    if (!session.combo_keys) return std::nullopt;
    return identity_combo_value(session.combo_keys->first, session.combo_keys->second);
}

}  // namespace status_detail

using namespace status_detail;

// An unknown car or track becomes empty text here. The generation is left for decide_suggestion,
// which overwrites it with the controller's own.
SuggestionKey suggestion_key_of(const StatusLiveSession& session, const ProgrammeAccount& account) {
    SuggestionKey key{.user_id = account.user_id,
                      .live_session_key = session.session_key,
                      .sim = std::string(core::simulator_kind_text(session.simulator)),
                      .car = session.car.value_or(""),
                      .track = session.track.value_or(""),
                      .track_config = session.track_config};
    const IracingKeyNumbers numbers = live_iracing_key_numbers(session.combo_keys);
    key.iracing_track_id = numbers.track;
    key.iracing_car_id = numbers.car;
    // Only a combo whose sim is "lmu" fills these three fields. The ids are read as strings
    // without a check, so such a combo has to carry carId, trackId and layoutId as text.
    if (const auto combo = status_session_combo(session); combo && (*combo)["sim"] == "lmu") {
        key.lmu_car = (*combo)["carId"].get<std::string>();
        key.lmu_track = (*combo)["trackId"].get<std::string>();
        key.lmu_layout = (*combo)["layoutId"].get<std::string>();
    }
    return key;
}

ProgrammeStatusBuild build_programme_status(ProgrammeController& controller, const ProgrammeSlotReader& read_slot,
                                            const std::optional<StatusLiveSession>& session,
                                            const std::optional<ProgrammeAccount>& account, core::MonotonicTime now) {
    ProgrammeStatusBuild out;
    ProgrammeStatus& status = out.status;
    // Held until the function returns, so the active programme cannot be swapped between the slot
    // read and its use, and decide_suggestion gets the lock it requires. The slot reader takes the
    // live kernel's lock inside this one; code that takes the two in the opposite order can
    // deadlock.
    auto state = lock_programme_controller(controller);
    // Without a reader, or when the reader gives nothing, the location stays "unknown" and an
    // active programme is treated below as no longer running.
    std::optional<ProgrammeSlotView> slot = read_slot ? read_slot() : std::nullopt;
    if (slot) status.driving = slot->driving;
    if (session) status.session_kind = session->kind;

    if (state->active) {
        if (slot && slot->view) {
            // Title, origin and plan sync are copied because the controller keeps them for the
            // next read; the view and ledgers belong to this call's slot and can be moved out.
            const ActiveProgramme& active = *state->active;
            status.active = ActiveProgrammeStatus{.source = active.origin,
                                                  .title = active.title,
                                                  .session_type = active.practice_type,
                                                  .prepare = active.prepare,
                                                  .view = std::move(*slot->view),
                                                  .plan_sync = active.plan_sync,
                                                  .laps = std::move(slot->laps)};
            return out;
        }
        core::log::event(core::log::logger<"commands::program">(), core::log::Level::warn,
                         "[programme] the active programme is no longer running", {});
        // The reset makes the warning appear once per lost programme. Control then falls through,
        // so the same read can already offer a suggestion.
        state->active.reset();
    }

    // The practice check has to pass before the dereferences below. When it fails, or there is no
    // account, the suggestion fields keep their defaults: nothing suggested, nothing pending, no
    // reason given.
    if (!session || !account || !status_suggests_for(*session)) return out;
    const SuggestionSession described{.session_kind = status_session_kind_log_text(session->kind),
                                      .car = *session->car,
                                      .track = *session->track,
                                      .combo = status_session_combo(*session).value_or(Json(nullptr))};
    SuggestionDecision decision =
        decide_suggestion(*state, suggestion_key_of(*session, *account), *account, described, now);
    status.suggestion = std::move(decision.fields);
    // When a lookup is set, its key is already marked pending in the cache. A caller that drops
    // the request leaves the key pending until the cache is emptied.
    out.lookup = std::move(decision.lookup);
    return out;
}

core::Json stage_laps_json(const StageLaps& stage) {
    const programme_model::StintRunSummary& summary = stage.summary;
    // Laps are named by their place in the run, from 1.
    std::map<std::uint32_t, std::uint32_t> ordinal_of;
    Json laps = Json::array();
    std::uint32_t ordinal = 0;
    for (const programme_model::SummaryLap& lap : summary.laps) {
        ++ordinal;
        // A repeated lap number keeps its first ordinal, though the counter still advances: laps
        // 7, 7, 8 are listed as 1, 2, 3, and a reference to lap 7 gives 1.
        ordinal_of.emplace(lap.lap, ordinal);
        laps.push_back(Json{{"ordinal", ordinal},
                            {"lap", lap.lap},
                            {"ms", core::optional_json(lap.ms)},
                            {"mark", status_ledger_word(kLedgerMarks, lap.mark)},
                            {"reason", nullptr},
                            {"outlier", false},
                            {"closing", lap.closing}});
    }
    // Translates the engine's lap numbers into places in the run: with laps 7, 8, 9 listed, the
    // set {8, 9} becomes [2, 3]. A number that is not among the listed laps is left out, so the
    // result can be shorter than the set.
    const auto ordinals = [&](const std::set<std::uint32_t>& numbers) {
        Json list = Json::array();
        for (const std::uint32_t number : numbers) {
            if (const auto found = ordinal_of.find(number); found != ordinal_of.end()) list.push_back(found->second);
        }
        return list;
    };
    Json current = nullptr;
    if (summary.current) {
        current = Json{{"phase", status_ledger_word(kLedgerPhases, summary.current->phase)},
                       {"broken", summary.current->broken_by
                                      ? Json(status_ledger_word(kLedgerBreaks, *summary.current->broken_by))
                                      : Json(nullptr)}};
    }
    // The mean decides whether a window is written; without one, the lap numbers in summary.window
    // are not reported.
    Json window = nullptr;
    if (summary.window_mean_s) {
        window = Json{{"ordinals", ordinals(summary.window)}, {"meanS", *summary.window_mean_s}, {"sigmaS", nullptr}};
    }
    return Json{{"stageId", stage.stage_id},
                {"run", summary.run},
                {"attempt", summary.attempt},
                {"open", summary.open},
                {"laps", std::move(laps)},
                {"current", std::move(current)},
                {"truncated", false},
                {"window", std::move(window)},
                {"counting", ordinals(summary.counted)},
                {"grade", nullptr},
                {"fast", nullptr},
                {"quali", nullptr}};
}

core::Json programme_status_json(const ProgrammeStatus& status) {
    const SuggestionFields& suggestion = status.suggestion;
    return Json{
        {"active", status.active ? status_active_json(*status.active) : Json(nullptr)},
        {"suggestion", suggestion.suggestion ? programme_suggestion_json(*suggestion.suggestion) : Json(nullptr)},
        {"suggestionPending", suggestion.pending},
        {"noPreparation", suggestion.no_preparation ? no_preparation_json(*suggestion.no_preparation) : Json(nullptr)},
        {"driving", status.driving},
        {"sessionKind", status.session_kind ? live::serialize_session_kind(*status.session_kind) : Json(nullptr)},
        {"activationBlocked",
         status.activation_blocked ? Json(combo_refusal_text(*status.activation_blocked)) : Json(nullptr)},
        {"combo", status.combo ? combo_check_json(*status.combo) : Json(nullptr)}};
}

std::expected<std::string, std::string> write_programme_status(const ProgrammeStatus& status) {
    // Building the JSON sits inside the try together with writing it, so a std::exception from
    // either step reaches the caller as text.
    try {
        return core::write_json(programme_status_json(status));
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

}  // namespace zv::programmes
