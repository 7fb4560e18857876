#pragma once

// The one bounded runner of a batch operation: items in order, at most
// `limit` jobs at a time, nothing new started once the operation is cancelled
// or while the batch is held, and every started job awaited before the run
// ends. Both simulators' batches run through it; each brings its own per-item
// job and, where its pause is another flag, its own hold.

#include "core/async.hpp"
#include "core/operations.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace zv::core {

struct OperationBatchRules {
    // Asked before each item, with the item's permit already held: completes
    // once new items may start, false when the operation was cancelled
    // meanwhile. Absent: the operation's own pause, shown as the phase
    // "paused" while it lasts.
    std::function<async::Task<bool>(const OperationHandle&)> hold;
    // Whether the run ends the phase as "complete" when not cancelled. A
    // chain that goes on after the batch leaves it off and settles it itself;
    // a cancelled run always ends "cancelled".
    bool complete_when_done = true;
};

// Starts `job` for each item as a task of its own on the caller's executor; a
// job that ends abnormally is dropped and the others go on. Completes when
// every started job has ended.
async::Task<void> run_operation_batch(OperationHandle operation, std::vector<std::string> items, std::size_t limit,
                                      std::function<async::Task<void>(std::string item)> job,
                                      OperationBatchRules rules = {});

}  // namespace zv::core
