/*
 * Runs the process's single speech thread and implements the handle that controls it. A speak call
 * checks the utterance, cancels the one before and queues a request; the thread's polling loop
 * takes it, drives the engine and writes its progress into a status cell that the handle reads.
 * Cancel flags and status are shared atomics, so the caller does not wait for the engine while an
 * utterance runs. A start first claims a process-wide flag and then waits for the voice list; a
 * stop cancels, raises the shutdown flag and joins.
 */
#include "voice/speech_thread.hpp"

#include "core/utf8.hpp"
#include "os/thread.hpp"
#include "voice/device_label.hpp"

#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>

namespace zv::voice {
namespace {

// Used both when listing voices and when looking one up; the two must agree or no requested id
// would match.
constexpr std::string_view kVoicePrefix = "voice:";

// One speech thread in the process: set by exchange when a start begins,
// cleared by the thread when it ends (or by the start when none could be spawned).
std::atomic<bool> g_speech_thread_alive{false};
// The voices the running thread listed, for readers without its handle;
// emptied before the thread clears the flag above.
std::mutex g_running_voices_mutex;
std::vector<SpeechVoice> g_running_voices;

void publish_running_voices(std::vector<SpeechVoice> voices) {
    std::lock_guard lock(g_running_voices_mutex);
    g_running_voices = std::move(voices);
}

using StatusCell = std::shared_ptr<std::atomic<std::uint8_t>>;
using VolumeCell = std::shared_ptr<std::atomic<int>>;

// The release store pairs with the acquire load in read_speech_status.
void set_status(const StatusCell& cell, SpeechStatus status) {
    cell->store(std::uint8_t(status), std::memory_order_release);
}

// Checked twice for an utterance: by speak_text before queueing and by start_utterance just before
// speaking. The size limit counts bytes, so 20,000 characters of two bytes each, 40,000 bytes, are
// refused.
bool valid_utterance(std::string_view text, int rate, int volume) {
    return rate >= kMinSpeechRate && rate <= kMaxSpeechRate && volume >= 0 && volume <= kMaxSpeechVolume &&
           text.size() <= kMaxSpeechTextBytes && text.find('\0') == std::string_view::npos &&
           !core::trim_white_space(text).empty();
}

struct SpeechRequest {
    std::string voice_id;
    std::string text;
    int rate = 0;
    VolumeCell volume;
    CancelFlag requester_cancel;
    // Raised by the handle through current_cancel, independently of the requester's flag. It is
    // never null, because speak_text creates it, while the requester's may be.
    CancelFlag own_cancel;
    SpeechValidity validity;
    core::MonotonicTime deadline{};
    StatusCell status;

    bool cancelled() const {
        return own_cancel->load(std::memory_order_acquire) ||
               (requester_cancel && requester_cancel->load(std::memory_order_acquire));
    }
    // An empty function counts as valid. The call is made on the speech thread, before the
    // utterance starts and again on each pass while it lasts.
    bool still_valid() const { return !validity || validity(kSpeechValidityArgument); }
};

}  // namespace

// State owned jointly by the handle and the thread, so it outlives whichever lets go first.
// Separate mutexes guard the channel, the voice list and the current utterance's cells, and no
// code here holds two of them at once.
struct SpeechHandle::Shared {
    explicit Shared(std::shared_ptr<core::Clock> clock_in) : clock(std::move(clock_in)) {}

    std::shared_ptr<core::Clock> clock;
    std::atomic<bool> shutdown{false};

    std::mutex channel_mutex;
    std::deque<SpeechRequest> channel;
    // Set and tested under channel_mutex: a request is either queued in time for the thread's
    // final clearing or refused by speak_text.
    bool receiver_gone = false;

    mutable std::mutex voices_mutex;
    std::vector<SpeechVoice> voices;

    mutable std::mutex current_mutex;
    VolumeCell current_volume;
    CancelFlag current_cancel;
    StatusCell current_status;

