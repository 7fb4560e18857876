#include "core/fifo_mutex.hpp"

#include <exception>

namespace zv::core {

FifoMutex::Guard::Guard(FifoMutex& owner)
    : owner_(&owner),
      exceptions_at_entry_(std::uncaught_exceptions()),
      was_poisoned_(owner.poisoned()) {}

FifoMutex::Guard& FifoMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        exceptions_at_entry_ = other.exceptions_at_entry_;
        was_poisoned_ = other.was_poisoned_;
    }
    return *this;
}

void FifoMutex::Guard::release() noexcept {
    FifoMutex* owner = std::exchange(owner_, nullptr);
    if (owner == nullptr) return;
    if (std::uncaught_exceptions() > exceptions_at_entry_) {
        owner->poisoned_.store(true, std::memory_order_release);
    }
    owner->unlock();
}

FifoMutex::Guard FifoMutex::lock() {
    std::unique_lock lock(state_);
    if (!held_ && queue_.empty()) {
        held_ = true;
        return Guard(*this);
    }
    BlockingWaiter me;
    queue_.push_back(Waiter{&me, {}});
    me.ready.wait(lock, [&me] { return me.granted; });
    // The permit was handed over directly by unlock(); held_ stayed true.
    return Guard(*this);
}

std::optional<FifoMutex::Guard> FifoMutex::try_lock() {
    std::lock_guard lock(state_);
    if (held_ || !queue_.empty()) return std::nullopt;
    held_ = true;
    return Guard(*this);
}

std::size_t FifoMutex::waiting() const {
    std::lock_guard lock(state_);
    return queue_.size();
}

void FifoMutex::enqueue_async(std::function<void()> grant) {
    {
        std::lock_guard lock(state_);
        if (held_ || !queue_.empty()) {
            queue_.push_back(Waiter{nullptr, std::move(grant)});
            return;
        }
        held_ = true;
    }
    grant();
}

void FifoMutex::unlock() noexcept {
    std::function<void()> grant;
    {
        std::lock_guard lock(state_);
        if (queue_.empty()) {
            held_ = false;
            return;
        }
        Waiter next = std::move(queue_.front());
        queue_.pop_front();
        if (next.blocking != nullptr) {
            next.blocking->granted = true;
            // Notified under the lock: the waiter's condition variable lives on
            // its stack and must not be touched once it can return.
            next.blocking->ready.notify_one();
            return;
        }
        grant = std::move(next.grant_async);
    }
    // Outside the lock: the grant posts to an executor and must not re-enter us.
    grant();
}

}  // namespace zv::core
