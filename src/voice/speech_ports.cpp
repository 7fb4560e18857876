/*
 * Connects the host's voice ports to the code that does the work: the model store check, the
 * speech-to-text worker and the speech thread. Transcription requests go out through one bounded
 * channel and replies come back through another, so the host offers work, gets an immediate yes or
 * no, and polls for the answer. Speech goes through a link that owns the thread's handle;
 * start_thread only returns it, and nothing can be spoken until hold_link has stored it. Offers
 * are likewise refused until start_worker has succeeded.
 */
#include "voice/speech_ports.hpp"

#include <utility>

#include "core/overloaded.hpp"
#include "voice/model_store.hpp"
#include "voice/speech_thread.hpp"

namespace zv::voice {

bool ModelStoreAdapter::is_model_installed(const std::filesystem::path& folder) { return model_installed(folder); }

// ---- speech-to-text ----

bool SpeechToTextAdapter::start_worker(const std::filesystem::path& folder, std::stop_token stop) {
    // The worker waits for requests in real time, whatever clock its deadlines
    // are read on.
    auto [request_sender, request_receiver] = make_bounded_channel<SttRequest>(kSttRequestCapacity);
    auto [reply_sender, reply_receiver] = make_bounded_channel<SttReply>(kSttReplyCapacity);
    // The worker gets the receiving end for requests and the sending end for replies; the adapter
    // keeps the opposite two.
    const bool started = start_stt_worker(SttWorkerContext{.requests = std::move(request_receiver),
                                                           .replies = std::move(reply_sender),
                                                           .voice_folder = folder,
                                                           .stop = std::move(stop),
                                                           .clock = clock_});
    if (!started) return false;
    // Stored only after a successful start, so a failed one leaves the adapter's previous ends, if
    // there were any, untouched.
    requests_.emplace(std::move(request_sender));
    replies_.emplace(std::move(reply_receiver));
    return true;
}

bool SpeechToTextAdapter::offer(SttRequest request) {
    // Without a started worker there is no sender, and the answer is false, as it is for a send
    // with any outcome other than sent.
    return requests_ && requests_->try_send(std::move(request)) == SendOutcome::sent;
}

bool SpeechToTextAdapter::offer_load_model(SttLoadModel request) { return offer(std::move(request)); }
bool SpeechToTextAdapter::offer_transcription(SttTranscribe request) { return offer(std::move(request)); }
bool SpeechToTextAdapter::offer_unload() { return offer(SttUnload{}); }

std::optional<WorkerReply> SpeechToTextAdapter::try_receive_reply() {
    if (!replies_) return std::nullopt;
    auto reply = replies_->try_receive();
    // The reason for an unsuccessful receive is dropped here; the caller just sees that no reply
    // came.
    if (!reply) return std::nullopt;
    return worker_reply_of(std::move(*reply));
}

// The reply is taken by value and visited by reference, so that its text and cancel token can be
// moved out.
WorkerReply worker_reply_of(SttReply reply) {
    return std::visit(core::Overloaded{
                          [](SttModelLoaded& loaded) -> WorkerReply {
                              return ModelLoadedReply{.request_number = loaded.request_number,
                                                      .status = loaded.error ? byte_of(*loaded.error) : kNoVoiceError};
                          },
                          [](SttTranscription& done) -> WorkerReply {
                              return TranscriptionReply{.context_generation = done.context_generation,
                                                        .cancel_token = std::move(done.cancel),
                                                        .listen_generation = done.listen_generation,
                                                        .text = std::move(done.text)};
                          },
                      },
                      reply);
}

// ---- the speech thread ----

class SpeechThreadAdapter::Link final : public SpeechLink {
public:
    explicit Link(SpeechHandle handle) : handle(std::move(handle)) {}
    std::vector<SpeechVoice> voices() override { return handle.voices(); }

    // When the last owner of the link lets go, this handle's destructor stops and joins the
    // thread.
    SpeechHandle handle;
};

// Empties held_, so is_running is false and speak_text refuses until a link is held again.
std::shared_ptr<SpeechLink> SpeechThreadAdapter::take_link() { return std::exchange(held_, nullptr); }

std::shared_ptr<SpeechLink> SpeechThreadAdapter::start_thread() {
    SpeechHandle handle = start_speech_thread(clock_, make_engine_);
    if (!handle.running()) return nullptr;
    return std::make_shared<Link>(std::move(handle));
}

void SpeechThreadAdapter::hold_link(std::shared_ptr<SpeechLink> link) {
    // Null, or a link of another type, leaves nothing held.
    held_ = std::dynamic_pointer_cast<Link>(std::move(link));
}

bool SpeechThreadAdapter::is_running() { return held_ && held_->handle.running(); }

bool SpeechThreadAdapter::speak_text(const SpeechSettings& settings, std::string text,
                                     std::function<bool(std::uint8_t)> still_valid,
                                     std::shared_ptr<std::atomic<bool>> cancel, core::MonotonicTime deadline) {
    if (!is_running()) return false;
    // Invalid input, an unknown voice and a failed queueing all become false.
    const SpeakOutcome outcome =
        held_->handle.speak_text(settings.voice_id, text, settings.rate, static_cast<int>(settings.volume),
                                 std::move(cancel), std::move(still_valid), deadline);
    return outcome == SpeakOutcome::queued;
}

std::optional<SpeechStatus> SpeechThreadAdapter::read_speech_status() {
    // No value means no running link; SpeechStatus::none means a link that has had no utterance
    // yet.
    if (!is_running()) return std::nullopt;
    return held_->handle.read_speech_status();
}

void SpeechThreadAdapter::stop_current_utterance() {
    if (held_) held_->handle.stop_current_speech();
}

// ---- all of them ----

SpeechPorts make_speech_ports(SpeechPortsOptions options) {
    // Both adapters share one clock, so speech and transcription deadlines are judged on the same
    // time line.
    return SpeechPorts{
        .model_store = std::make_shared<ModelStoreAdapter>(),
        .speech_to_text = std::make_shared<SpeechToTextAdapter>(options.clock),
        .speech = std::make_shared<SpeechThreadAdapter>(options.clock, std::move(options.make_speech_engine)),
        .configuration = std::make_shared<ConfigurationApplier>(std::move(options.list_microphones)),
    };
}

}  // namespace zv::voice
