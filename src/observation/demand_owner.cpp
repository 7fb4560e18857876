#include "observation/demand_owner.hpp"

#include "core/try.hpp"

namespace zv::observation {

LiveDemandOwner::~LiveDemandOwner() {
    auto state = state_.lock();
    if (!state->thread || !state->thread->handle.joinable()) return;
    // A body that held this owner has let it go, so its thread is ending or
    // over; one that never needed it is told to stop and left to end on its own.
    stop_.store(true, std::memory_order_release);
    wake();
    // The thread's own body can hold the last reference: it is ending, and
    // joining itself would throw, so it is let go.
    const bool on_own_thread = state->thread->handle.get_id() == std::this_thread::get_id();
    if (state->thread->done->load(std::memory_order_acquire) && !on_own_thread) {
        state->thread->handle.join();
    } else {
        state->thread->handle.detach();
    }
}

std::expected<void, std::string> LiveDemandOwner::start(std::function<void()> body,
                                                        const live::ThreadStarter& start_thread) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto abnormal = std::make_shared<std::atomic<bool>>(false);
    auto handle = ZV_TRY(start_thread([body = std::move(body), done, abnormal] {
        try {
            body();
        } catch (...) {
            abnormal->store(true, std::memory_order_release);
        }
        done->store(true, std::memory_order_release);
    }));
    state_.lock()->thread = Thread{std::move(handle), std::move(done), std::move(abnormal)};
    return {};
}

void LiveDemandOwner::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(wake_mutex_);
    const std::uint64_t seen = wake_counter_;
    woken_.wait_for(lock, timeout, [&] { return wake_counter_ != seen || stop_requested(); });
}

void LiveDemandOwner::wake() {
    {
        const std::scoped_lock lock(wake_mutex_);
        ++wake_counter_;
    }
    woken_.notify_all();
}

bool LiveDemandOwner::stop_and_join_thread(std::chrono::steady_clock::time_point deadline) {
    stop_.store(true, std::memory_order_release);
    wake();
    while (true) {
        {
            auto state = state_.lock();
            if (state.poisoned()) return false;
            if (state->thread && state->thread->done->load(std::memory_order_acquire)) {
                state->thread->handle.join();
                if (state->thread->abnormal->load(std::memory_order_acquire)) state->failed = true;
                state->thread.reset();
            }
            if (!state->thread) return !state->failed;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace zv::observation
