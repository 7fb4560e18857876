/*
 * Runs one pass of the host thread over its runtime and answers how long the thread may wait
 * before the next. The pass first adopts the live host's binding generation, so requests, route
 * events, worker replies and answers are matched against the current context and stale ones
 * dropped. It then moves a listen from press to transcript to question to answer, follows the
 * speech in hand and may start the waiting message. The stages talk through runtime fields:
 * failures are left in listen_status, and the delivery book holds one pending and one speaking id.
 * Publishing comes last, so readers see the outcome of the whole pass.
 */
#include "voice/host_step.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "voice/host_operations.hpp"
#include "voice/request_handler.hpp"
#include "voice/speakable.hpp"

namespace zv::voice {
namespace {

using core::log::logger;

// Step 1: a change of the engineer's voice context is a full reset.
void follow_context(VoiceHostRuntime& runtime) {
    const auto reported = voice_binding_generation(*runtime.blocks.live_host);
    // No binding becomes absent with generation 0, so two steps without a binding compare equal
    // and do nothing, while 7 to 8 or 7 to none both cause the reset.
    const HeldContext fresh{reported.has_value(), reported.value_or(0)};
    if (fresh == runtime.context) return;

    start_over(runtime);
    withdraw_voice_context(runtime.blocks);
    finish_listen_cleanup(runtime);
    // Book entries belong to one generation. They are cleared before the book takes the new
    // number, so a message admitted for the old context cannot be picked for speaking in the new
    // one.
    if (runtime.book.active != fresh.present || runtime.book.context_generation != fresh.generation) {
        reset_voice_delivery(runtime.book);
        runtime.book.entries.clear();
        runtime.book.active = fresh.present;
        runtime.book.context_generation = fresh.generation;
    }
    runtime.speech_ended = false;
    runtime.last_seen_message_id.reset();
    runtime.answer_skip = kNoSkipReason;
    runtime.message_skip = kNoSkipReason;
    const bool released = release_ptt_route(runtime);
    drop_binding_copy(runtime);
    runtime.detection_deadline.reset();
    runtime.detected_control.reset();
    // A route that was not released cleanly leaves the new context with input_lost, and no new
    // route is armed below. The code is written after the reset so that it is the value that
    // stands.
    if (!released) {
        (void)reset_voice_context(runtime);
        runtime.listen_status = byte_of(NativeVoiceError::input_lost);
    }
    // The new context is adopted only after the cleanup, so the calls above still find the old
    // generation in the runtime.
    runtime.context = fresh;
    runtime.ports->capture->drain_pending_listen();
    runtime.phase = NativeVoicePhase::idle;
    runtime.ports->push_to_talk->rebuild_on_screen_gesture(fresh.generation);
    if (released && fresh.present) arm_ptt_route(runtime);
}

// These four codes allow another attempt later; a failure with another code ends the restoration
// at once.
bool restore_may_be_retried(std::uint8_t reason) {
    return reason == byte_of(NativeVoiceError::busy) || reason == byte_of(NativeVoiceError::context_unavailable) ||
           reason == byte_of(NativeVoiceError::context_changed) || reason == byte_of(NativeVoiceError::tts_failed);
}

// Step 2: the configuration saved at the last run, once the front end watches.
void restore_saved_preference(VoiceHostRuntime& runtime) {
    // A configuration already in force takes precedence over the saved one. Leaving here does not
    // set restore_done, so an unusable context just postpones the attempt to a later step.
    if (runtime.configuration || runtime.restore_done || !runtime.context.usable()) return;
    const core::MonotonicTime now = runtime.now();
    const auto since_read = runtime.blocks.state_poll_clock->since_mark(now);
    // No mark yet, or one older than the window, postpones the restoration without using up an
    // attempt.
    if (!since_read || *since_read > kRestoreWatchWindow) return;
    if (runtime.next_restore_at && now < *runtime.next_restore_at) return;
    if (!runtime.saved_configuration) {
        runtime.restore_done = true;
        return;
    }
    // Without the model the saved configuration is given up, but restore_failed stays unset, so
    // saved_preference_state reports nothing rather than unavailable.
    if (!runtime.ports->model_store->is_model_installed(runtime.voice_folder)) {
        runtime.restore_done = true;
        runtime.saved_configuration.reset();
        return;
    }
    // Copied because the call receives the whole runtime, including the field this value comes
    // from.
    const VoiceConfiguration saved = *runtime.saved_configuration;
    if (runtime.ports->configuration->save_voice_preference(runtime, saved)) {
        runtime.restore_done = true;
        return;
    }
    const std::uint8_t reason = runtime.listen_status == kNoVoiceError ? 0 : runtime.listen_status;
    // The code moves into reason and is cleared here, so a failed background attempt is not
    // published as an error phase.
    runtime.listen_status = kNoVoiceError;
    core::log::event(logger<"audio::host">(), core::log::Level::info,
                     "saved voice preference could not be restored yet", {{"reason", static_cast<int>(reason)}});
    if (restore_may_be_retried(reason)) {
        const std::uint32_t before = runtime.restore_attempts;
        runtime.restore_attempts = before + 1;
        if (runtime.restore_attempts <= kRestoreRetries) {
            // The delay doubles from 2 seconds: before = 0 gives 2, 1 gives 4, 4 gives 32, and 5
            // gives 64, cut to 60. Capping the shift at 8 keeps it in range however many attempts
            // are allowed.
            const std::uint64_t delay = std::min<std::uint64_t>(std::uint64_t{2} << std::min<std::uint32_t>(before, 8), 60);
            runtime.next_restore_at = now + std::chrono::seconds(delay);
            return;
        }
    }
    // Reached when the code allows no retry or the retries are used up; saved_preference_state
    // then reports unavailable.
    runtime.restore_done = true;
    runtime.restore_failed = true;
}

// Step 3: the request received while waiting, then those already queued.
void take_requests(VoiceHostRuntime& runtime) {
    // The batch is gathered before anything is handled, at most the one pending request plus
    // kRequestCapacity queued ones. Requests that arrive while the handlers run wait for a later
    // step, so a busy sender cannot hold up the pass.
    std::vector<VoiceHostRequest> batch;
    if (runtime.pending_request) {
        batch.push_back(std::move(*runtime.pending_request));
        runtime.pending_request.reset();
    }
    for (std::size_t i = 0; i < kRequestCapacity; ++i) {
        auto request = runtime.requests->try_receive();
        if (!request) break;
        batch.push_back(std::move(*request));
    }
    for (const VoiceHostRequest& request : batch) {
        // Compared per request at the moment of handling: one sent under generation 7 is dropped
        // without effect once the runtime stands at 8.
        if (request.context == SeenContext{runtime.context.present, runtime.context.generation}) {
            handle_voice_request(runtime, request);
        }
    }
}

void take_transcription(VoiceHostRuntime& runtime, TranscriptionReply& reply) {
    if (!runtime.context.present || runtime.context.generation != reply.context_generation) return;
    // The token is compared by identity, not by value: a newer listen has its own flag, so a late
    // transcript of an earlier listen in the same context does not match. A raised flag also
    // discards the reply.
    if (!reply.cancel_token || reply.cancel_token != runtime.capture_stop || reply.cancel_token->load()) return;
    if (runtime.ports->capture->listen_generation() != reply.listen_generation) return;
    if (!reply.text) {
        const NativeVoiceError code = reply.text.error();
        finish_listen_cleanup(runtime);
        // A cancelled transcription ends the listen like other failures but adds no code, as
        // cancelling is not an error to show.
        if (code != NativeVoiceError::cancelled) runtime.listen_status = byte_of(code);
        return;
    }
    const PendingListenState state =
        runtime.ports->capture->pending_listen_state(runtime, NativeVoicePhase::transcribing);
    if (state == PendingListenState::expired) {
        finish_listen_cleanup(runtime);
        runtime.listen_status = byte_of(NativeVoiceError::deadline);
        return;
    }
    // A listen that is in another phase has moved on without this transcript, so the reply is
    // ignored and nothing is cleaned up.
    if (state != PendingListenState::in_phase) return;
    const std::string& text = *reply.text;
    // The limit counts bytes and is applied before trimming, so surrounding white space counts
    // towards it.
    if (text.size() > kLongestVoiceText) {
        finish_listen_cleanup(runtime);
        runtime.listen_status = byte_of(NativeVoiceError::stt_failed);
        return;
    }
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) {
        finish_listen_cleanup(runtime);
        runtime.listen_status = byte_of(NativeVoiceError::no_speech);
        return;
    }
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    // The phase is set before the call because a refusal inside it ends the listen; setting it
    // afterwards would overwrite that outcome. The text goes out trimmed: for two spaces, "box
    // now" and one space, first is 2, last is 8 and the length is 7.
    runtime.phase = NativeVoicePhase::thinking;
    runtime.ports->capture->run_transcript_capture(runtime, text.substr(first, last - first + 1),
                                                   reply.listen_generation, runtime.context.generation);
}

void lose_input(VoiceHostRuntime& runtime) {
    runtime.listen_status = byte_of(NativeVoiceError::input_lost);
    (void)reset_voice_context(runtime);
}

void take_button(VoiceHostRuntime& runtime, const devices::RouteEvent& event) {
    PushToTalkPort& ptt = *runtime.ports->push_to_talk;
    const PressOutcome outcome = ptt.press_event(PressSource::binding, event.epoch, event.device_id.value_or(""),
                                                 event.control_id, event.pressed, runtime.now());
    if (outcome.kind == PressOutcomeKind::nothing) return;
    // Just the start of a press is gated on readiness. It is taken back and the button blocked, so
    // capture never hears of it, while the end of a press begun earlier still goes through.
    if (outcome.kind == PressOutcomeKind::started && !(runtime.input_ready && !runtime.preparing && runtime.context.usable())) {
        (void)ptt.drop_binding_press(true);
        return;
    }
    ptt.handle_push_to_talk(runtime, PressSource::binding, outcome);
}

// Turns the binding gesture's pending press into one that ended without speech and sends it down
// the same path as an ordinary outcome. With no press pending nothing is sent, though the button
// may still be blocked according to always_block.
void drop_press_for(VoiceHostRuntime& runtime, bool always_block, PressEndReason reason) {
    PushToTalkPort& ptt = *runtime.ports->push_to_talk;
    if (auto dropped = ptt.drop_binding_press(always_block)) {
        dropped->kind = PressOutcomeKind::ended_without_speech;
        dropped->reason = reason;
        ptt.handle_push_to_talk(runtime, PressSource::binding, *dropped);
    }
}

// Step 5: what the registered route reported since the last step.
void take_route_events(VoiceHostRuntime& runtime, const HeldContext& step_context) {
    check_ptt_route(runtime);
    if (!runtime.route) return;
    const std::vector<devices::RouteEvent> events =
        runtime.ports->input_routes->take_route_events(*runtime.route, kRouteEventsPerStep);
    // Checked again after the read because the route raises its lost flag itself, which can happen
    // while the events are being taken.
    check_ptt_route(runtime);
    PushToTalkPort& ptt = *runtime.ports->push_to_talk;
    for (const devices::RouteEvent& event : events) {
        // Judged anew for each event, since handling one may lose the input or drop the route; the
        // rest of the batch is then skipped. The epoch test discards events registered under
        // another generation, and step_context those read after the context moved during this
        // step.
        const bool counts = runtime.listen_status != byte_of(NativeVoiceError::input_lost) &&
                            runtime.context.usable() && runtime.context == step_context && runtime.route &&
                            !runtime.route->lost->load() && event.epoch == runtime.context.generation;
        if (!counts) continue;
        const std::string device = event.device_id.value_or("");
        switch (event.kind) {
            case devices::RouteEventKind::device_release:
                // The press is ended with device_lost before lose_input resets the context, so the
                // push-to-talk side still handles it as a press of its own. Losing a device other
                // than the configured one does not cost the input.
                if (ptt.binding_gesture_listens_to(device)) drop_press_for(runtime, true, PressEndReason::device_lost);
                if (runtime.configuration && runtime.configuration->binding.device_stable_id == device) {
                    lose_input(runtime);
                }
                break;
            case devices::RouteEventKind::routes_lost: lose_input(runtime); break;
            case devices::RouteEventKind::detected_control:
                runtime.detected_control = DetectedControl{device, event.control_id};
                break;
            case devices::RouteEventKind::devices_changed: {
                if (!runtime.configuration) break;
                const auto devices = runtime.ports->input_routes->list_input_devices();
                const std::string& bound = runtime.configuration->binding.device_stable_id;
                const auto is_bound = [&](const VoiceInputDevice& listed) { return listed.device_stable_id == bound; };
                // A failed listing is treated like a missing device: the bound control can no
                // longer be confirmed, so the listen ends and the input counts as lost.
                if (!devices || std::none_of(devices->begin(), devices->end(), is_bound)) {
                    finish_listen_cleanup(runtime);
                    lose_input(runtime);
                }
                break;
            }
            case devices::RouteEventKind::unreadable_report:
                // An unreadable report says nothing about which button changed, so the press is
                // dropped, but the button is blocked only if it was down or pressed.
                if (ptt.has_binding_gesture()) drop_press_for(runtime, false, PressEndReason::unreadable);
                break;
            case devices::RouteEventKind::control_transition: take_button(runtime, event); break;
        }
    }
}

// Step 8: presses held too long.
void check_press_deadlines(VoiceHostRuntime& runtime) {
    PushToTalkPort& ptt = *runtime.ports->push_to_talk;
    // Both gestures are judged at the same instant, so handling the first does not shift the
    // deadline test of the second.
    const core::MonotonicTime now = runtime.now();
    if (ptt.has_binding_gesture()) {
        const PressOutcome outcome = ptt.check_press_deadline(PressSource::binding, now);
        if (outcome.kind != PressOutcomeKind::nothing) ptt.handle_push_to_talk(runtime, PressSource::binding, outcome);
    }
    const PressOutcome outcome = ptt.check_press_deadline(PressSource::on_screen, now);
    if (outcome.kind != PressOutcomeKind::nothing) ptt.handle_push_to_talk(runtime, PressSource::on_screen, outcome);
}

// Step 10: every reply the worker has left.
void take_worker_replies(VoiceHostRuntime& runtime) {
    while (auto reply = runtime.ports->speech_to_text->try_receive_reply()) {
        if (auto* loaded = std::get_if<ModelLoadedReply>(&*reply)) {
            // A reply to an older load is ignored and preparing stays set: with request 4
            // outstanding, reply 3 changes nothing.
            if (loaded->request_number != runtime.model_request_number) continue;
            runtime.preparing = false;
            // The configuration may have been removed while the model loaded; the wait is over,
            // but the input must not become ready.
            if (!runtime.configuration) continue;
            if (loaded->status == kNoVoiceError) {
                runtime.input_ready = true;
            } else {
                runtime.listen_status = loaded->status;
                (void)reset_voice_context(runtime);
            }
        } else {
            take_transcription(runtime, std::get<TranscriptionReply>(*reply));
        }
    }
}

// Step 11: the engineer's answer to the pending question.
void take_answer(VoiceHostRuntime& runtime, std::uint64_t step_generation) {
    if (!runtime.context.present || !runtime.pending_question) return;
    // Copied because pending_question is reset below while the question's id is still needed to
    // match the message.
    const VoiceQuestion question = *runtime.pending_question;
    VoiceAnswerPoll poll = runtime.blocks.live_host->poll_voice_answer(question, runtime.context.generation);
    if (std::holds_alternative<AnswerRunning>(poll)) return;
    if (const auto* failed = std::get_if<AnswerFailed>(&poll)) {
        finish_listen_cleanup(runtime);
        runtime.listen_status = byte_of(failed->code);
        return;
    }
    const AnswerReceived& answer = std::get<AnswerReceived>(poll);
    // An answer from another generation ends the listen without a code, because it does not belong
    // to the context this step works in.
    if (answer.context_generation != step_generation) {
        finish_listen_cleanup(runtime);
        return;
    }
    if (answer.text.size() > kLongestVoiceText) {
        finish_listen_cleanup(runtime);
        return;
    }
    // Counted from here on, so failed, foreign and overlong answers do not add to the completed
    // turns.
    runtime.completed_turns = saturating_add(runtime.completed_turns);
    runtime.pending_question.reset();
    // The phase returns to idle only if this listen is still thinking; otherwise whatever phase
    // has replaced it is kept.
    if (runtime.ports->capture->pending_listen_state(runtime, NativeVoicePhase::thinking) ==
        PendingListenState::in_phase) {
        runtime.phase = NativeVoicePhase::idle;
    }
    const SharedVoiceMessage& message = answer.message;
    // A message is admitted for speech only if it belongs to this generation, relates to this very
    // question and carries the same text as the answer, so what is heard matches what is shown.
    const bool fits = message && message->binding_generation == runtime.context.generation &&
                      message->related_id == question.question_id && message->text == answer.text;
    if (fits) {
        const bool auto_read = runtime.configuration && runtime.configuration->auto_read;
        const Admission outcome =
            admit_voice_delivery(runtime.book, message, runtime.context.generation, runtime.now(), auto_read);
        // In these two cases the book has taken charge of the message, so there is no skip reason
        // to show. Other outcomes fall through to the reason below, as does a message that does
        // not fit.
        if (outcome == Admission::waiting || outcome == Admission::not_spoken) {
            runtime.answer_skip = kNoSkipReason;
            return;
        }
    }
    // The answer's own reason takes precedence; without one the answer counts as chat only.
    runtime.answer_skip = answer.skip_reason == kNoSkipReason ? byte_of(VoiceSkipReason::chat_only) : answer.skip_reason;
}

void drop_speech(VoiceHostRuntime& runtime) {
    runtime.speech_message.reset();
    runtime.speech_cancel.reset();
}

// Ends speech that does not count as delivered. Passing kNoSkipReason keeps an earlier answer_skip
// in place instead of clearing it.
void end_speech_unfinished(VoiceHostRuntime& runtime, std::uint8_t reason) {
    cancel_speaking_delivery(runtime.book);
    drop_speech(runtime);
    runtime.speech_ended = true;
    if (reason != kNoSkipReason) runtime.answer_skip = reason;
}

// Step 12: how the speech in hand stands.
void follow_speech(VoiceHostRuntime& runtime) {
    if (!runtime.speech_message) return;
    const SharedVoiceMessage message = runtime.speech_message;
    LiveVoiceHost& live = *runtime.blocks.live_host;
    const bool live_check = live_check_applies(runtime);
    const auto status = runtime.ports->speech->is_running() ? runtime.ports->speech->read_speech_status() : std::nullopt;
    // A stopped thread, an unreadable status and a reported failure are handled alike, so a
    // message is not left in hand waiting for a status that cannot come.
    if (!status || *status == SpeechStatus::failed) {
        withdraw_speech_leases(runtime);
        runtime.listen_status = byte_of(NativeVoiceError::tts_failed);
        cancel_speaking_delivery(runtime.book);
        drop_speech(runtime);
        return;
    }
    switch (*status) {
        case SpeechStatus::queued:
        case SpeechStatus::speaking: return;
        case SpeechStatus::none:
        case SpeechStatus::cancelled: {
            std::uint8_t reason = kNoSkipReason;
            // After an interruption by the host itself the cause is known and no reason is looked
            // up. Otherwise the message is checked again to learn why it stopped, and expired is
            // not passed on as a skip reason.
            if (!runtime.interrupted) {
                reason = check_speakable(live, *message, runtime.replay, live_check, runtime.now(), false);
                if (reason == byte_of(VoiceSkipReason::expired)) reason = kNoSkipReason;
            }
            end_speech_unfinished(runtime, reason);
            return;
        }
        case SpeechStatus::finished: {
            std::uint8_t reason = kNoSkipReason;
            // The message is judged once more after its last word, because it may have been
            // withdrawn or its binding replaced while it was spoken. If a check fails, the speech
            // ends as unfinished and is not confirmed in the book.
            if (live_check) reason = judge_live_reason(check_message_live(live, *message), *message, runtime.replay);
            const bool same_binding = voice_binding_generation(live) == message->binding_generation;
            if (reason == kNoSkipReason && same_binding &&
                check_speakable(live, *message, runtime.replay, live_check, runtime.now(), false) == kNoSkipReason) {
                const DeliveryCheck finished =
                    finish_voice_delivery(runtime.book, message->message_id, runtime.context.generation, runtime.now());
                // Logged as spoken for a call-out on its first reading; a replay would otherwise
                // log the same message twice.
                if (finished == DeliveryCheck::current && message->is_callout() && !runtime.replay) {
                    live.append_text_log(message->message_id);
                }
                drop_speech(runtime);
                return;
            }
            end_speech_unfinished(runtime, reason);
            return;
        }
        case SpeechStatus::expired:
            expire_voice_deliveries(runtime.book, runtime.now());
            drop_speech(runtime);
            return;
        case SpeechStatus::failed: return;
    }
}

// While this holds, follow_proactive_messages leaves the waiting message in the book, so it is not
// spoken over an open microphone, a listen, a pending question or other speech.
bool voice_busy(VoiceHostRuntime& runtime) {
    return runtime.ports->capture->is_open() || runtime.pending_question || runtime.preparing ||
           runtime.speech_message || runtime.phase == NativeVoicePhase::listening ||
           runtime.phase == NativeVoicePhase::transcribing || runtime.phase == NativeVoicePhase::thinking;
}

// Step 14: the engineer's newest message, and whether the waiting one may go.
void follow_proactive_messages(VoiceHostRuntime& runtime) {
    if (!runtime.context.present) return;
    LiveVoiceHost& live = *runtime.blocks.live_host;
    const bool auto_read = runtime.configuration && runtime.configuration->auto_read;
    const VoiceMessageAnswer latest = live.latest_voice_message(runtime.context.generation);
    if (latest && *latest && (*latest)->message_id != runtime.last_seen_message_id) {
        // The id is noted whatever the admission answers, so the live host's newest message is
        // offered to the book once and not at every step.
        runtime.last_seen_message_id = (*latest)->message_id;
        (void)admit_voice_delivery(runtime.book, *latest, runtime.context.generation, runtime.now(), auto_read);
    }
    // With auto-read off the waiting message is cancelled and current speech stopped, except a
    // replay, which was asked for. speech_message stays set here; follow_speech drops it in a
    // later step once the thread reports the end, and interrupted keeps that from looking up a
    // skip reason.
    if (!auto_read) {
        if (const auto pending = runtime.book.pending_id) {
            mark_voice_delivery(runtime.book, *pending, DeliveryState::cancelled);
        }
        if (!runtime.replay) {
            cancel_speaking_delivery(runtime.book);
            if (runtime.speech_message) {
                runtime.interrupted = true;
                runtime.ports->speech->stop_current_utterance();
            }
        }
        return;
    }
    if (!runtime.ports->speech->is_running()) return;
    const bool busy = voice_busy(runtime);
    bool blocked = false;
    // Judged even while busy, because message_skip is cleared at each step and must be found again
    // to stay visible. The block holds for this step only; the message remains pending and is
    // judged anew next time.
    if (const auto pending = runtime.book.pending_id; pending && live_check_applies(runtime)) {
        const auto entry = runtime.book.entries.find(*pending);
        std::uint8_t reason = kNoSkipReason;
        if (entry != runtime.book.entries.end()) {
            const VoiceMessage& message = *entry->second.message;
            reason = judge_live_reason(check_message_live(live, message), message, false);
        } else {
            // Without the message the moment alone decides, as for a reply.
            reason = live.live_status_code(runtime.context.generation);
            if (reason == kLiveUndecided) reason = kNoSkipReason;
        }
        if (reason != kNoSkipReason) {
            runtime.message_skip = reason;
            blocked = true;
        }
    }
    // Done before the choice below, so that it is made on the book as it stands now.
    expire_voice_deliveries(runtime.book, runtime.now());
    VoiceDelivery& book = runtime.book;
    if (!book.active || book.context_generation != runtime.context.generation || busy || blocked ||
        book.speaking_id || !book.pending_id) {
        return;
    }
    const std::string id = *book.pending_id;
    // Cleared before the lookup, so an id without an entry, or with one from another generation,
    // is not tried again at every step.
    book.pending_id.reset();
    const auto entry = book.entries.find(id);
    if (entry == book.entries.end() || entry->second.message->binding_generation != runtime.context.generation) return;
    entry->second.state = DeliveryState::speaking;
    book.speaking_id = id;
    // This copy keeps the message alive and gives the identity compared below, whatever
    // speak_voice_message does to the book and its entries.
    const SharedVoiceMessage message = entry->second.message;
    speak_voice_message(runtime, message, false);
    // A message that failed its last check is not being spoken: left marked
    // as speaking it would hold back every later message until its deadline.
    if (runtime.speech_message != message && book.speaking_id == id) cancel_speaking_delivery(book);
}

// Step 15: the messages that were never spoken.
void report_missed(VoiceHostRuntime& runtime) {
    // Drains the whole queue, so each missed message is logged and reported once. The logged skip
    // reason is the runtime's current one, shared by all messages in this pass, not one stored per
    // message.
    while (!runtime.book.missed.empty()) {
        const MissedDelivery missed = std::move(runtime.book.missed.front());
        runtime.book.missed.pop_front();
        core::log::event(logger<"audio::host">(), core::log::Level::warn,
                         "a proactive voice message was never spoken",
                         {{"message_id", missed.message_id},
                          {"superseded", missed.superseded},
                          {"skip_reason", static_cast<int>(runtime.message_skip)}});
        runtime.blocks.live_host->append_pair_log(missed.message_id, missed.superseded ? 1U : 0U);
    }
}

// Chooses between the two waits. A waiting message counts as activity too, so its turn to speak is
// checked at the shorter interval.
bool anything_active(VoiceHostRuntime& runtime) {
    return (runtime.radar_output && runtime.radar_output->enabled) || runtime.configuration || runtime.route ||
           runtime.detection_deadline || runtime.pending_question || runtime.ports->capture->is_open() ||
           runtime.speech_message || runtime.preparing || runtime.book.pending_id;
}

NativeVoicePhase published_phase(const VoiceHostRuntime& runtime) {
    // Speech in hand outranks an interruption, which outranks an error: a leftover failure code
    // shows as speaking until the message ends. A changed context or a cancellation does not show
    // as an error phase, though its code is still published in status.error.
    if (runtime.speech_message) return NativeVoicePhase::speaking;
    if (runtime.interrupted) return NativeVoicePhase::interrupted;
    const std::uint8_t status = runtime.listen_status;
    if (status != kNoVoiceError && status != byte_of(NativeVoiceError::context_changed) &&
        status != byte_of(NativeVoiceError::cancelled)) {
        return NativeVoicePhase::error;
    }
    return runtime.phase;
}

}  // namespace

