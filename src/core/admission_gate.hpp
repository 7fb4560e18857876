#pragma once

// Counting permits for coroutines: a runner takes one before it starts a task
// and the task gives it back when it ends, however it ends, so that at most
// a fixed number of tasks run at once. Taking every permit back means every
// task has ended.

#include "core/async_channel.hpp"

#include <cstddef>
#include <memory>
#include <utility>

#include <asio/error_code.hpp>
#include <asio/use_awaitable.hpp>

namespace zv::core::async {

class AdmissionGate {
public:
    AdmissionGate(Executor executor, std::size_t permits) : channel_(std::move(executor), permits) {
        for (std::size_t i = 0; i < permits; ++i) release();
    }

    Task<void> acquire() {
        auto [ec, token] = co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        (void)ec;
        (void)token;
    }
    void release() { channel_.try_send(asio::error_code{}, true); }

private:
    // The payload is a dummy: this Asio cannot hold a channel of error codes alone.
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

// One permit taken from a gate; given back when the holder ends.
class Permit {
public:
    explicit Permit(std::shared_ptr<AdmissionGate> gate) : gate_(std::move(gate)) {}
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
        if (gate_) gate_->release();
    }

private:
    std::shared_ptr<AdmissionGate> gate_;
};

}  // namespace zv::core::async
