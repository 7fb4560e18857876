#pragma once

// The bounded channel the voice's threads talk through: the requests to the
// voice host, and the requests to and replies from the speech-to-text
// worker. Senders never wait: a full channel, or one whose receiver is gone,
// refuses at once. The one receiver waits on a clock (the real one in the
// program, a fake one in the host's tests), and a send or the last sender
// leaving ends its wait early, and so does a stop its caller hands it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/clock.hpp"

namespace zv::voice {

enum class SendOutcome : std::uint8_t { sent, full, disconnected };
enum class ReceiveError : std::uint8_t { timed_out, disconnected };

template <class T>
class BoundedChannel {
public:
    explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}

    SendOutcome try_send(T value) {
        std::shared_ptr<std::stop_source> wake;
        {
            const std::scoped_lock guard(mutex_);
            if (receiver_gone_) return SendOutcome::disconnected;
            if (queue_.size() >= capacity_) return SendOutcome::full;
            queue_.push_back(std::move(value));
            wake = wake_;
        }
        if (wake) wake->request_stop();
        return SendOutcome::sent;
    }

    // Never waits. Values still queued are handed out after the last sender went.
    std::expected<T, ReceiveError> try_receive() {
        const std::scoped_lock guard(mutex_);
        return take_locked();
    }

    // Waits on `clock` until `deadline` (none: without one) for the next value;
    // a stop requested through `stop` ends the wait as the deadline would.
    std::expected<T, ReceiveError> receive_until(core::Clock& clock, std::optional<core::MonotonicTime> deadline,
                                                 std::stop_token stop = {}) {
        // Without a deadline the wait goes on in long slices, so that no
        // instant near the clock's end is ever computed.
        constexpr auto kSlice = std::chrono::hours(1);
        for (;;) {
            std::shared_ptr<std::stop_source> wake;
            {
                const std::scoped_lock guard(mutex_);
                if (!queue_.empty() || senders_ == 0 || stop.stop_requested()) {
                    wake_.reset();
                    return take_locked();
                }
                wake_ = std::make_shared<std::stop_source>();
                wake = wake_;
            }
            const std::stop_callback relay(stop, [&wake] { wake->request_stop(); });
            const core::MonotonicTime until = deadline ? *deadline : clock.monotonic_now() + kSlice;
            const core::WaitOutcome outcome = clock.wait_until(until, wake->get_token());
            if (outcome == core::WaitOutcome::reached && deadline) {
                const std::scoped_lock guard(mutex_);
                wake_.reset();
                return take_locked();
            }
        }
    }

    void add_sender() {
        const std::scoped_lock guard(mutex_);
        ++senders_;
    }
    void drop_sender() {
        std::shared_ptr<std::stop_source> wake;
        {
            const std::scoped_lock guard(mutex_);
            if (senders_ > 0) --senders_;
            wake = wake_;
        }
        if (wake) wake->request_stop();
    }
    // The receiver is gone: what is queued is dropped and every later send refused.
    void close_receiver() {
        const std::scoped_lock guard(mutex_);
        receiver_gone_ = true;
        queue_.clear();
    }
    bool disconnected() const {
        const std::scoped_lock guard(mutex_);
        return senders_ == 0;
    }

private:
    std::expected<T, ReceiveError> take_locked() {
        if (queue_.empty()) {
            return std::unexpected(senders_ == 0 ? ReceiveError::disconnected : ReceiveError::timed_out);
        }
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<T> queue_;
    std::size_t senders_ = 0;
    bool receiver_gone_ = false;
    std::shared_ptr<std::stop_source> wake_;
};

// A sending end, counted for as long as it lives; a copy is one more sender.
// The channel disconnects for its receiver once every sender is gone.
template <class T>
class ChannelSender {
public:
    explicit ChannelSender(std::shared_ptr<BoundedChannel<T>> channel) : channel_(std::move(channel)) {
        if (channel_) channel_->add_sender();
    }
    ChannelSender(const ChannelSender& other) : ChannelSender(other.channel_) {}
    ChannelSender(ChannelSender&& other) noexcept = default;
    ChannelSender& operator=(const ChannelSender&) = delete;
    ChannelSender& operator=(ChannelSender&&) = delete;
    ~ChannelSender() {
        if (channel_) channel_->drop_sender();
    }

    SendOutcome try_send(T value) const { return channel_->try_send(std::move(value)); }

private:
    std::shared_ptr<BoundedChannel<T>> channel_;
};

// The receiving end, with the clock it waits on; dropping it closes the channel.
template <class T>
class ChannelReceiver {
public:
    ChannelReceiver(std::shared_ptr<BoundedChannel<T>> channel, std::shared_ptr<core::Clock> clock)
        : channel_(std::move(channel)), clock_(std::move(clock)) {}
    ChannelReceiver(ChannelReceiver&& other) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&&) = delete;
    ChannelReceiver(const ChannelReceiver&) = delete;
    ~ChannelReceiver() {
        if (channel_) channel_->close_receiver();
    }

    std::expected<T, ReceiveError> try_receive() { return channel_->try_receive(); }
    // Waits at most `limit` on the receiver's clock.
    std::expected<T, ReceiveError> receive_for(std::chrono::nanoseconds limit) {
        return channel_->receive_until(*clock_, clock_->monotonic_now() + limit);
    }
    // Waits for the next value with no time limit: until one comes, every
    // sender is gone (disconnected) or `stop` is requested (timed_out).
    std::expected<T, ReceiveError> receive(std::stop_token stop) {
        return channel_->receive_until(*clock_, std::nullopt, std::move(stop));
    }

private:
    std::shared_ptr<BoundedChannel<T>> channel_;
    std::shared_ptr<core::Clock> clock_;
};

// Both ends of a new channel; the receiver waits on `clock`.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(
    std::size_t capacity, std::shared_ptr<core::Clock> clock = std::make_shared<core::SystemClock>()) {
    auto channel = std::make_shared<BoundedChannel<T>>(capacity);
    return {ChannelSender<T>(channel), ChannelReceiver<T>(channel, std::move(clock))};
}

}  // namespace zv::voice