// Tells how far the restoration has come; none means there is nothing to report, because a
// configuration is in force, none was wanted, or it ended without failure. Zero attempts reads as
// pending, and one or more failed attempts as retrying.
std::optional<VoicePreferenceSaveState> saved_preference_state(const VoiceHostRuntime& runtime) {
    if (runtime.configuration || !runtime.restore_wanted) return std::nullopt;
    if (runtime.restore_done) {
        return runtime.restore_failed ? std::optional(VoicePreferenceSaveState::unavailable) : std::nullopt;
    }
    return runtime.restore_attempts == 0 ? VoicePreferenceSaveState::pending : VoicePreferenceSaveState::retrying;
}

void publish_voice_state(VoiceHostRuntime& runtime) {
    const HostBlocks& blocks = runtime.blocks;
    const bool speech_running = runtime.ports->speech->is_running();
    std::optional<VoiceContext> context;
    // If one of these conditions fails, the context stays empty and publishing it revokes the
    // lease in force. That is how turning auto-read off or losing the speech thread reaches the
    // lease holders.
    if (runtime.active() && runtime.configuration && runtime.configuration->auto_read && speech_running) {
        context = blocks.live_host->current_voice_context(runtime.context.generation);
        // The configured language replaces the live host's; publish refuses a context whose
        // language is_voice_language does not accept.
        if (context) context->language = runtime.configuration->language;
    }
    blocks.context_slot->publish(context);

    const NativeVoiceDeliveryState copy =
        copy_voice_delivery(runtime.book, runtime.speech_message != nullptr, runtime.now());
    (void)blocks.delivery_copy->update([&](NativeVoiceDeliveryState& published) { published = copy; });

    const bool reply_speaking = runtime.speech_message && runtime.speech_message->origin != 2;
    // The capture is asked before the status lock is taken, so the port is not called under it.
    // While speech with an origin other than 2 is in hand, no gesture id is published.
    const auto gesture = reply_speaking ? std::nullopt : runtime.ports->capture->listen_generation();
    (void)blocks.voice_status->update([&](NativeVoiceState& status) {
        status.context_generation =
            runtime.context.present ? std::optional(runtime.context.generation) : std::nullopt;
        status.input_gesture_id = gesture;
        status.enabled = runtime.configuration.has_value();
        status.phase = published_phase(runtime);
        status.preparing = runtime.preparing;
        status.native_input = runtime.input_ready;
        status.tts_available = speech_running;
        status.binding = runtime.configuration ? std::optional(runtime.configuration->binding) : std::nullopt;
        status.configuration = runtime.configuration;
        status.detected_control = runtime.detected_control;
        // The reason about an answer hides the one about a proactive message; the latter shows
        // when answer_skip is unset.
        const std::uint8_t not_speaking =
            runtime.answer_skip != kNoSkipReason ? runtime.answer_skip : runtime.message_skip;
        status.not_speaking = not_speaking;
        status.error = runtime.listen_status;
        status.completed_turns = runtime.completed_turns;
        status.cancelled_gestures = runtime.cancelled_gestures;
        const auto saved = saved_preference_state(runtime);
        status.saved_preference = saved ? static_cast<std::uint8_t>(*saved) : kNoSaveState;
    });
}