    // Returns at once when the queue is empty, because the loop must also keep watching the
    // utterance being spoken.
    std::optional<SpeechRequest> take_request() {
        std::lock_guard lock(channel_mutex);
        if (channel.empty()) return std::nullopt;
        auto request = std::move(channel.front());
        channel.pop_front();
        return request;
    }
};

namespace {

using Shared = SpeechHandle::Shared;

// Sets the voice, rate and volume and starts speaking; false on any failure.
bool start_utterance(devices::SpeechEngine& engine, const SpeechRequest& request) {
    const int volume = request.volume->load(std::memory_order_acquire);
    if (!valid_utterance(request.text, request.rate, volume)) return false;
    // Voices can be removed after the list was made: ask the engine again.
    auto tokens = engine.voices();
    if (!tokens) return false;
    const devices::SpeechVoiceToken* token = nullptr;
    for (const auto& candidate : *tokens) {
        // The request carries the hashed id but the engine wants its own token id, so each
        // candidate is hashed until one matches.
        if (hashed_device_id(kVoicePrefix, candidate.id) == request.voice_id) {
            token = &candidate;
            break;
        }
    }
    // The order matters: voice, rate and volume are set before speaking, and the first failure
    // skips the rest.
    return token != nullptr && engine.select_voice(token->id) && engine.set_rate(request.rate) &&
           engine.set_volume(volume) && engine.speak(request.text);
}

// Each pass takes at most one request and then checks the utterance being spoken. It runs until
// shutdown and gives a final status to whatever is still spoken or queued.
void serve(Shared& shared, devices::SpeechEngine& engine) {
    std::optional<SpeechRequest> current;
    while (!shared.shutdown.load(std::memory_order_acquire)) {
        if (auto next = shared.take_request()) {
            // Done before the new request is judged, so the old utterance ends even if the new one
            // turns out to be expired or cancelled.
            engine.purge();
            // The new request's speak stopped the one before; it ends here.
            if (current) set_status(current->status, SpeechStatus::cancelled);
            current.reset();
            // Time spent in the queue counts against the deadline. Being tested first, expiry wins
            // over a cancel when both hold.
            if (shared.clock->monotonic_now() >= next->deadline) {
                set_status(next->status, SpeechStatus::expired);
            } else if (next->cancelled() || !next->still_valid()) {
                set_status(next->status, SpeechStatus::cancelled);
            } else if (!start_utterance(engine, *next)) {
                set_status(next->status, SpeechStatus::failed);
            } else {
                set_status(next->status, SpeechStatus::speaking);
                current = std::move(next);
            }
        }
        if (current) {
            const bool expired = shared.clock->monotonic_now() >= current->deadline;
            if (expired || current->cancelled() || !current->still_valid()) {
                engine.purge();
                set_status(current->status, expired ? SpeechStatus::expired : SpeechStatus::cancelled);
                current.reset();
            } else if (auto done = engine.done(); !done) {
                // No value from done() means that the engine failed, which is different from a
                // value of false, still speaking.
                engine.purge();
                set_status(current->status, SpeechStatus::failed);
                current.reset();
            } else if (*done) {
                set_status(current->status, SpeechStatus::finished);
                current.reset();
            }
        }
        std::this_thread::sleep_for(kSpeechPollPeriod);
    }
    engine.purge();
    if (current) set_status(current->status, SpeechStatus::cancelled);
    // Closing the channel and cancelling what is left happen under one lock; a request pushed in
    // between would otherwise keep the status queued for good.
    std::lock_guard lock(shared.channel_mutex);
    shared.receiver_gone = true;
    for (auto& request : shared.channel) set_status(request.status, SpeechStatus::cancelled);
    shared.channel.clear();
}

// The engine is made, used and released on this thread. The starter gets its answer through the
// promise before serving begins.
void run_speech_thread(const std::shared_ptr<Shared>& shared, const devices::SpeechEngineFactory& make_engine,
                       std::promise<bool>& ready) {
    os::set_thread_name(kSpeechThreadName);
    const auto fail_start = [&] {
        {
            std::lock_guard lock(shared->channel_mutex);
            shared->receiver_gone = true;
        }
        // Cleared before the answer, so that the starter can try again at once.
        g_speech_thread_alive.store(false, std::memory_order_release);
        ready.set_value(false);
    };
    auto engine = make_engine();
    // A factory error and a null engine both count as a failed start.
    if (!engine || *engine == nullptr) return fail_start();
    auto tokens = (*engine)->voices();
    if (!tokens) {
        // Released before fail_start clears the process flag, so that a following start does not
        // overlap with this engine.
        engine->reset();
        return fail_start();
    }
    std::vector<SpeechVoice> voices;
    // Tokens beyond the limit are left out: of 70, the last 6 are not listed, and speak_text
    // answers voice_not_found for them.
    for (std::size_t i = 0; i < tokens->size() && i < kMaxSpeechVoices; ++i) {
        const auto& token = (*tokens)[i];
        voices.push_back({hashed_device_id(kVoicePrefix, token.id), device_label(token.description)});
    }
    publish_running_voices(voices);
    {
        std::lock_guard lock(shared->voices_mutex);
        shared->voices = std::move(voices);
    }
    // Both voice lists are filled by now, so a handle returned by the start has its voices at
    // once.
    ready.set_value(true);
    serve(*shared, **engine);
    // The flag must be cleared last. A new thread may start as soon as it is false, and would
    // otherwise run beside this engine or have its own published list emptied.
    engine->reset();
    publish_running_voices({});
    g_speech_thread_alive.store(false, std::memory_order_release);
}

}  // namespace

SpeechStatus speech_status_from_byte(std::uint8_t value) {
    // Relies on the statuses being numbered without gaps and on failed being the highest.
    return value <= std::uint8_t(SpeechStatus::failed) ? SpeechStatus(value) : SpeechStatus::none;
}

SpeechHandle::SpeechHandle(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

SpeechHandle& SpeechHandle::operator=(SpeechHandle&& other) noexcept {
    if (this != &other) {
        // Its own thread must be joined first: assigning over a joinable std::thread terminates
        // the process.
        stop();
        shared_ = std::move(other.shared_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

SpeechHandle::~SpeechHandle() { stop(); }

void SpeechHandle::stop() {
    // True for a handle that was never started, already stopped or moved from, which makes a
    // repeated stop harmless.
    if (!shared_) return;
    stop_current_speech();
    shared_->shutdown.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
    shared_.reset();
}

std::vector<SpeechVoice> SpeechHandle::voices() const {
    if (!shared_) return {};
    std::lock_guard lock(shared_->voices_mutex);
    return shared_->voices;
}

SpeakOutcome SpeechHandle::speak_text(std::string_view voice_id, std::string_view text, int rate, int volume,
                                      CancelFlag requester_cancel, SpeechValidity validity,
                                      core::MonotonicTime deadline) {
    // Judged before the handle's state, so a bad text gives invalid even on a handle that was not
    // started.
    if (!valid_utterance(text, rate, volume)) return SpeakOutcome::invalid;
    if (!shared_) return SpeakOutcome::voice_not_found;
    {
        std::lock_guard lock(shared_->voices_mutex);
        bool listed = false;
        for (const auto& voice : shared_->voices) listed = listed || voice.id == voice_id;
        if (!listed) return SpeakOutcome::voice_not_found;
    }
    // Comes after the checks, so a refused request leaves the current utterance speaking.
    stop_current_speech();
    SpeechRequest request{std::string(voice_id),
                          std::string(text),
                          rate,
                          std::make_shared<std::atomic<int>>(volume),
                          std::move(requester_cancel),
                          std::make_shared<std::atomic<bool>>(false),
                          std::move(validity),
                          deadline,
                          std::make_shared<std::atomic<std::uint8_t>>(std::uint8_t(SpeechStatus::queued))};
    const StatusCell status = request.status;
    {
        // Recorded before the request is queued, so that a stop or status call already concerns
        // the new utterance once the thread can take it.
        std::lock_guard lock(shared_->current_mutex);
        shared_->current_volume = request.volume;
        shared_->current_cancel = request.own_cancel;
        shared_->current_status = status;
    }
    {
        std::lock_guard lock(shared_->channel_mutex);
        if (!shared_->receiver_gone) {
            shared_->channel.push_back(std::move(request));
            return SpeakOutcome::queued;
        }
    }
    // The thread takes no more requests, so the final status has to be written here.
    set_status(status, SpeechStatus::failed);
    stop_current_speech();
    return SpeakOutcome::failed;
}

void SpeechHandle::stop_current_speech() {
    if (!shared_) return;
    std::lock_guard lock(shared_->current_mutex);
    // Only raises the flag; the status can still read queued or speaking until the thread acts on
    // it.
    if (shared_->current_cancel) shared_->current_cancel->store(true, std::memory_order_release);
}

SpeechStatus SpeechHandle::read_speech_status() const {
    if (!shared_) return SpeechStatus::none;
    std::lock_guard lock(shared_->current_mutex);
    if (!shared_->current_status) return SpeechStatus::none;
    return speech_status_from_byte(shared_->current_status->load(std::memory_order_acquire));
}

std::optional<std::vector<SpeechVoice>> running_speech_voices() {
    if (!g_speech_thread_alive.load(std::memory_order_acquire)) return std::nullopt;
    // The flag and the list are read separately, so a thread that ends in between can give an
    // empty list instead of no value.
    std::lock_guard lock(g_running_voices_mutex);
    return g_running_voices;
}

SpeechHandle start_speech_thread(std::shared_ptr<core::Clock> clock, devices::SpeechEngineFactory make_engine) {
    // Tests and claims in one atomic step, so of two simultaneous starts only one goes on.
    if (g_speech_thread_alive.exchange(true, std::memory_order_acq_rel)) return {};
    auto shared = std::make_shared<Shared>(std::move(clock));
    // Shared with the thread, because this function may give up waiting and return before the
    // thread sets its answer.
    auto ready = std::make_shared<std::promise<bool>>();
    auto answer = ready->get_future();
    std::thread thread;
    try {
        thread = std::thread([shared, ready, make_engine = std::move(make_engine)] {
            run_speech_thread(shared, make_engine, *ready);
        });
    } catch (const std::system_error&) {
        // No thread exists to clear the flag, so the start does it.
        g_speech_thread_alive.store(false, std::memory_order_release);
        return {};
    }
    if (answer.wait_for(kSpeechStartLimit) != std::future_status::ready) {
        // Late: told to end as soon as it is up; it clears the process flag
        // itself when it ends, so no second thread runs beside it.
        shared->shutdown.store(true, std::memory_order_release);
        thread.detach();
        return {};
    }
    if (!answer.get()) {
        // The thread cleared the flag before answering false and is already on its way out.
        thread.join();
        return {};
    }
    return SpeechHandle(std::move(shared), std::move(thread));
}

}  // namespace zv::voice
