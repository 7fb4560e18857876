/*
 * Loads a whisper model and turns recorded samples into text on one detached worker thread. The
 * worker takes requests one at a time, keeps at most one recogniser between them, and tries to
 * send a reply to each load and transcription but none to an unload. A recording must pass input
 * checks, a silence test and a voice activity gate before the costly recognition starts. Cancel
 * and deadline are checked between those steps and, through whisper's abort callback, during
 * recognition itself. Without a loaded model a transcription is answered with model_integrity.
 */
#include "voice/speech_to_text.hpp"

#include <webrtc_vad.h>
#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/try.hpp"
#include "os/thread.hpp"
#include "os/thread_priority.hpp"

namespace zv::voice {

namespace {

constexpr int kVadSampleRate = 16'000;
// The strictest of the WebRTC detector's modes 0 to 3, the least willing to call a frame speech.
constexpr int kVadMode = 3;
// 320 samples at 16,000 a second are 20 ms; the detector accepts only frames of 10, 20 or 30 ms.
constexpr std::size_t kVadFrame = 320;
// Five frames of 20 ms make 100 ms of voice, counted over the whole recording and not necessarily
// in a row.
constexpr int kFewestVoicedFrames = 5;
// Half a second at 16,000 samples a second; the upper limit below is 30 seconds.
constexpr std::size_t kFewestSamples = 8'000;
constexpr std::size_t kMostSamples = 480'000;
constexpr float kSilence = 0.000001F;
constexpr std::size_t kMostTextBytes = 32'768;
constexpr int kRecogniserThreads = 2;

// The library's own log lines would go to the standard error; the worker
// reports through its replies only.
void quiet_library() {
    static std::once_flag once;
    // The log callback is global to the library, so setting it once serves every later load.
    std::call_once(once, [] { whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr); });
}

struct WhisperContextDeleter {
    void operator()(whisper_context* context) const { whisper_free(context); }
};
struct WhisperStateDeleter {
    void operator()(whisper_state* state) const { whisper_free_state(state); }
};
using Recogniser = std::shared_ptr<whisper_context>;

struct VadDeleter {
    void operator()(VadInst* vad) const { WebRtcVad_Free(vad); }
};

// ---- loading ------------------------------------------------------------------

std::optional<NativeVoiceError> error_of_load(ModelJobOutcome outcome) {
    // Every outcome not named here becomes model_integrity, so the result always holds a value and
    // callers dereference it without a test.
    switch (outcome) {
        case ModelJobOutcome::storage: return NativeVoiceError::model_storage;
        case ModelJobOutcome::folder_linked: return NativeVoiceError::model_folder_linked;
        case ModelJobOutcome::cancelled: return NativeVoiceError::cancelled;
        default: return NativeVoiceError::model_integrity;
    }
}

// Checks the folder, gets the verified bytes of the model file, verifies that buffer again and
// builds the recogniser from it. A cancel along the way is reported as cancelled.
std::expected<Recogniser, NativeVoiceError> load_recogniser(const std::filesystem::path& folder,
                                                            const CancelToken& cancel) {
    if (const ModelJobOutcome usable = check_model_folder(folder); usable != ModelJobOutcome::installed) {
        return std::unexpected(*error_of_load(usable));
    }
    auto bytes = verify_voice_model(folder / kSpeechModelFileName, cancel);
    if (!bytes) {
        return std::unexpected(*error_of_load(bytes.error()));
    }
    // A cancel can itself be why a step stopped, so it takes precedence over the error given.
    const auto failed = [&](NativeVoiceError error) {
        return std::unexpected(is_cancelled(cancel) ? NativeVoiceError::cancelled : error);
    };
    // Once more on the very buffer the recogniser is built from.
    ModelFileVerifier again(speech_model_spec());
    if (!feed_verifier(again, *bytes, cancel) || !again.finish()) {
        return failed(NativeVoiceError::model_integrity);
    }
    whisper_context_params params = whisper_context_default_params();
    // Keeps the recogniser on the CPU.
    params.use_gpu = false;
    params.flash_attn = false;
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    quiet_library();
    // Made without a built-in state: the context holds the model, and each transcription creates a
    // state of its own.
    Recogniser recogniser(whisper_init_from_buffer_with_params_no_state(bytes->data(), bytes->size(), params),
                          WhisperContextDeleter{});
    if (!recogniser) {
        return failed(NativeVoiceError::stt_failed);
    }
    // Building the context is not interrupted by a cancel, so one that came meanwhile is noticed
    // here and the new recogniser is freed.
    if (is_cancelled(cancel)) {
        return std::unexpected(NativeVoiceError::cancelled);
    }
    return recogniser;
}

// ---- transcribing -------------------------------------------------------------

enum class Failure : std::uint8_t { cancelled, deadline, no_speech, failed };

// Holds references to the cancel token and the clock, so it must not outlive the request it was
// made for.
struct Watch {
    const CancelToken& cancel;
    core::MonotonicTime deadline;
    core::Clock& clock;

