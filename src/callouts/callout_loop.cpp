#include "callouts/callout_loop.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "callouts/apply_settings.hpp"
#include "callouts/families.hpp"
#include "callouts/session_reset.hpp"
#include "readout/frame/frame_result.hpp"

namespace zv::callouts {

namespace {

CalloutLanguage loop_language(const CalloutLoopState& state) {
    const std::optional<std::string> text = state.interface_language ? state.interface_language() : std::nullopt;
    return text && *text == "es" ? CalloutLanguage::spanish : CalloutLanguage::english;
}

// The card and the voice let go of everything of the old observation.
void flush_callouts(CalloutScheduler& scheduler) { shutdown_callouts(scheduler); }

void reconfigure(CalloutLoopState& state, const CalloutSettings& settings) {
    if (state.applied_settings && state.applied_revision == state.settings_revision) return;
    state.applied_revision = state.settings_revision;
    if (state.applied_settings && callout_settings_equal(*state.applied_settings, settings)) return;
    apply_callout_settings(*state.scheduler, settings);
    state.applied_settings = settings;
}

CalloutSessionKey session_key(const live::LiveStatusDto& status, readout::SceneSessionKind kind) {
    CalloutSessionKey key;
    const bool iracing = !status.session || status.session->sim == live::SimulatorKind::iracing;
    key.identity = {status.generation, status.context_revision, static_cast<std::uint8_t>(iracing ? 0 : 1)};
    key.session_type = static_cast<std::uint8_t>(kind);
    return key;
}

// The settings of the scene the frame chose, derived again only when the
// frame chose another widget list, session kind or language.
void take_scene_settings(CalloutLoopState& state, const readout::ChosenScene& scene, const live::LiveStatusDto& status,
                         CalloutLanguage language) {
    const CalloutSessionKey key = session_key(status, scene.session_kind);
    const auto& from = state.derived_from;
    if (state.current_settings && from && &from->widgets.list() == &scene.widgets.list() &&
        from->session_kind == scene.session_kind && from->language == language) {
        state.current_settings->key = key;
        return;
    }
    state.current_settings =
        CurrentCalloutSettings{derive_callout_settings(scene.widgets, scene.session_kind, language), key};
    state.derived_from = CalloutLoopState::DerivedFrom{scene.widgets, scene.session_kind, language};
    ++state.settings_revision;
}

// The settings for the live session as the scene document gives them, with
// the session they are for: none while the overlays are off or the live
// session has no scene.
std::optional<CurrentCalloutSettings> settings_for_session(const readout::CalloutPass& pass,
                                                           CalloutLanguage language) {
    if (!pass.committed || !pass.document || !pass.document->enabled) return std::nullopt;
    const live::SharedStatus& status = pass.committed->status;
    if (!status || !status->session) return std::nullopt;
    const std::optional<readout::SceneSessionKind> kind = readout::scene_session_kind(status->session->kind.tag);
    if (!kind) return std::nullopt;
    const readout::Scene* scene = readout::find_scene(pass.document, status->session->sim, *kind);
    if (!scene) return std::nullopt;
    return CurrentCalloutSettings{derive_callout_settings(scene->widgets, *kind, language), session_key(*status, *kind)};
}

// Without a frame: with no settings for the session, nothing stays queued or
// shown; with them, the scheduler steps without a live record.
void frameless_pass(CalloutLoopState& state) {
    CalloutScheduler& scheduler = *state.scheduler;
    if (!state.current_settings) {
        release_voice_window_out(state.voice_window);
        // A queued or spoken telemetry notice goes with its window.
        deliver_native_callouts(scheduler, purge_telemetry_confirmations(scheduler, scheduler.now_ms(), true));
        CalloutCommands out;
        clear_callout_queue(scheduler, scheduler.now_ms(), out);
        deliver_native_callouts(scheduler, out);
        return;
    }
    reconfigure(state, state.current_settings->settings);
    schedule_callouts(scheduler, state.current_settings->key, nullptr, take_voice_window_out(state.voice_window));
}

// The voice window of the tick, on the frame's view and the voice host's context.
void step_voice(CalloutLoopState& state, const readout::CommittedFrame* committed, const voice::VoiceHost* host) {
    std::optional<VoiceWindowView> view;
    if (committed && committed->status) {
        const CalloutSessionKey key = session_key(*committed->status, readout::SceneSessionKind::Practice);
        view = voice_window_view(*committed, key.identity, state.voice_source);
    }
    const std::uint64_t now_us = committed ? committed->started_us : 0;
    std::optional<VoiceTickContext> context;
    if (host && committed) context = voice_tick_context(*host, now_us, state.voice_source);
    step_voice_window(state.voice_window, {view ? &*view : nullptr, context ? &*context : nullptr, now_us,
                                           state.scheduler->now_ms()});
}

bool card_shown(const CalloutScheduler& scheduler, std::uint64_t now_ms) {
    if (!scheduler.card) return false;
    const CardSlot& card = *scheduler.card;
    if (now_ms >= card.first_end_ms || now_ms >= card.second_end_ms) return false;
    // On straights only: a card that is not urgent waits while the car is not in a calm stretch.
    if (scheduler.settings.wait_for_calm && card.urgency >= 2 && card.kind != kind::pit_speeding &&
        !scheduler.calm.open) {
        return false;
    }
    return scheduler.session && scheduler.session->identity == card.callout.session;
}

readout::EngineerMessage card_message(const CardSlot& card, std::uint64_t now_ms) {
    const CalloutRecord& record = card.record;
    readout::EngineerMessage m;
    m.message_id = record.message_id;
    m.event_key = record.event_key;
    if (record.kind < readout::callout_kind_count) m.callout_kind = record.kind;
    m.origin = static_cast<readout::MessageOrigin>(std::min<std::uint8_t>(record.origin, 2));
    m.priority = static_cast<readout::MessagePriority>(std::min<std::uint8_t>(record.priority, 4));
    m.tone = static_cast<readout::MessageTone>(record.tone);
    m.text = record.text;
    m.word_budget = record.word_budget;
    for (const CalloutMetric& metric : record.evidence) {
        m.evidence.push_back({metric.name, metric.value, static_cast<readout::EvidenceUnit>(metric.unit)});
    }
    m.sim = record.sim == 0 ? core::SimulatorKind::iracing : core::SimulatorKind::lmu;
    m.generation = record.generation;
    m.context_revision = record.context_revision;
    m.age_ms = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(elapsed_ms(now_ms, card.callout.created_ms), std::numeric_limits<std::uint32_t>::max()));
    m.ttl_ms = record.ttl_ms;
    m.state = readout::MessageState::delivered;
    return m;
}

}  // namespace

