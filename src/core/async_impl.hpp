#pragma once

// The bodies of the blocking-pool helpers of the shared runtime, for the files
// that call them (core/async.hpp stays small because most files only name a
// Task or an Executor).

#include "core/async.hpp"
#include "core/async_channel.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zv::core::async {

// Runs `job` on the blocking pool and resumes the caller on its own executor
// with the result. An exception from the job is rethrown in the caller.
//
// g++ 12 destroys a braced-initialised aggregate argument of a coroutine twice
// when the call stands in a co_await expression; such arguments are named first.
namespace detail {
// The hop to the blocking pool and back, compiled once (core/async.cpp): every
// job goes through it type-erased, so a call site instantiates no more than its
// own small coroutine, not Asio's spawning machinery for its lambda's type. The
// job is owned by the hop and destroyed on the pool, as the job itself was.
Task<void> run_erased(Executor blocking, std::move_only_function<void()> job);
}  // namespace detail

template <class F>
Task<std::invoke_result_t<F&>> run_blocking(Executor blocking, F job) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        std::move_only_function<void()> erased(std::move(job));
        co_await detail::run_erased(std::move(blocking), std::move(erased));
    } else {
        // The result waits in this frame, which outlives the job: the caller is
        // suspended until the pool has finished with it.
        std::optional<R> result;
        std::move_only_function<void()> erased([&result, job = std::move(job)]() mutable { result.emplace(job()); });
        co_await detail::run_erased(std::move(blocking), std::move(erased));
        co_return std::move(*result);
    }
}

// Runs `job` on the blocking pool and waits at most `limit` for it. When the
// limit passes first the job is abandoned (it finishes on the pool and its
// result is dropped) and nullopt is returned. An exception from the job is
// rethrown in the caller.
template <class F>
Task<std::optional<std::invoke_result_t<F&>>> blocking_within(Executor blocking,
                                                              std::chrono::steady_clock::duration limit,
                                                              F job) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "the job must produce a value");
    struct Outcome {
        std::optional<R> value;
        std::exception_ptr error;
    };
    auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<Oneshot<Outcome>>(executor);
    auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(executor), limit);
    timer->async_wait([done](const asio::error_code& ec) {
        if (!ec) done->send(Outcome{});
    });
    asio::post(blocking, [done, job = std::move(job)]() mutable {
        Outcome outcome;
        try {
            outcome.value.emplace(job());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        done->send(std::move(outcome));
    });
    auto outcome = co_await done->receive();
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    if (outcome && outcome->error) std::rethrow_exception(outcome->error);
    if (!outcome) co_return std::nullopt;
    co_return std::move(outcome->value);
}

}  // namespace zv::core::async
