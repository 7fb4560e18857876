#include "core/async.hpp"

#include <asio/co_spawn.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async_channel.hpp"
#include "core/log_fmt.hpp"
#include "os/thread.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>

namespace zv::core::async {

namespace {

std::size_t default_workers() {
    const auto n = std::thread::hardware_concurrency();
    return n == 0 ? 2 : n;
}

}  // namespace

std::string describe_exception(std::exception_ptr error) noexcept {
    try {
        if (error) std::rethrow_exception(error);
        return "no exception";
    } catch (const std::exception& e) {
        try {
            return e.what();
        } catch (...) {
            return "an exception";
        }
    } catch (...) {
        return "an exception of unknown type";
    }
}

void log_panic(const Panic& panic) {
    log::target("async")->error("task {} panicked: {}", panic.task, panic.what);
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : guard_(asio::make_work_guard(io_)) {
    const std::size_t workers = options.workers != 0 ? options.workers : default_workers();
    const std::size_t blocking =
        options.blocking_threads != 0 ? options.blocking_threads : std::max<std::size_t>(8, 2 * workers);
    blocking_ = std::make_unique<asio::thread_pool>(blocking);
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        threads_.emplace_back([this, i] {
            os::set_thread_name("zv-worker-" + std::to_string(i));
            // A handler that throws has escaped a task boundary; keep the worker alive.
            while (true) {
                try {
                    io_.run();
                    return;
                } catch (...) {
                    log_panic(Panic{"runtime handler", describe_exception(std::current_exception())});
                }
            }
        });
    }
}

Runtime::~Runtime() { shutdown(); }

Runtime& Runtime::shared() {
    // Kept, not destroyed, when a blocking job outlived the shutdown's bound:
    // destroying the runtime would free the dropped tasks and with them the
    // locks that job waits on, and wake it against a runtime that is gone.
    static Runtime* const runtime = new Runtime;
    static const struct End {
        ~End() {
            if (runtime->shutdown()) delete runtime;
        }
    } end;
    return *runtime;
}

Executor Runtime::executor() { return io_.get_executor(); }

Executor Runtime::blocking_executor() { return blocking_->get_executor(); }

bool Runtime::shutdown() {
    std::call_once(shutdown_once_, [this] {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
        blocking_->stop();
        // A job can wait for a lock held by a task that will never run again;
        // the pool is joined on a thread of its own so that the wait has a bound.
        auto joined = std::make_shared<std::promise<void>>();
        auto done = joined->get_future();
        std::thread joiner([pool = blocking_.get(), joined] {
            pool->join();
            joined->set_value();
        });
        if (done.wait_for(kBlockingJoinBound) == std::future_status::ready) {
            joiner.join();
            return;
        }
        joiner.detach();
        (void)blocking_.release();  // its threads and the joiner run on until the process ends
        joined_all_ = false;
    });
    return joined_all_;
}

void spawn(Executor executor, std::string name, Task<void> body, PanicHandler on_panic) {
    asio::co_spawn(std::move(executor), std::move(body),
                   [name = std::move(name), on_panic = std::move(on_panic)](std::exception_ptr error) {
                       if (!error) return;
                       Panic panic{name, describe_exception(error)};
                       try {
                           on_panic(panic);
                       } catch (...) {
                           log_panic(Panic{name, "its panic handler failed as well"});
                       }
                   });
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {
namespace {
// Runs on the pool and owns the job there, so its captures are released there too.
Task<void> blocking_hop_body(std::move_only_function<void()> job) {
    job();
    co_return;
}
}  // namespace

Task<void> run_erased(Executor blocking, std::move_only_function<void()> job) {
    auto work = blocking_hop_body(std::move(job));
    co_await asio::co_spawn(std::move(blocking), std::move(work), asio::use_awaitable);
}
}  // namespace detail

// One permit and the waiters in arrival order, under one lock. Each waiter
// is a one-shot slot that either a wake-up or its own time limit fills, never
// both: whoever takes the slot out of the queue fills it. (Cancelling a
// pending receive of an Asio channel instead would leave this Asio's channel
// refusing later sends, so a wake-up could be lost.)
struct Notify::Channel {
    std::mutex mutex;
    bool permit = false;
    std::deque<std::shared_ptr<Oneshot<bool>>> waiters;
};

Task<bool> Notify::wait(std::shared_ptr<Channel> channel, std::optional<std::chrono::steady_clock::duration> limit) {
    auto executor = co_await asio::this_coro::executor;
    auto slot = std::make_shared<Oneshot<bool>>(executor);
    {
        std::lock_guard lock(channel->mutex);
        if (std::exchange(channel->permit, false)) co_return true;
        channel->waiters.push_back(slot);
    }
    std::shared_ptr<asio::steady_timer> timer;
    if (limit) {
        timer = std::make_shared<asio::steady_timer>(asio::make_strand(executor), *limit);
        timer->async_wait([channel, waiting = std::weak_ptr(slot)](const asio::error_code& ec) {
            auto slot = waiting.lock();
            if (ec || !slot) return;
            {
                std::lock_guard lock(channel->mutex);
                const auto at = std::find(channel->waiters.begin(), channel->waiters.end(), slot);
                if (at == channel->waiters.end()) return;  // a wake-up took it first
                channel->waiters.erase(at);
            }
            slot->send(false);
        });
    }
    const auto woken = co_await slot->receive();
    if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    co_return woken.value_or(false);
}

Notify::Notify(Executor) : channel_(std::make_shared<Channel>()) {}

Notify::~Notify() = default;

void Notify::notify_one() {
    std::shared_ptr<Oneshot<bool>> waiter;
    {
        std::lock_guard lock(channel_->mutex);
        if (channel_->waiters.empty()) {
            channel_->permit = true;
            return;
        }
        waiter = std::move(channel_->waiters.front());
        channel_->waiters.pop_front();
    }
    waiter->send(true);
}

Task<void> Notify::notified() { co_await wait(channel_, std::nullopt); }

Task<bool> Notify::notified_within(std::chrono::steady_clock::duration limit) {
    return wait(channel_, limit);
}

}  // namespace zv::core::async
