#pragma once

// The checkpoint of the upload phases between two items, where a paused
// cycle waits for the user's resume and a cancelled one stops.

#include "core/async.hpp"
#include "core/operations.hpp"
#include "core/sync_state.hpp"

#include <chrono>
#include <functional>

namespace zv::sync {

// Sends a snapshot of a followed operation to the front end.
using OperationAnnouncer = std::function<void(const core::OperationState&)>;

// How long one wait at a paused checkpoint lasts before the flags are read
// again, should a wake-up have gone astray.
inline constexpr std::chrono::seconds kPauseRecheck{5};

// True to go on, false when the cycle was cancelled; cancellation wins over a
// pause, and a checkpoint that is neither costs no wait. While paused, the
// followed operation (when given) shows "paused" and is announced once; a
// resume sets it to "syncing" and announces it again, a cancellation leaves
// it "paused" for the caller to record.
core::async::Task<bool> wait_while_sync_paused(core::SyncControl& control, core::OperationHandle operation,
                                               OperationAnnouncer announce,
                                               std::chrono::steady_clock::duration recheck = kPauseRecheck);

}  // namespace zv::sync
