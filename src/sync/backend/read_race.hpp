#pragma once

// The race every bounded cloud read runs: a few branches (the exchange, a
// watcher of the account, of a cancel flag, of a deadline) started side by
// side, the first to give an answer ending the read. The others notice that
// the race is over within one polling period and stop on their own; an
// exchange in flight is abandoned through its stop check.

#include "core/async.hpp"
#include "core/async_channel.hpp"
#include "core/clock.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::sync {

// How often the watchers of a read look at what they watch.
inline constexpr std::chrono::milliseconds kReadWatchPeriod{10};

// Raised once the race has its answer; every branch reads it.
using RaceOver = std::shared_ptr<const std::atomic<bool>>;

// Completes with true once `condition` holds (looked at every 10 ms), or
// with false once the race is over.
core::async::Task<bool> poll_until(std::function<bool()> condition, RaceOver over);

// Completes with true once the steady clock reaches `deadline`, or with
// false once the race is over.
core::async::Task<bool> wait_until_deadline(core::MonotonicTime deadline, RaceOver over);

// A branch answers with a value, or with none when it stopped because the
// race was over.
template <class T>
using RaceBranch = std::function<core::async::Task<std::optional<T>>(RaceOver over)>;

namespace race_detail {

// One branch run to its end, its answer (if any) handed to the race. A named
// function template on purpose, not a coroutine lambda inside first_answer:
// first_answer is instantiated for the same types in sync and in commands, and
// g++ 12 at -O3 then left the lambda's frame functions in a discarded section
// and the release link failed (core/async.hpp says why).
template <class T>
core::async::Task<void> run_branch(RaceBranch<T> body, RaceOver flag,
                                   std::shared_ptr<core::async::Oneshot<T>> to) {
    auto value = co_await body(std::move(flag));
    if (value) to->send(std::move(*value));
}

}  // namespace race_detail

// A branch body for work that always answers: the value of `work`.
template <class T>
core::async::Task<std::optional<T>> branch_answer(core::async::Task<T> work) {
    co_return co_await std::move(work);
}

// Starts every branch and gives the first answer. The branches are spawned
// tasks: whatever they hold must be owned by them (shared pointers, copies).
// Keep coroutine lambdas out of this template (see core/async.hpp).
template <class T>
core::async::Task<T> first_answer(std::vector<RaceBranch<T>> branches) {
    auto executor = co_await asio::this_coro::executor;
    auto answer = std::make_shared<core::async::Oneshot<T>>(executor);
    auto over = std::make_shared<std::atomic<bool>>(false);
    for (auto& branch : branches) {
        core::async::spawn(executor, "cloud read branch", race_detail::run_branch<T>(std::move(branch), over, answer));
    }
    auto got = co_await answer->receive();
    over->store(true);
    co_return std::move(*got);
}

}  // namespace zv::sync
