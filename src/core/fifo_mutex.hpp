#pragma once

// A mutual-exclusion lock with one permit that serves its waiters strictly in
// arrival order, whether they wait by blocking a thread or as a coroutine on
// the asynchronous runtime. Fairness matters where one resource (the database
// connection) is shared by many short operations: nobody can be overtaken for
// ever by a stream of later arrivals.
//
// Like core::async::Mutex it remembers a failure: a guard released while an
// exception unwinds through it marks the lock poisoned, so later holders can
// tell that the protected state may be half-changed.

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zv::core {

class FifoMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              exceptions_at_entry_(other.exceptions_at_entry_),
              was_poisoned_(other.was_poisoned_) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        // Whether the lock was already poisoned when this guard took it.
        bool poisoned() const { return was_poisoned_; }
        // Gives the permit back early; the guard is empty afterwards.
        void unlock() { release(); }
        bool owns_lock() const { return owner_ != nullptr; }

    private:
        friend class FifoMutex;
        explicit Guard(FifoMutex& owner);
        void release() noexcept;

        FifoMutex* owner_;
        int exceptions_at_entry_;
        bool was_poisoned_;
    };

    FifoMutex() = default;
    FifoMutex(const FifoMutex&) = delete;
    FifoMutex& operator=(const FifoMutex&) = delete;
    // Destroying the mutex while it is held or waited for is a programming error.
    ~FifoMutex() = default;

    // Blocks the calling thread until the permit is this caller's turn.
    Guard lock();

    // Takes the permit only when it is free and nobody is queued for it.
    std::optional<Guard> try_lock();

    // Queues for the permit without blocking; the completion receives the
    // Guard on the handler's associated executor. With asio::use_awaitable:
    //   auto guard = co_await mutex.async_lock(asio::use_awaitable);
    template <class CompletionToken>
    auto async_lock(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(Guard)>(
            [this](auto handler) {
                auto work = std::make_shared<decltype(handler)>(std::move(handler));
                enqueue_async([this, work]() {
                    auto executor = asio::get_associated_executor(*work, asio::system_executor());
                    // The guard rides in the posted job: if the job never runs
                    // (its executor is gone), dropping it hands the permit on.
                    asio::post(executor, [work, guard = std::make_shared<Guard>(Guard(*this))]() mutable {
                        // Unwinding is judged on the thread that runs the handler.
                        guard->exceptions_at_entry_ = std::uncaught_exceptions();
                        (*work)(std::move(*guard));
                    });
                });
            },
            token);
    }

    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    void clear_poison() { poisoned_.store(false, std::memory_order_release); }

    // Number of callers queued behind the current holder (a snapshot).
    std::size_t waiting() const;

private:
    struct BlockingWaiter {
        bool granted = false;
        std::condition_variable ready;
    };
    // A queued waiter: either a blocked thread or an asynchronous grant.
    struct Waiter {
        BlockingWaiter* blocking = nullptr;
        std::function<void()> grant_async;
    };

    void enqueue_async(std::function<void()> grant);
    void unlock() noexcept;

    mutable std::mutex state_;
    bool held_ = false;
    std::deque<Waiter> queue_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace zv::core
