#pragma once

// The background task that drives uploads. Each round waits (a fixed period,
// a back-off after failed cycles, or a pause the server asked for), checks
// that a cycle may run (signed in, not paused by the user, no telemetry being
// processed), runs one sync cycle under the sync exclusion and its deadline,
// and turns the answer into front-end events, log lines, the next wait and
// the progress of an operation the front end follows.

#include "core/async.hpp"
#include "core/event_emitter.hpp"
#include "core/operations.hpp"
#include "sync/cycle/cycle_outcome.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

namespace zv::sync {

// The loop's fixed waits. The product runs with these values; the suites
// shorten them to see many rounds in little time.
struct SyncLoopTimings {
    std::chrono::milliseconds first_wait{5'000};
    // The wait after a clean round, doubled per failed round in a row up to the cap.
    std::chrono::milliseconds backoff_base{30'000};
    std::chrono::milliseconds backoff_cap{300'000};
    // Before the next round when a followed operation still has uploads waiting.
    std::chrono::milliseconds retry_shortly{100};
    // How long a failed or complete operation stays readable before it is removed.
    std::chrono::milliseconds failed_linger{5'000};
    std::chrono::milliseconds complete_linger{30'000};
    // How often a server-directed pause looks for an account switch.
    std::chrono::milliseconds pause_poll{100};
};

// The wait after `failures` failed rounds in a row: base for none, then
// base × 2^min(n, 4) up to the cap (30, 60, 120, 240, 300, 300 s).
std::chrono::milliseconds sync_backoff(std::uint32_t failures, const SyncLoopTimings& timings);

struct SyncLoopInputs {
    core::EventEmitter emit;
    SharedSyncService service;
    // Set by a manual trigger: one cycle may run while automatic sync is paused.
    std::shared_ptr<std::atomic<bool>> manual_sync_requested;
    std::shared_ptr<std::atomic<bool>> auto_sync_paused;
    // Whether telemetry files are being processed right now.
    std::function<bool()> processing_active;
    core::SharedOperationRegistry operations;
    // Starts one update check on its own (a client version was demanded).
    std::function<void()> start_update_check;
    // Raised by the orderly quit, which also wakes the loop.
    core::async::CancelFlag stop;
    SyncLoopTimings timings{};
};

// Runs until `inputs.stop` is raised; everything it meets is logged and counted, nothing ends it.
core::async::Task<void> run_sync_loop(SyncLoopInputs inputs);

}  // namespace zv::sync
