/*
 * Carries out requests by changing the host runtime in place and calling its ports. Failures are
 * not returned to the requester: detection writes a status byte into the runtime, and several
 * other results are dropped on purpose. Work tied to a voice context is keyed by the context's
 * generation number, which lets a binding, a press or a message from an earlier context be told
 * apart from the current one.
 */
#include "voice/request_handler.hpp"

#include <filesystem>
#include <system_error>

#include "core/overloaded.hpp"
#include "voice/host_operations.hpp"
#include "voice/host_runtime.hpp"

namespace zv::voice {
namespace {

// Configure, disable and detection call this ahead of the steps that can fail, so the flag stays
// set even when the rest of the request does not succeed.
void end_restore(VoiceHostRuntime& runtime) { runtime.restore_done = true; }

// Resets the old context first, then opens a route under the current generation. The route and its
// deadline are stored only after the last check, so an early return leaves just an error status
// from this function.
void detect_binding(VoiceHostRuntime& runtime) {
    end_restore(runtime);
    const bool released = reset_voice_context(runtime);
    runtime.listen_status = kNoVoiceError;
    if (!released) {
        runtime.listen_status = byte_of(NativeVoiceError::input_lost);
        return;
    }
    if (!runtime.context.usable()) {
        runtime.listen_status = byte_of(NativeVoiceError::context_unavailable);
        return;
    }
    auto opened = runtime.ports->input_routes->open_detection_route(runtime.context.generation);
    if (!opened) {
        runtime.listen_status = byte_of(NativeVoiceError::input_lost);
        return;
    }
    // The generation can move while the route is being opened, so the live host is asked again
    // afterwards. With a context at 7 and a reported 8, the new route is released instead of
    // stored.
    const auto reported = voice_binding_generation(*runtime.blocks.live_host);
    if (reported != runtime.context.generation) {
        (void)runtime.ports->input_routes->release_input_routes(opened->first);
        runtime.listen_status = byte_of(NativeVoiceError::context_changed);
        return;
    }
    runtime.route = std::move(opened->first);
    runtime.detection_deadline = opened->second;
    // Drops a control found by an earlier detection, which would otherwise pass for the result of
    // this one.
    runtime.detected_control.reset();
}

void interrupt(VoiceHostRuntime& runtime) {
    start_over(runtime);
    reset_voice_delivery(runtime.book);
    // The ended flag is raised only if a message was held, while the cancel flag and the stop
    // below apply either way.
    if (runtime.speech_message) {
        runtime.speech_message.reset();
        runtime.speech_ended = true;
    }
    runtime.interrupted = true;
    if (runtime.speech_cancel) runtime.speech_cancel->store(true);
    runtime.ports->speech->stop_current_utterance();
}

void withdraw(VoiceHostRuntime& runtime, const std::string& id) {
    if (!runtime.context.present) return;
    const std::uint64_t generation = runtime.context.generation;
    const SharedVoiceMessage& speaking = runtime.speech_message;
    // Only a message being spoken outside a replay takes this branch. Speech is cut short when the
    // book reports it as spoken and it is a call-out; other speech plays on. A replayed message
    // falls through to the plain cancellation at the end.
    if (!runtime.replay && speaking && speaking->message_id == id && speaking->binding_generation == generation) {
        const bool was_spoken = cancel_voice_delivery(runtime.book, id, generation, speaking->is_callout());
        if (was_spoken && speaking->is_callout()) {
            runtime.interrupted = true;
            if (runtime.speech_cancel) runtime.speech_cancel->store(true);
            runtime.ports->speech->stop_current_utterance();
            runtime.speech_message.reset();
            runtime.speech_ended = true;
        }
        return;
    }
    (void)cancel_voice_delivery(runtime.book, id, generation, false);
}

}  // namespace

void start_over(VoiceHostRuntime& runtime) { (void)saturating_increment(*runtime.blocks.request_epoch); }

void handle_voice_request(VoiceHostRuntime& runtime, const VoiceHostRequest& request) {
    // The visit needs a handler for every kind of action, so adding a kind without one here fails
    // to compile.
    std::visit(core::Overloaded{
                   [&](const ConfigureRequest& configure) {
                       start_over(runtime);
                       end_restore(runtime);
                       (void)runtime.ports->configuration->save_voice_preference(runtime, configure.configuration);
                   },
                   [&](const DisableRequest&) {
                       end_restore(runtime);
                       (void)reset_voice_context(runtime);
                       // Runs whatever the context reset returned, and drops both the copy in
                       // memory and the file, so neither is left to bring the configuration back.
                       runtime.saved_configuration.reset();
                       std::error_code ignored;  // a file that cannot be removed is left as it is
                       (void)std::filesystem::remove(runtime.preference_path, ignored);
                   },
                   [&](const PushToTalkRequest& press) {
                       // Applies to the release of the on-screen control as well as to its press.
                       if (!runtime.configuration || !runtime.input_ready || !runtime.context.usable()) return;
                       PushToTalkPort& ptt = *runtime.ports->push_to_talk;
                       const PressOutcome outcome =
                           ptt.press_event(PressSource::on_screen, runtime.context.generation, kOnScreenDevice,
                                           kOnScreenControl, press.down, runtime.now());
                       if (outcome.kind != PressOutcomeKind::nothing) {
                           ptt.handle_push_to_talk(runtime, PressSource::on_screen, outcome);
                       }
                   },
                   [&](const DetectBindingRequest&) { detect_binding(runtime); },
                   [&](const CancelRequest&) {
                       start_over(runtime);
                       // The cancelled listen is cleaned up before the push-to-talk route is armed
                       // again.
                       finish_listen_cleanup(runtime);
                       arm_ptt_route(runtime);
                   },
                   [&](const ListenReplyRequest&) { replay_voice_message(runtime, std::nullopt); },
                   [&](const ListenMessageRequest& listen) { replay_voice_message(runtime, listen.message_id); },
                   [&](const InterruptRequest&) { interrupt(runtime); },
                   [&](const WithdrawMessageRequest& message) { withdraw(runtime, message.message_id); },
               },
               request.action);
}

}  // namespace zv::voice
