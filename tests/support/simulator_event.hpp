#pragma once

// The simulators' named events as the stand-ins set them.

#include <chrono>

#include "platform/shared_memory.hpp"

namespace zv::test {

// Sets a named event the way the games' auto-reset events behave: a count left
// from an earlier, unseen signal is taken first, so a reader never finds a
// backlog of stale signals.
inline void set_event(platform::NamedSemaphore& event) {
    for (;;) {
        auto left = event.wait_for(std::chrono::microseconds{0});
        if (!left || *left != platform::NamedSemaphore::Wait::signalled) break;
    }
    (void)event.post();
}

}  // namespace zv::test
