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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "voice/model_store.hpp"
#include "voice/voice_records.hpp"

namespace zv::voice {

// ---- bounded channels between two threads -----------------------------------

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
};
}  // namespace detail

enum class TrySendError : std::uint8_t { full, disconnected };

// The sending end; copies are further senders. The channel disconnects for
// the receiver once every sender is gone.
template <class T>
class ChannelSender {
public:
    explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    ChannelSender(const ChannelSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    ChannelSender(ChannelSender&& other) noexcept = default;
    ChannelSender& operator=(const ChannelSender&) = delete;
    ChannelSender& operator=(ChannelSender&&) = delete;
    ~ChannelSender() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
            state_->changed.notify_all();
        }
    }

    // Never waits: fails when the channel is full or its receiver is gone.
    std::expected<void, TrySendError> try_send(T value) {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) {
            return std::unexpected(TrySendError::disconnected);
        }
        if (state_->queue.size() >= state_->capacity) {
            return std::unexpected(TrySendError::full);
        }
        state_->queue.push_back(std::move(value));
        state_->changed.notify_all();
        return {};
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

enum class ReceiveError : std::uint8_t { timed_out, disconnected };

template <class T>
class ChannelReceiver {
public:
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    ChannelReceiver(ChannelReceiver&& other) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&&) = delete;
    ChannelReceiver(const ChannelReceiver&) = delete;
    ~ChannelReceiver() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->queue.clear();
        }
    }

    // Waits at most `limit` (real time) for the next value; values still
    // queued are handed out after the last sender went.
    std::expected<T, ReceiveError> receive_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, limit, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(lock);
    }
    std::expected<T, ReceiveError> try_receive() {
        std::unique_lock lock(state_->mutex);
        return take(lock);
    }

private:
    std::expected<T, ReceiveError> take(std::unique_lock<std::mutex>&) {
        if (!state_->queue.empty()) {
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return value;
        }
        return std::unexpected(state_->senders == 0 ? ReceiveError::disconnected : ReceiveError::timed_out);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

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
    std::shared_ptr<std::atomic<bool>> stop;
    // The monotonic time the request deadlines are instants of.
    std::shared_ptr<core::Clock> clock;
};

// The thread body: handles requests until the stop flag is seen (within
// 50 ms while idle) or every request sender is gone.
void run_stt_worker(SttWorkerContext context);

// Starts run_stt_worker on the detached thread "divuved-local-stt"; false
// when the thread cannot be started.
bool start_stt_worker(SttWorkerContext context);

}  // namespace zv::voice
