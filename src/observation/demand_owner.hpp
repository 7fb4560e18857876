#pragma once

// The live demand owner: the "live-demand-owner" thread that starts live
// observation while another part of the program wants live data and stops
// what it started itself once nobody does. Its stop is shared with the quit:
// `stop_and_join_thread` raises the stop flag, wakes the thread and joins it
// within a deadline.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/async.hpp"
#include "live/runtime.hpp"

namespace zv::observation {

class LiveDemandOwner {
public:
    LiveDemandOwner() = default;
    ~LiveDemandOwner();
    LiveDemandOwner(const LiveDemandOwner&) = delete;
    LiveDemandOwner& operator=(const LiveDemandOwner&) = delete;

    // Runs `body` on a new thread; the body returns once `stop_requested`.
    std::expected<void, std::string> start(std::function<void()> body, const live::ThreadStarter& start_thread);

    bool stop_requested() const { return stop_.load(std::memory_order_acquire); }
    // Waits up to `timeout`, less when woken or stopped.
    void wait(std::chrono::milliseconds timeout);
    void wake();

    // Sets the stop flag, wakes the thread and joins it by `deadline`
    // (checked every 2 ms): true when no thread is left and none ended
    // abnormally; false past the deadline or with a broken lock.
    bool stop_and_join_thread(std::chrono::steady_clock::time_point deadline);

private:
    struct Thread {
        std::thread handle;
        std::shared_ptr<std::atomic<bool>> done;
        std::shared_ptr<std::atomic<bool>> abnormal;
    };
    struct State {
        std::optional<Thread> thread;
        bool failed = false;
    };

    core::async::Mutex<State> state_;
    std::atomic<bool> stop_{false};
    std::mutex wake_mutex_;
    std::condition_variable woken_;
    std::uint64_t wake_counter_ = 0;  // under wake_mutex_
};

}  // namespace zv::observation
