#pragma once

#include <memory>
#include <mutex>

namespace zv::ipc {

// One service's place. The first value placed stays: a second placement is
// refused, so a step that runs twice keeps what the first run made.
template <class T>
class Slot {
public:
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    bool held() const { return get() != nullptr; }
    bool place(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        if (value_) return false;
        value_ = std::move(value);
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace zv::ipc
