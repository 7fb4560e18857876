#pragma once

// The process's live microsecond clock (`LiveSourceHandle`): microseconds
// since the live host began, on the monotonic clock. Sources, the runtime and
// the publisher all stamp with this one clock, so their stamps compare.

#include <cstdint>
#include <memory>

#include "core/clock.hpp"

namespace zv::live {

class LiveSourceHandle {
public:
    virtual ~LiveSourceHandle() = default;
    virtual std::uint64_t now_us() const = 0;
};

// Counts from the moment it is made, on `clock`; saturates at the u64 limit.
class MonotonicLiveClock final : public LiveSourceHandle {
public:
    explicit MonotonicLiveClock(std::shared_ptr<core::Clock> clock);
    std::uint64_t now_us() const override;
    const std::shared_ptr<core::Clock>& clock() const { return clock_; }

private:
    std::shared_ptr<core::Clock> clock_;
    core::MonotonicTime origin_;
};

}  // namespace zv::live