readout::CalloutCardState callout_card_state(const CalloutScheduler& scheduler, std::uint64_t now_ms) {
    readout::CalloutCardState state;
    if (card_shown(scheduler, now_ms)) {
        state.message = card_message(*scheduler.card, now_ms);
        state.state = scheduler.card->kind == kind_byte(CalloutKind::LAP_PB) ? readout::CardState::personal_best
                                                                              : readout::CardState::message;
    } else if (scheduler.expiry_mark.on && now_ms < scheduler.expiry_mark.until_ms) {
        // A call-out that came too late to be shown.
        state.state = readout::CardState::late_hidden;
    }
    return state;
}

std::optional<readout::CalloutCardState> callout_loop_tick(CalloutLoopState& state, const readout::CalloutPass& pass) {
    CalloutScheduler& scheduler = *state.scheduler;
    // Held for the tick: a host that goes meanwhile stays whole until the tick ends.
    const std::shared_ptr<voice::VoiceHost> voice_host = state.voice_host.lock();
    if (pass.reset) {
        reset_voice_window(state.voice_window);
        release_voice_window_out(state.voice_window);
        state.current_settings.reset();
        state.derived_from.reset();
        // The families start over, the settings the scheduler holds stay.
        flush_callouts(scheduler);
    }
    const CalloutLanguage language = loop_language(state);
    const readout::CommittedFrame* committed = pass.committed;
    const readout::ChosenScene* scene = committed && committed->result.scene ? &*committed->result.scene : nullptr;
    // The scene the frame chose is the one the document gives the session: derived once.
    if (scene && committed->status) {
        take_scene_settings(state, *scene, *committed->status, language);
    } else {
        state.current_settings = settings_for_session(pass, language);
        state.derived_from.reset();
        ++state.settings_revision;
    }
    step_voice(state, committed, voice_host.get());
    state.last_tick_ms = scheduler.now_ms();
    if (pass.observation.identity != state.observation_epoch) {
        state.observation_epoch = pass.observation.identity;
        flush_callouts(scheduler);
    }

    if (scene && state.current_settings) reconfigure(state, state.current_settings->settings);
    if (!committed || !committed->frame || !scene) {
        frameless_pass(state);
        return std::nullopt;
    }

    const std::uint64_t now_ms = scheduler.now_ms();
    TriggerContext context = observe_callout_frame(*committed, now_ms, state.observation);
    // The inputs' ages are on the live clock the frame's stamps use; the
    // step's own start is that clock's reading for this frame.
    fill_family_inputs(*committed, committed->started_us, state.inputs, context);
    fill_driving_inputs(*committed, committed->started_us, state.driving, context);
    const CalloutSessionKey key{context.identity, context.session_type, context.addressing};
    schedule_callouts(scheduler, key, &context, take_voice_window_out(state.voice_window));
    return callout_card_state(scheduler, scheduler.now_ms());
}

readout::CalloutLoop make_callout_loop(std::unique_ptr<CalloutScheduler> scheduler,
                                        std::function<std::optional<std::string>()> interface_language,
                                        std::weak_ptr<voice::VoiceHost> voice_host) {
    auto state = std::make_shared<CalloutLoopState>();
    state->voice_host = std::move(voice_host);
    state->scheduler = std::move(scheduler);
    state->interface_language = std::move(interface_language);
    state->inputs.callout_now_ms = [scheduler = state->scheduler.get()] { return scheduler->now_ms(); };
    return [state](const readout::CalloutPass& pass) { return callout_loop_tick(*state, pass); };
}

readout::CalloutLoop make_callout_loop(std::shared_ptr<const core::Clock> clock,
                                        std::function<std::optional<std::string>()> interface_language,
                                        std::weak_ptr<voice::VoiceHost> voice_host) {
    return make_callout_loop(make_program_scheduler(std::move(clock)), std::move(interface_language),
                             std::move(voice_host));
}

}  // namespace zv::callouts
