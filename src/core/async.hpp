#pragma once

// The shared asynchronous runtime and its small primitives. Command tasks and
// background loops run as C++20 coroutines on one Asio io_context served by a
// small thread set; blocking work (files, database, parsing) goes to a separate
// pool so it never stalls the coroutine threads.

// This header names only what the declarations need, because it reaches most
// of the tree; channels and the bodies of run_blocking and blocking_within are
// in core/async_channel.hpp and core/async_impl.hpp, and Task and Executor
// (with the Asio settings every file shares) in core/async_types.hpp.
#include "core/async_types.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zv::core::async {

// What a task that failed by throwing reports at its boundary.
struct Panic {
    std::string task;
    std::string what;
};
using PanicHandler = std::function<void(const Panic&)>;

// Logs "task {name} panicked: {what}" at ERROR under zarnel_divuved::async.
void log_panic(const Panic& panic);

// Text of an exception for a panic report; never throws.
std::string describe_exception(std::exception_ptr error) noexcept;

class Runtime {
public:
    struct Options {
        std::size_t workers = 0;           // 0: one per logical processor
        std::size_t blocking_threads = 0;  // 0: twice the workers, at least 8
    };

    Runtime();
    explicit Runtime(Options options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process's one runtime, created at first use.
    static Runtime& shared();

    Executor executor();
    Executor blocking_executor();
    std::size_t workers() const { return threads_.size(); }

    // Stops both thread sets and joins them; pending tasks are dropped. A
    // blocking job still running after `kBlockingJoinBound` (one waiting on a
    // lock that a dropped task holds) is left running: true when every thread
    // was joined.
    bool shutdown();

    static constexpr std::chrono::seconds kBlockingJoinBound{5};

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    std::unique_ptr<asio::thread_pool> blocking_;
    std::once_flag shutdown_once_;
    bool joined_all_ = true;
};

// No coroutine lambda inside a coroutine template in a header. g++ 12 at -O2
// and above emits the frame functions of such a lambda outside the COMDAT
// group that refers to them; once two libraries instantiate the template for
// the same arguments, the linker keeps one group and the other's references
// point into a discarded section ("relocation refers to a symbol in a
// discarded section"): the debug and sanitized builds linked by luck, the
// release build did not. Write the inner coroutine as a named function
// template. (Coroutine lambdas inside plain function templates, as in
// sync/read_transport.hpp, link; a named-template rewrite of those watchers
// was miscompiled by the same g++ at -O0 and trapped at its first resume.)

// Runs `body` detached on `executor`. An exception that escapes the body is
// caught here and handed to `on_panic`; it never reaches the thread.
void spawn(Executor executor, std::string name, Task<void> body, PanicHandler on_panic = log_panic);

// A value handed over once to one waiting coroutine (core/async_channel.hpp).
template <class T>
class Oneshot;

// Suspends the calling coroutine for `duration`.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// Wakes one waiter; with nobody waiting the wake-up is remembered (one permit)
// and the next wait returns at once.
class Notify {
public:
    explicit Notify(Executor executor);
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one();
    Task<void> notified();
    // Waits at most `limit`: true when woken, false when the time ran out
    // first (a wake-up that comes later stays remembered for the next wait).
    Task<bool> notified_within(std::chrono::steady_clock::duration limit);

private:
    // The permit and the waiters; kept out of this header, which most files
    // include. Shared with the timers of timed waits.
    struct Channel;
    // True when woken, false when `limit` ran out first.
    static Task<bool> wait(std::shared_ptr<Channel> channel, std::optional<std::chrono::steady_clock::duration> limit);
    std::shared_ptr<Channel> channel_;
};

// A shared flag that work polls on its own period to learn that it should stop.
class CancelFlag {
public:
    CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { flag_->store(true, std::memory_order_release); }
    bool cancelled() const { return flag_->load(std::memory_order_acquire); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// A value behind a lock that remembers a failure: a guard released while an
// exception unwinds through it marks the lock poisoned, and later holders can
// see that the value may be half-changed.
template <class T>
class Mutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              exceptions_at_entry_(other.exceptions_at_entry_),
              was_poisoned_(other.was_poisoned_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > exceptions_at_entry_) {
                owner_->poisoned_.store(true, std::memory_order_release);
            }
            owner_->mutex_.unlock();
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        // Whether the lock was already poisoned when this guard took it.
        bool poisoned() const { return was_poisoned_; }

    private:
        friend class Mutex;
        explicit Guard(Mutex& owner)
            : owner_(&owner),
              exceptions_at_entry_(std::uncaught_exceptions()),
              was_poisoned_(owner.poisoned_.load(std::memory_order_acquire)) {}

        Mutex* owner_;
        int exceptions_at_entry_;
        bool was_poisoned_;
    };

    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}

    Guard lock() {
        mutex_.lock();
        return Guard(*this);
    }
    std::optional<Guard> try_lock() {
        if (!mutex_.try_lock()) return std::nullopt;
        return Guard(*this);
    }

    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    void clear_poison() { poisoned_.store(false, std::memory_order_release); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace zv::core::async