    bool past_deadline() const { return clock.monotonic_now() >= deadline; }
    std::optional<Failure> check() const {
        // Cancel comes first, so it is the answer when the deadline has passed as well.
        if (is_cancelled(cancel)) {
            return Failure::cancelled;
        }
        if (past_deadline()) {
            return Failure::deadline;
        }
        return std::nullopt;
    }
};

bool valid_input(const SttTranscribe& request) {
    if (request.language != "en" && request.language != "es") {
        return false;
    }
    if (request.samples.size() < kFewestSamples || request.samples.size() > kMostSamples) {
        return false;
    }
    // Exactly 1.0 and -1.0 are accepted; a single NaN, infinity or larger value rejects the whole
    // recording.
    return std::all_of(request.samples.begin(), request.samples.end(),
                       [](float s) { return std::isfinite(s) && std::fabs(s) <= 1.0F; });
}

// Scales to the 16-bit range: 0.5 gives 16,384 and -1.0 gives -32,768. 1.0 would give 32,768, one
// more than fits, and is clamped to 32,767.
std::int16_t to_pcm16(float sample) {
    const double scaled = std::round(static_cast<double>(sample) * 32'768.0);  // halves away from zero
    return static_cast<std::int16_t>(std::clamp(scaled, -32'768.0, 32'767.0));
}

// Counts the frames that the detector calls voiced and refuses a recording with too few, so that
// whisper is not run on it.
std::expected<void, Failure> voice_gate(const std::vector<float>& samples, const Watch& watch) {
    std::unique_ptr<VadInst, VadDeleter> vad(WebRtcVad_Create());
    if (!vad || WebRtcVad_Init(vad.get()) != 0 || WebRtcVad_set_mode(vad.get(), kVadMode) != 0) {
        return std::unexpected(Failure::failed);
    }
    int voiced = 0;
    std::array<std::int16_t, kVadFrame> frame{};
    for (std::size_t start = 0; start < samples.size(); start += kVadFrame) {
        if (auto stop = watch.check()) {
            return std::unexpected(*stop);
        }
        // Pads a short last frame with silence and clears the previous samples. With 8,100
        // samples, 25 frames are full and the 26th holds 100 samples and 220 zeros.
        frame.fill(0);
        const std::size_t n = std::min(kVadFrame, samples.size() - start);
        for (std::size_t i = 0; i < n; ++i) {
            frame[i] = to_pcm16(samples[start + i]);
        }
        const int decision = WebRtcVad_Process(vad.get(), kVadSampleRate, frame.data(), frame.size());
        // The detector answers 1 for voice, 0 for none and -1 for an error.
        if (decision == 1) {
            ++voiced;
        } else if (decision != 0) {
            return std::unexpected(Failure::failed);
        }
    }
    if (auto stop = watch.check()) {
        return std::unexpected(*stop);
    }
    if (voiced < kFewestVoicedFrames) {
        return std::unexpected(Failure::no_speech);
    }
    return {};
}

// Whisper calls this while it computes, and true makes it stop. The pointer is the Watch that
// recognise passed, which lives until the run returns.
bool should_abort(void* user) {
    const auto& watch = *static_cast<const Watch*>(user);
    return watch.check().has_value();
}

std::expected<std::string, Failure> recognise(whisper_context* recogniser, const SttTranscribe& request,
                                              const Watch& watch) {
    // A fresh state for each request, so nothing from an earlier recording carries over.
    std::unique_ptr<whisper_state, WhisperStateDeleter> state(whisper_init_state(recogniser));
    if (!state) {
        return std::unexpected(Failure::failed);
    }
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = kRecogniserThreads;
    params.translate = false;
    params.no_context = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    // The literals outlive the run, and valid_input has already limited the language to these two.
    params.language = request.language == "es" ? "es" : "en";
    params.abort_callback = &should_abort;
    // The library takes a plain void pointer, hence the cast; should_abort turns it back to const
    // and only reads.
    params.abort_callback_user_data = const_cast<Watch*>(&watch);
    const int run = whisper_full_with_state(recogniser, state.get(), params, request.samples.data(),
                                            static_cast<int>(request.samples.size()));
    // Tested before the result code, because an aborted run also returns an error and would be
    // reported as failed. A finished text is dropped too if the deadline has passed by now.
    if (auto stop = watch.check()) {
        return std::unexpected(*stop);
    }
    if (run != 0) {
        return std::unexpected(Failure::failed);
    }
    std::string text;
    const int segments = whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < segments; ++i) {
        const char* segment = whisper_full_get_segment_text_from_state(state.get(), i);
        if (segment == nullptr) {
            return std::unexpected(Failure::failed);
        }
        const std::size_t length = std::strlen(segment);
        // Too long a text fails instead of being cut: 32,000 bytes followed by a segment of 800
        // make 32,800, over the limit.
        if (text.size() + length > kMostTextBytes) {
            return std::unexpected(Failure::failed);
        }
        text.append(segment, length);
    }
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    const auto first = std::find_if_not(text.begin(), text.end(), blank);
    // base() of the reverse iterator points just past the last non-blank character. For " hi "
    // first is 1 and last is 3, giving "hi"; for a text of blanks only, first is the end and last
    // the beginning, which counts as no speech.
    const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
    if (first >= last) {
        return std::unexpected(Failure::no_speech);
    }
    return std::string(first, last);
}

std::expected<std::string, Failure> transcribe_checked(whisper_context* recogniser, const SttTranscribe& request,
                                                       const Watch& watch) {
    if (auto stop = watch.check()) {
        return std::unexpected(*stop);
    }
    if (!valid_input(request)) {
        return std::unexpected(Failure::failed);
    }
    // A cheap test before the detector runs; one sample at or above the threshold is enough to go
    // on.
    if (std::all_of(request.samples.begin(), request.samples.end(),
                    [](float s) { return std::fabs(s) < kSilence; })) {
        return std::unexpected(Failure::no_speech);
    }
    if (auto stop = watch.check()) {
        return std::unexpected(*stop);
    }
    if (!valid_input(request)) {
        return std::unexpected(Failure::failed);
    }
    ZV_TRY(voice_gate(request.samples, watch));
    return recognise(recogniser, request, watch);
}

std::expected<std::string, NativeVoiceError> transcribe(const Recogniser& recogniser, const SttTranscribe& request,
                                                        core::Clock& clock) {
    // No load has succeeded, or the model was unloaded since.
    if (!recogniser) {
        return std::unexpected(NativeVoiceError::model_integrity);
    }
    const Watch watch{request.cancel, request.deadline, clock};
    auto text = transcribe_checked(recogniser.get(), request, watch);
    if (text) {
        return std::move(*text);
    }
    // Asked again, so a cancel that arrives after the failure still decides the answer.
    if (is_cancelled(request.cancel)) {
        return std::unexpected(NativeVoiceError::cancelled);
    }
    switch (text.error()) {
        case Failure::cancelled: return std::unexpected(NativeVoiceError::cancelled);
        case Failure::deadline: return std::unexpected(NativeVoiceError::deadline);
        case Failure::no_speech: return std::unexpected(NativeVoiceError::no_speech);
        case Failure::failed: break;
    }
    // A failure is put down to the deadline if that has passed by now, and to the recogniser
    // otherwise.
    return std::unexpected(watch.past_deadline() ? NativeVoiceError::deadline : NativeVoiceError::stt_failed);
}

void wipe(std::vector<float>& samples) {
    // Clearing alone would only drop the size and leave the recorded values in memory, so they are
    // overwritten first.
    std::fill(samples.begin(), samples.end(), 0.0F);
    // Keep the zeros from being optimised away before the memory is released.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    samples.clear();
    samples.shrink_to_fit();
}

}  // namespace

