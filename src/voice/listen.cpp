/*
 * Turns push-to-talk outcomes into changes to the listen and the runtime, and into requests for
 * the microphone, the transcription worker and the live host. `handle_push_to_talk` lets the
 * handler for the outcome update the state and collect requests, then runs them in order before it
 * returns. The listen generation ties a request to its listen: opening, finishing and cancelling
 * do nothing when their number is no longer the current one. The press instant kept in
 * `listen_start` sets the deadline for both the transcription and the question that follows it.
 */
#include "voice/listen.hpp"

#include <algorithm>
#include <utility>

#include "core/overloaded.hpp"
#include "voice/host_operations.hpp"
#include "voice/voice_host.hpp"

namespace zv::voice {
namespace {

// The first generation that is refused: 2^52, or 4503599627370496. `may_listen` applies it before
// a listen starts and `submit_transcript` again before a question goes out.
constexpr std::uint64_t kContextGenerationLimit = std::uint64_t{1} << 52;

bool listen_under_way(NativeVoicePhase phase) {
    return phase == NativeVoicePhase::listening || phase == NativeVoicePhase::transcribing ||
           phase == NativeVoicePhase::thinking;
}

// Drains the record into capture requests.
void drain_into(ListenState& listen, std::vector<DivuvedRequest>& requests) {
    for (const CaptureRequest& request : drain_pending_listen(listen.pending)) {
        if (request.kind == CaptureRequestKind::released) {
            requests.emplace_back(ListenReleased{});
        } else {
            requests.emplace_back(CancelListen{request.listen_generation});
        }
    }
}

// A listen that was under way ends as cancelled.
void end_listen(VoiceHostRuntime& runtime, ListenState& listen, std::vector<DivuvedRequest>& requests) {
    // Drained even when the phase is not under way, so the requests the record still owes are not
    // lost.
    drain_into(listen, requests);
    if (listen_under_way(runtime.phase)) runtime.phase = NativeVoicePhase::cancelled;
}

// The source and the press number must both match, so a late outcome of an earlier press, or one
// from the other source, leaves the current listen alone.
bool is_active_press(const ListenState& listen, PressSource source, std::uint64_t press_id) {
    return listen.press_source == source && listen.press_id == press_id;
}

// A missing audio host and a failed open end the same way: the status becomes `microphone_lost`
// and the listen is cleaned up. Assigning the new capture closes and wipes one that was still
// held.
void open_microphone(VoiceHostRuntime& runtime, ListenState& listen, const ListenWorkers& workers,
                     std::uint64_t generation) {
    if (!runtime.configuration || generation != listen.listen_generation) return;
    if (workers.audio) {
        auto opened = MicrophoneCapture::open(*workers.audio, runtime.configuration->microphone_id);
        if (opened) {
            listen.capture = std::move(*opened);
            return;
        }
    }
    runtime.listen_status = byte_of(NativeVoiceError::microphone_lost);
    finish_listen_cleanup(runtime);
}

void finish_listen(VoiceHostRuntime& runtime, ListenState& listen, const ListenWorkers& workers,
                   std::uint64_t generation) {
    if (generation != listen.listen_generation) return;
    // Starts out as the error, so a listen whose microphone was not opened reports
    // `microphone_lost` without a branch of its own.
    std::expected<std::vector<float>, NativeVoiceError> samples = std::unexpected(NativeVoiceError::microphone_lost);
    if (listen.capture) {
        samples = listen.capture->finish();
        listen.capture.reset();
    }
    // The capture is already closed here. With no job to take them, the samples are wiped rather
    // than merely freed.
    if (!runtime.active() || !runtime.listen_start || !runtime.configuration) {
        if (samples) wipe_samples(*samples);
        finish_listen_cleanup(runtime);
        return;
    }
    if (!samples) {
        runtime.listen_status = byte_of(samples.error());
        finish_listen_cleanup(runtime);
        return;
    }
    // The deadline counts from the press, not from the release: with the 120 s lifetime, a press
    // at 10 s released at 14 s must be transcribed by 130 s. The job shares `capture_stop`, so a
    // later `cancel_listen` can reach it.
    SttTranscribe job{std::move(*samples), runtime.configuration->language, *runtime.listen_start + kListenLifetime,
                      runtime.capture_stop, listen.listen_generation, runtime.context.generation};
    if (!workers.submit || !workers.submit(std::move(job))) {
        runtime.listen_status = byte_of(NativeVoiceError::busy);
        finish_listen_cleanup(runtime);
    }
}

void submit_transcript(VoiceHostRuntime& runtime, ListenState& listen, const SubmitTranscript& transcript) {
    // Without these the question could not be answered in time or in context:
    // the listen ends rather than waiting for an answer that cannot come.
    if (!runtime.active() || !runtime.listen_start || transcript.context_generation >= kContextGenerationLimit) {
        finish_listen_cleanup(runtime);
        return;
    }
    auto question = runtime.blocks.live_host->submit_voice_question(
        transcript.context_generation, transcript.listen_generation, transcript.text,
        *runtime.listen_start + kListenLifetime);
    if (!question) {
        runtime.listen_status = byte_of(question.error());
        finish_listen_cleanup(runtime);
        return;
    }
    // Kept so that `cancel_listen` can withdraw the question later. The record moves to
    // `finishing` only if it still belongs to this listen, since a newer press may have replaced
    // it.
    runtime.pending_question = std::move(*question);
    if (listen.pending.listen_generation == transcript.listen_generation) listen.pending.phase = ListenPhase::finishing;
}

void cancel_listen(VoiceHostRuntime& runtime, ListenState& listen, std::uint64_t generation) {
    // A cancel of an older listen must not stop the one that replaced it.
    if (generation != listen.listen_generation) return;
    // Stops the transcription job that holds this flag. Resetting the capture then closes the
    // stream and wipes what was recorded.
    if (runtime.capture_stop) runtime.capture_stop->store(true);
    listen.capture.reset();
    // The live host is told only while the runtime is active, but the question is forgotten either
    // way.
    if (runtime.pending_question) {
        if (runtime.active()) {
            runtime.blocks.live_host->cancel_voice_question(runtime.context.generation, *runtime.pending_question);
        }
        runtime.pending_question.reset();
    }
}

// The interruption is recorded even when nothing is being spoken. The cancel flag is raised before
// the current utterance is stopped.
void silence_speech(VoiceHostRuntime& runtime) {
    runtime.interrupted = true;
    if (!runtime.speech_message) return;
    if (runtime.speech_cancel) runtime.speech_cancel->store(true);
    runtime.ports->speech->stop_current_utterance();
}

// Tested before a press changes anything. The generation limit is the one `submit_transcript`
// applies, so a listen does not start in a context whose question would be refused.
bool may_listen(const VoiceHostRuntime& runtime) {
    return runtime.active() && runtime.configuration && runtime.input_ready && !runtime.preparing &&
           runtime.context.present && runtime.context.generation < kContextGenerationLimit;
}

void take_press(VoiceHostRuntime& runtime, ListenState& listen, PressSource source, const PressOutcome& outcome,
                std::vector<DivuvedRequest>& requests) {
    if (!may_listen(runtime)) {
        // A refused press ends what its source had under way.
        if (listen.press_source == source) listen.press_source.reset();
        return;
    }
    // Raised before the rest of the press is handled, so requests numbered for the previous listen
    // no longer match the current one.
    listen.listen_generation = saturating_add(listen.listen_generation);
    stop_activity(runtime);
    listen.press_id = outcome.press_id;
    listen.press_source = source;
    renew_divuved_stop(runtime);
    // Read once for both `listen_start` and the pending record, so the age test at release and the
    // later deadlines count from the same instant.
    const core::MonotonicTime now = runtime.now();
    runtime.listen_start = now;
    runtime.listen_status = kNoVoiceError;
    runtime.phase = NativeVoicePhase::listening;
    if (listen.pending.active && listen.pending.listen_generation > listen.listen_generation) return;
    // Must come before the assignment below, which overwrites the old record and whatever it still
    // had to request.
    drain_into(listen, requests);
    listen.pending =
        PendingListen{true, listen.listen_generation, now, runtime.context.generation, ListenPhase::pressed};
    requests.emplace_back(OpenMicrophone{listen.listen_generation});
}

void take_release(VoiceHostRuntime& runtime, ListenState& listen, PressSource source, const PressOutcome& outcome,
                  std::vector<DivuvedRequest>& requests) {
    // `press_source` stays set after a release, so a repeated release passes this test. The phase
    // test below stops it, because the record is then no longer `pressed`.
    if (!is_active_press(listen, source, outcome.press_id)) return;
    PendingListen& record = listen.pending;
    if (!record.active || record.listen_generation != listen.listen_generation ||
        record.phase != ListenPhase::pressed) {
        return;
    }
    const core::MonotonicTime now = runtime.now();
    // A press time after now counts as recent.
    const bool recent = record.press_time && (now < *record.press_time || now - *record.press_time < kListenLifetime);
    // A record without a press time is not recent either. With the 120 s lifetime, a release after
    // 119 s is transcribed, while one after exactly 120 s ends the listen as cancelled.
    if (!recent) {
        end_listen(runtime, listen, requests);
        return;
    }
    record.phase = ListenPhase::released;
    runtime.phase = NativeVoicePhase::transcribing;
    requests.emplace_back(ListenReleased{});
    requests.emplace_back(FinishListen{listen.listen_generation});
}

void take_cancel(VoiceHostRuntime& runtime, ListenState& listen, PressSource source, const PressOutcome& outcome,
                 std::vector<DivuvedRequest>& requests) {
    if (!is_active_press(listen, source, outcome.press_id)) return;
    // From here on, further outcomes of this press match nothing. The gesture is counted even when
    // the pending record belongs to another listen and is left untouched.
    listen.press_source.reset();
    runtime.cancelled_gestures = saturating_add(runtime.cancelled_gestures);
    if (listen.pending.listen_generation == listen.listen_generation) end_listen(runtime, listen, requests);
}

}  // namespace

// `ListenReleased` needs no work here, because `take_release` has already moved the record and the
// phase on.
void run_divuved_requests(VoiceHostRuntime& runtime, ListenState& listen, const ListenWorkers& workers,
                          std::vector<DivuvedRequest> requests) {
    for (const DivuvedRequest& request : requests) {
        std::visit(core::Overloaded{
                       [&](const OpenMicrophone& open) {
                           open_microphone(runtime, listen, workers, open.listen_generation);
                       },
                       [&](const ListenReleased&) {},
                       [&](const FinishListen& finish) {
                           finish_listen(runtime, listen, workers, finish.listen_generation);
                       },
                       [&](const SubmitTranscript& transcript) { submit_transcript(runtime, listen, transcript); },
                       [&](const CancelListen& cancel) { cancel_listen(runtime, listen, cancel.listen_generation); },
                       [&](const SilenceSpeech&) { silence_speech(runtime); },
                   },
                   request);
    }
}

// For listen 3, a started press queues `OpenMicrophone{3}` after anything drained from the old
// record. Its release queues `ListenReleased` and then `FinishListen{3}`.
void handle_push_to_talk(VoiceHostRuntime& runtime, ListenState& listen, const ListenWorkers& workers,
                         PressSource source, const PressOutcome& outcome) {
    std::vector<DivuvedRequest> requests;
    switch (outcome.kind) {
        case PressOutcomeKind::started: take_press(runtime, listen, source, outcome, requests); break;
        case PressOutcomeKind::completed: take_release(runtime, listen, source, outcome, requests); break;
        case PressOutcomeKind::ended_without_speech: take_cancel(runtime, listen, source, outcome, requests); break;
        case PressOutcomeKind::nothing: break;
    }
    run_divuved_requests(runtime, listen, workers, std::move(requests));
}

}  // namespace zv::voice
