#pragma once

// Test support: the events a component emitted, name and payload, recorded
// from whichever thread emitted them, in order.

#include "core/json.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zv::test {

struct Emitted {
    std::string event;
    core::Json payload;
};

class EmittedEvents {
public:
    // The emitter to hand to the component; it must not outlive this record.
    std::function<void(std::string_view, const core::Json&)> emitter() {
        return [this](std::string_view event, const core::Json& payload) {
            {
                const std::lock_guard lock(mutex_);
                events_.push_back(Emitted{std::string(event), payload});
            }
            changed_.notify_all();
        };
    }

    std::vector<Emitted> all() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }

    void clear() {
        const std::lock_guard lock(mutex_);
        events_.clear();
    }

    // Bounded wait until an event satisfies `done`.
    bool await(const std::function<bool(const Emitted&)>& done, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return std::ranges::any_of(events_, done); });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Emitted> events_;
};

}  // namespace zv::test
