#pragma once

// The Le Mans Ultimate watcher's record as the commands reach it: the record
// itself and the lock that the watchdog holds for as long as a watcher run
// goes on. Commands only ever try this lock; they never wait for a busy watcher.

#include "core/fifo_mutex.hpp"
#include "lmu/watcher.hpp"

#include <memory>
#include <utility>

namespace zv::commands {

struct LmuWatcherSlot {
    explicit LmuWatcherSlot(std::shared_ptr<lmu::LmuWatcher> watcher_state) : state(std::move(watcher_state)) {}

    std::shared_ptr<lmu::LmuWatcher> state;
    core::FifoMutex lock;
};

}  // namespace zv::commands
