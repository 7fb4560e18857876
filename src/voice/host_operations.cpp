/*
 * Changes the voice host's runtime state and keeps the speech, capture and input route ports and
 * the shared blocks in step with it. A replay goes from the live host's message through the
 * delivery book to the speech port. Stopping is layered: the context reset includes the listen
 * cleanup, which includes stopping all activity. Work that can outlast a context change is tied to
 * a generation number, compared again once a port call returns. Cancel flags are shared with the
 * work under way, so they are raised before the runtime lets go of them.
 */
#include "voice/host_operations.hpp"

#include "voice/speakable.hpp"

namespace zv::voice {
namespace {

// Both sides must lack a generation, or both must have the same one. A reported 7 agrees with a
// held, present 7, but not with 8 or with an absent context.
bool generation_agrees(const std::optional<std::uint64_t>& reported, const HeldContext& held) {
    return reported.has_value() == held.present && (!reported || *reported == held.generation);
}

void stop_current_speech(VoiceHostRuntime& runtime) {
    // There is no flag when nothing was queued or it was already dropped; the port is told to stop
    // in either case.
    if (runtime.speech_cancel) runtime.speech_cancel->store(true);
    runtime.ports->speech->stop_current_utterance();
}

}  // namespace

bool live_check_applies(const VoiceHostRuntime& runtime) {
    return !runtime.configuration || runtime.configuration->silence_on_braking;
}

std::optional<SpeechSettings> effective_speech_settings(const VoiceHostRuntime& runtime) {
    if (!runtime.configuration) return std::nullopt;
    return SpeechSettings{runtime.configuration->voice_id, 0, 100};
}

void withdraw_speech_leases(VoiceHostRuntime& runtime) {
    revoke_host_permit(*runtime.blocks.host_link);
    runtime.blocks.context_slot->close();
    revoke_output_lease(*runtime.blocks.output_control);
    revoke_divuved_lease(*runtime.blocks.divuved_control);
    revoke_radar_lease(*runtime.blocks.radar_control);
}

// The delivery book should already show the message as speaking, as the replay path arranges; the
// cancel_speaking_delivery calls here take that mark back when speech cannot start or continue.
void speak_voice_message(VoiceHostRuntime& runtime, const SharedVoiceMessage& message, bool replay) {
    const auto settings = effective_speech_settings(runtime);
    if (!message || !runtime.active() || !runtime.ports->speech->is_running() || !settings) {
        cancel_speaking_delivery(runtime.book);
        return;
    }
    const bool live_check = live_check_applies(runtime);
    const std::uint8_t reason =
        check_speakable(*runtime.blocks.live_host, *message, replay, live_check, runtime.now(), true);
    if (reason != kNoSkipReason) {
        runtime.answer_skip = reason;
        return;
    }
    // Raises the stop flag of the earlier capture and installs a new one before speech is queued.
    renew_divuved_stop(runtime);
    // Read before queueing and compared afterwards, so a context that changes during speak_text is
    // noticed.
    const std::uint64_t generation = runtime.blocks.context_generation->load();
    auto cancel = fresh_stop_flag();
    std::shared_ptr<LiveVoiceHost> live = runtime.blocks.live_host;
    std::shared_ptr<core::Clock> clock = runtime.clock;
    // Everything is captured by value and the runtime is not touched, so the check keeps its
    // message, live host and clock alive even after the runtime has dropped them.
    auto still_valid = [live, clock, message, replay, live_check](std::uint8_t) {
        return speakable_while_speaking(*live, *message, replay, live_check, clock->monotonic_now());
    };
    const bool queued =
        runtime.ports->speech->speak_text(*settings, message->text, std::move(still_valid), cancel, message->deadline);
    if (queued) {
        // Only speech queued under an unchanged generation is recorded as current. Otherwise it
        // belongs to a context that is gone, so the book entry, the flag and the port are all told
        // to stop.
        if (runtime.blocks.context_generation->load() == generation) {
            runtime.speech_message = message;
            runtime.speech_cancel = std::move(cancel);
            runtime.listen_status = kNoVoiceError;
            runtime.answer_skip = kNoSkipReason;
            runtime.interrupted = false;
            runtime.replay = replay;
        } else {
            cancel_speaking_delivery(runtime.book);
            cancel->store(true);
            runtime.ports->speech->stop_current_utterance();
        }
        return;
    }
    // Nothing was queued, so there is no utterance to stop, only the leases and the book entry to
    // give up.
    withdraw_speech_leases(runtime);
    runtime.listen_status = static_cast<std::uint8_t>(NativeVoiceError::tts_failed);
    cancel_speaking_delivery(runtime.book);
}

// Either starts speech at once or leaves a skip reason in answer_skip; a request that comes at a
// bad moment is not kept for later.
void replay_voice_message(VoiceHostRuntime& runtime, const std::optional<std::string>& message_id) {
    if (!runtime.active()) return;
    const NativeVoicePhase phase = runtime.phase;
    const bool listening = phase == NativeVoicePhase::listening || phase == NativeVoicePhase::transcribing ||
                           phase == NativeVoicePhase::thinking;
    if (listening || runtime.ports->capture->is_open() || runtime.pending_question || runtime.preparing ||
        runtime.speech_message) {
        runtime.answer_skip = static_cast<std::uint8_t>(VoiceSkipReason::busy);
        return;
    }
    LiveVoiceHost& live = *runtime.blocks.live_host;
    const std::uint64_t generation = runtime.context.generation;
    const VoiceMessageAnswer answer =
        message_id ? live.lookup_voice_message(generation, *message_id) : live.latest_voice_message(generation);
    // The answer has two layers: an error, or a pointer that may be null when there is no such
    // message. Both must be ruled out before the message is dereferenced.
    if (!answer) {
        runtime.answer_skip = static_cast<std::uint8_t>(answer.error() == NativeVoiceError::deadline
                                                            ? VoiceSkipReason::expired
                                                            : VoiceSkipReason::chat_only);
        return;
    }
    if (!*answer) {
        runtime.answer_skip = static_cast<std::uint8_t>(VoiceSkipReason::no_message);
        return;
    }
    const SharedVoiceMessage message = *answer;
    const core::MonotonicTime now = runtime.now();
    // Asked before admission, so a message that may not be spoken leaves the delivery book
    // untouched.
    const std::uint8_t reason = check_speakable(live, *message, true, live_check_applies(runtime), now, true);
    if (reason != kNoSkipReason) {
        runtime.answer_skip = reason;
        return;
    }
    // Asked for by the driver, so read out even with automatic reading off.
    (void)admit_voice_delivery(runtime.book, message, generation, now, true);
    // The admission's result is ignored; what counts is the book afterwards: the message has an
    // entry, nothing else is speaking, and the check finds it current.
    VoiceDelivery& book = runtime.book;
    const auto entry = book.entries.find(message->message_id);
    const DeliveryCheck check = classify_voice_delivery(book.active, book.context_generation, *message, generation, now);
    if (!book.speaking_id && entry != book.entries.end() && check == DeliveryCheck::current) {
        // A different waiting message gives way to the replay and ends as cancelled. If the
        // waiting message is the replayed one, it simply moves on to speaking.
        if (book.pending_id && *book.pending_id != message->message_id) {
            mark_voice_delivery(book, *book.pending_id, DeliveryState::cancelled);
        }
        book.pending_id.reset();
        // The entry's state and speaking_id change together, before the call below, because its
        // failure paths look for a speaking delivery to cancel.
        entry->second.state = DeliveryState::speaking;
        book.speaking_id = message->message_id;
        book.counts.replays = saturating_add(book.counts.replays);
        speak_voice_message(runtime, entry->second.message, true);
        return;
    }
    if (check == DeliveryCheck::past_deadline) {
        runtime.answer_skip = static_cast<std::uint8_t>(VoiceSkipReason::expired);
    } else if (book.speaking_id) {
        runtime.answer_skip = static_cast<std::uint8_t>(VoiceSkipReason::busy);
    } else {
        runtime.answer_skip = static_cast<std::uint8_t>(VoiceSkipReason::chat_only);
    }
}

void store_voice_configuration(VoiceHostRuntime& runtime, std::optional<VoiceConfiguration> configuration) {
    // Must come before the move below, which empties the argument.
    const auto combined = combine_voice_settings(configuration);
    runtime.configuration = std::move(configuration);
    HostLinkBlock<LiveVoiceHost>& link = *runtime.blocks.host_link;
    // The registration is read first: no two block locks are ever held at once.
    const auto registered = link.registration.copy();
    // Without a live registration the settings are still stored, but no permit is issued.
    const bool can_grant = registered && !registered->expired();
    (void)link.settings.update([&](VoiceSettingsState& state) {
        // Equal settings change nothing as long as no permit is out. An outstanding permit is
        // replaced even when the settings are equal.
        if (state.combined == combined && !state.permit) return;
        if (state.permit) {
            // Whoever still holds the old permit learns of its end through this flag; dropping the
            // pointer alone would not tell them.
            state.permit->live->store(false);
            state.permit.reset();
        }
        state.combined = combined;
        if (combined && can_grant) {
            auto permit = std::make_shared<HostPermit>();
            permit->settings = *combined;
            state.permit = std::move(permit);
        }
    });
}

// Withdraws the shared context first, then stops local work, releases the route and clears what
// remains. listen_status is left alone, so an input_lost set by the release outlives the reset.
bool reset_voice_context(VoiceHostRuntime& runtime) {
    withdraw_voice_context(runtime.blocks);
    finish_listen_cleanup(runtime);
    if (runtime.reply_cancel) runtime.reply_cancel->store(true);
    const bool released = release_ptt_route(runtime);
    store_voice_configuration(runtime, std::nullopt);
    // The cleanup above stopped the port only if a message was current, and it has dropped the
    // cancel flag; this call stops the port regardless.
    stop_current_speech(runtime);
    runtime.speech_message.reset();
    runtime.speech_cancel.reset();
    drop_binding_copy(runtime);
    runtime.input_ready = false;
    runtime.preparing = false;
    runtime.listen_start.reset();
    runtime.answer_skip = kNoSkipReason;
    runtime.message_skip = kNoSkipReason;
    return released;
}

// Having no route counts as released. The route is forgotten even when the release fails, so it is
// not tried twice and the failure remains as input_lost.
bool release_ptt_route(VoiceHostRuntime& runtime) {
    if (!runtime.route) return true;
    const bool released = runtime.ports->input_routes->release_input_routes(*runtime.route);
    runtime.route.reset();
    if (!released) runtime.listen_status = static_cast<std::uint8_t>(NativeVoiceError::input_lost);
    return released;
}

// Replaces the push-to-talk route for the current configuration and context. The old route goes
// first, and failing to release it or to register a new one resets the whole voice context. That
// reset cannot loop back here, and it finds no route left to release.
void arm_ptt_route(VoiceHostRuntime& runtime) {
    drop_binding_copy(runtime);
    if (!release_ptt_route(runtime)) {
        (void)reset_voice_context(runtime);
        return;
    }
    if (!runtime.active() || !runtime.context.usable() || !runtime.configuration) return;
    LiveVoiceHost& live = *runtime.blocks.live_host;
    if (!generation_agrees(voice_binding_generation(live), runtime.context)) return;
    const Binding binding = runtime.configuration->binding;
    auto route = runtime.ports->input_routes->register_input_routes(binding, runtime.context.generation);
    if (!route) {
        runtime.listen_status = static_cast<std::uint8_t>(NativeVoiceError::input_lost);
        (void)reset_voice_context(runtime);
        return;
    }
    // The generation is compared again because the live binding may change during registration. A
    // route registered for an outdated context is released at once, without a full reset.
    if (!generation_agrees(voice_binding_generation(live), runtime.context)) {
        (void)runtime.ports->input_routes->release_input_routes(*route);
        runtime.listen_status = static_cast<std::uint8_t>(NativeVoiceError::context_changed);
        return;
    }
    // Route and binding copy are set only after both checks pass; is_ptt_route_current needs both.
    runtime.route = std::move(*route);
    runtime.binding_copy = binding;
    runtime.ports->push_to_talk->build_binding_gesture(binding, runtime.context.generation);
}

void drop_binding_copy(VoiceHostRuntime& runtime) {
    runtime.binding_copy.reset();
    runtime.ports->push_to_talk->clear_binding_gesture();
}

bool is_ptt_route_current(const VoiceHostRuntime& runtime, std::string_view device, std::string_view control,
                          BindingMode mode, std::uint64_t generation) {
    if (runtime.listen_status == static_cast<std::uint8_t>(NativeVoiceError::input_lost)) return false;
    if (!runtime.active() || !runtime.context.usable() || !runtime.route || runtime.route->lost->load()) return false;
    if (!runtime.binding_copy) return false;
    // Compared with the copy made when the route was armed, not with the configuration, so a
    // binding stored since then does not match until it is armed. A press from generation 7 is
    // refused once the context is at 8.
    const Binding& binding = *runtime.binding_copy;
    return binding.device_stable_id == device && binding.control_id == control && binding.mode == mode &&
           generation == runtime.context.generation;
}

// Acts on the route's own lost flag or on an input_lost recorded earlier. As the reset keeps that
// status, a later check resets again while it stands.
void check_ptt_route(VoiceHostRuntime& runtime) {
    const bool lost = runtime.route && runtime.route->lost->load();
    if (!lost && runtime.listen_status != static_cast<std::uint8_t>(NativeVoiceError::input_lost)) return;
    runtime.listen_status = static_cast<std::uint8_t>(NativeVoiceError::input_lost);
    (void)reset_voice_context(runtime);
}

void stop_activity(VoiceHostRuntime& runtime) {
    if (runtime.capture_stop) runtime.capture_stop->store(true);
    if (runtime.pending_question) {
        // The live host is told only while the voice is active; the question is forgotten here in
        // both cases.
        if (runtime.active()) {
            runtime.blocks.live_host->cancel_voice_question(runtime.context.generation, *runtime.pending_question);
        }
        runtime.pending_question.reset();
    }
    reset_voice_delivery(runtime.book);
    // Noted before the message is dropped, since it decides whether the port must be stopped. The
    // cancel flag is dropped only after that stop has used it.
    const bool speaking = runtime.speech_message != nullptr;
    runtime.speech_message.reset();
    runtime.interrupted = false;
    runtime.replay = false;
    runtime.ports->capture->close_capture();
    if (speaking) stop_current_speech(runtime);
    runtime.speech_cancel.reset();
    runtime.ports->capture->drain_pending_listen();
    // A listen that was under way ends as cancelled; an idle voice stays idle.
    if (runtime.phase == NativeVoicePhase::listening || runtime.phase == NativeVoicePhase::transcribing ||
        runtime.phase == NativeVoicePhase::thinking) {
        runtime.phase = NativeVoicePhase::cancelled;
    }
    runtime.listen_start.reset();
}

void finish_listen_cleanup(VoiceHostRuntime& runtime) {
    stop_activity(runtime);
    runtime.ports->capture->clear_press_markers();
}

void renew_divuved_stop(VoiceHostRuntime& runtime) {
    // Work holding the old flag sees it raised and stays stopped, because the next capture gets a
    // flag of its own. The runtime and the block share the new one, so raising it here reaches
    // both.
    if (runtime.capture_stop) runtime.capture_stop->store(true);
    auto fresh = fresh_stop_flag();
    runtime.capture_stop = fresh;
    runtime.blocks.divuved_stop->replace(std::move(fresh));
}

}  // namespace zv::voice
