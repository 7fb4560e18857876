#pragma once

// Channels between threads and coroutines of the shared runtime. Kept apart
// from core/async.hpp: Asio's channel templates are large and only a few
// files hand values over this way.

#include "core/async_types.hpp"

#include <asio/error_code.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <optional>
#include <utility>

namespace zv::core::async {

// A value handed over once, from any thread, to one coroutine that waits for
// it. The first send wins; later sends are dropped.
template <class T>
class Oneshot {
public:
    explicit Oneshot(Executor executor) : channel_(std::move(executor), 1) {}

    bool send(T value) {
        if (sent_.exchange(true)) return false;
        return channel_.try_send(asio::error_code{}, std::optional<T>(std::move(value)));
    }

    // Waits for the value; nullopt when the channel was closed first.
    Task<std::optional<T>> receive() {
        auto [ec, value] =
            co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return std::move(value);
    }

    void close() { channel_.close(); }

private:
    std::atomic<bool> sent_{false};
    asio::experimental::concurrent_channel<void(asio::error_code, std::optional<T>)> channel_;
};

}  // namespace zv::core::async
