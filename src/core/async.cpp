#include "core/async.hpp"

#include <asio/co_spawn.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/log_fmt.hpp"
#include "os/thread.hpp"

#include <algorithm>
#include <future>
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

// The payload is a dummy: this Asio cannot hold a channel of error codes alone.
struct Notify::Channel {
    explicit Channel(Executor executor) : channel(std::move(executor), 1) {}
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

Notify::Notify(Executor executor) : channel_(std::make_unique<Channel>(std::move(executor))) {}

Notify::~Notify() = default;

void Notify::notify_one() { channel_->channel.try_send(asio::error_code{}, true); }

Task<void> Notify::notified() {
    auto [ec, woken] =
        co_await channel_->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)woken;
}

}  // namespace zv::core::async
