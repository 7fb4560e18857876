#pragma once

// The speech-to-text worker: the thread "divuved-local-stt" that turns one
// push-to-talk utterance at a time into text on this machine. It owns the
// loaded recogniser (built from the verified model file's bytes in memory),
// answers silence and noise with "noSpeech" through cheap checks and a voice
// activity gate before the recogniser is asked, and talks to the voice host
// through two bounded channels: requests in (one queued at most), replies
// out (two at most).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "voice/bounded_channel.hpp"
#include "voice/model_store.hpp"
#include "voice/voice_records.hpp"

namespace zv::voice {

// ---- requests and replies ---------------------------------------------------

inline constexpr std::size_t kSttRequestCapacity = 1;
inline constexpr std::size_t kSttReplyCapacity = 2;

struct SttLoadModel {
    CancelToken cancel;
    std::uint64_t request_number = 0;
};
struct SttTranscribe {
    std::vector<float> samples;  // mono, 16 kHz
    std::string language;        // "en" or "es"
    core::MonotonicTime deadline;
    CancelToken cancel;
    std::uint64_t listen_generation = 0;
    std::uint64_t context_generation = 0;
};
struct SttUnload {};
using SttRequest = std::variant<SttLoadModel, SttTranscribe, SttUnload>;

struct SttModelLoaded {
    std::uint64_t request_number = 0;
    std::optional<NativeVoiceError> error;  // none: loaded
};
struct SttTranscription {
    std::expected<std::string, NativeVoiceError> text;
    // As the request carried them, so that the host can match or drop the reply.
    CancelToken cancel;
    std::uint64_t listen_generation = 0;
    std::uint64_t context_generation = 0;
};
using SttReply = std::variant<SttModelLoaded, SttTranscription>;

struct SttWorkerContext {
    ChannelReceiver<SttRequest> requests;
    ChannelSender<SttReply> replies;
    std::filesystem::path voice_folder;
    // The host's stop: it also ends the worker's wait for a request.
    std::stop_token stop;
    // The monotonic time the request deadlines are instants of.
    std::shared_ptr<core::Clock> clock;
};

// The thread body: handles requests until the stop is requested (at once
// while it waits for one, else after the request in hand) or every request
// sender is gone. Between requests it sleeps until one comes.
void run_stt_worker(SttWorkerContext context);

// Starts run_stt_worker on the detached thread "divuved-local-stt"; false
// when the thread cannot be started.
bool start_stt_worker(SttWorkerContext context);

}  // namespace zv::voice