// Serves requests until a stop is requested or the request channel is disconnected. The recogniser
// is local to this function and is freed when the loop ends.
void run_stt_worker(SttWorkerContext context) {
    (void)os::lower_thread_priority();
    Recogniser loaded;
    while (!context.stop.stop_requested()) {
        auto request = context.requests.receive(context.stop);
        if (!request) {
            // Any other error leads back to the loop condition, where a requested stop ends the
            // worker.
            if (request.error() == ReceiveError::disconnected) {
                break;
            }
            continue;
        }
        if (auto* load = std::get_if<SttLoadModel>(&*request)) {
            // The old model is freed before the new one is read, so the two are not in memory
            // together. A failed load therefore leaves none loaded.
            loaded.reset();
            auto made = load_recogniser(context.voice_folder, load->cancel);
            SttModelLoaded reply{.request_number = load->request_number, .error = std::nullopt};
            if (made) {
                loaded = std::move(*made);
            } else {
                reply.error = made.error();
            }
            (void)context.replies.try_send(std::move(reply));
        } else if (auto* job = std::get_if<SttTranscribe>(&*request)) {
            // The cancel token and both generation numbers are copied from the request into the
            // reply, which ties it to the request it answers.
            SttTranscription reply{.text = transcribe(loaded, *job, *context.clock),
                                   .cancel = job->cancel,
                                   .listen_generation = job->listen_generation,
                                   .context_generation = job->context_generation};
            (void)context.replies.try_send(std::move(reply));
            // Done after every transcription, whether it gave a text or an error.
            wipe(job->samples);
        } else {
            // What remains is the unload request, which gets no reply.
            loaded.reset();
        }
    }
}

bool start_stt_worker(SttWorkerContext context) {
    try {
        // The detached thread owns the whole context, so it does not depend on the caller's
        // lifetime; it ends through the stop token or a disconnected channel.
        std::thread([context = std::move(context)]() mutable {
            os::set_thread_name("divuved-local-stt");
            run_stt_worker(std::move(context));
        }).detach();
        return true;
    } catch (const std::system_error&) {
        // std::thread throws this when the system cannot create a thread.
        return false;
    }
}

}  // namespace zv::voice
