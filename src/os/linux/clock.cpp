#include "os/clock.hpp"

#include <time.h>

namespace zv::os {

std::chrono::steady_clock::time_point coarse_steady_now() {
    // The standard library's steady clock is CLOCK_MONOTONIC; its coarse
    // twin counts from the same start and stops at the last tick.
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return std::chrono::steady_clock::now();
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                                        std::chrono::nanoseconds(now.tv_nsec)));
}

}  // namespace zv::os