std::chrono::nanoseconds step_voice_host(VoiceHostRuntime& runtime) {
    follow_context(runtime);
    // Taken after follow_context, so it is the context this step began with; route events and the
    // answer are held against it in case a later stage changes the runtime's.
    const HeldContext step_context = runtime.context;
    const std::uint64_t step_generation = step_context.generation;
    restore_saved_preference(runtime);
    take_requests(runtime);

    // The offer is refused when the channel is full; unload_pending then stays set and the next
    // step tries again. A new configuration holds the unload back, since it needs the model.
    if (!runtime.configuration && runtime.unload_pending && runtime.ports->speech_to_text->offer_unload()) {
        runtime.unload_pending = false;
    }
    take_route_events(runtime, step_context);

    // Detection has run out of time: its route is released and the deadline cleared, so this
    // happens once.
    if (runtime.detection_deadline && runtime.now() >= *runtime.detection_deadline) {
        (void)release_ptt_route(runtime);
        runtime.detection_deadline.reset();
    }
    if (runtime.ports->capture->is_open() && runtime.ports->capture->stream_failed()) {
        finish_listen_cleanup(runtime);
        runtime.listen_status = byte_of(NativeVoiceError::microphone_lost);
    }
    check_press_deadlines(runtime);
    const bool listening = runtime.phase == NativeVoicePhase::listening ||
                           runtime.phase == NativeVoicePhase::transcribing ||
                           runtime.phase == NativeVoicePhase::thinking || runtime.phase == NativeVoicePhase::speaking;
    // Limits the whole listen, from listen_start through transcription and thinking, so a worker
    // or an answer that never comes cannot hold it open for good.
    if (listening && runtime.listen_start && runtime.now() - *runtime.listen_start >= kListenCap) {
        finish_listen_cleanup(runtime);
        runtime.listen_status = byte_of(NativeVoiceError::deadline);
    }
    // Replies come before the answer, so a transcript that becomes a question here can already be
    // polled for in the same step.
    take_worker_replies(runtime);
    take_answer(runtime, step_generation);
    follow_speech(runtime);

    expire_voice_deliveries(runtime.book, runtime.now());
    // Cleared just before the stage that sets it, so the reason reported and published below
    // describes this step.
    runtime.message_skip = kNoSkipReason;
    follow_proactive_messages(runtime);
    report_missed(runtime);
    publish_voice_state(runtime);
    return anything_active(runtime) ? std::chrono::nanoseconds(kBusyWait) : std::chrono::nanoseconds(kIdleWait);
}

}  // namespace zv::voice
