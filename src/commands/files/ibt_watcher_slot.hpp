#pragma once

// The iRacing watcher's record as the commands reach it: the record itself
// and the lock that its watchdog holds for as long as a watcher run goes on.
// Commands only ever try this lock; they never wait for a busy watcher.

#include "core/fifo_mutex.hpp"
#include "ibt/watcher_state.hpp"

#include <memory>
#include <utility>

namespace zv::commands {

struct IbtWatcherSlot {
    explicit IbtWatcherSlot(std::shared_ptr<ibt::IbtWatcherState> watcher_state)
        : state(std::move(watcher_state)) {}

    std::shared_ptr<ibt::IbtWatcherState> state;
    core::FifoMutex lock;
};

}  // namespace zv::commands
