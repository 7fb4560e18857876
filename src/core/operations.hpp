#pragma once

// Long operations that the front end starts and follows (file batches, the
// process-then-sync chain, uploads, bulk deletion) live in one process-wide
// registry. The registry runs nothing itself: it is a shared record of
// counters, texts and flags that the runners update and snapshot.
//
// Every lock here is held only to copy, append or replace one value, never
// across a wait, so plain reader-writer locks serve both coroutine tasks and
// blocking-pool code; the registry's calls therefore return at once.

#include "core/async.hpp"
#include "core/event_emitter.hpp"
#include "core/json.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zv::core {

enum class OperationPhase : std::uint8_t {
    starting = 0,
    processing = 1,
    syncing = 2,
    paused = 3,
    deleting = 4,
    complete = 5,
    cancelled = 6,
    failed = 7,
};

// "starting", "processing", ... as the front end reads them.
std::string_view operation_phase_text(OperationPhase phase);
// complete, cancelled and failed.
bool is_finished_phase(OperationPhase phase);

struct OperationItemResult {
    std::string item_id;
    std::string item_name;
    bool succeeded = false;
    std::uint32_t laps_processed = 0;
    std::optional<std::string> error;

    friend bool operator==(const OperationItemResult&, const OperationItemResult&) = default;
};

// A point-in-time copy of one operation.
struct OperationProgress {
    std::string operation_id;
    std::uint32_t total = 0;
    std::uint32_t completed = 0;
    std::uint32_t failed = 0;
    std::optional<std::string> current_item;
    OperationPhase phase = OperationPhase::starting;
    std::vector<std::string> errors;
    std::uint32_t laps_found = 0;
    std::uint32_t sessions_synced = 0;
    std::vector<OperationItemResult> results;

    friend bool operator==(const OperationProgress&, const OperationProgress&) = default;
};

// {"operationId","total","completed","failed","currentItem","phase","errors",
//  "lapsFound","sessionsSynced","results"} in that order; each result is
// {"itemId","itemName","succeeded","lapsProcessed","error"}; absent texts are null.
Json operation_progress_to_json(const OperationProgress& progress);
std::string operation_progress_json_text(const OperationProgress& progress);

// The immediate reply of a command that starts an operation.
struct OperationBatchResult {
    std::string operation_id;
    std::uint32_t total = 0;
    std::uint32_t succeeded = 0;
    std::uint32_t failed = 0;
    std::vector<std::string> errors;
};

// {"operationId","total","succeeded","failed","errors"} in that order.
Json operation_batch_result_to_json(const OperationBatchResult& result);

// Wakes every coroutine that waits at the moment of the call; a wake-up with
// nobody waiting is not remembered. A waiter registers first and only then
// tests its condition, so a wake-up between the test and the wait is not lost.
class WakeAllSignal {
public:
    class Waiter {
    public:
        // Suspends until notify_all() is called after this waiter was registered
        // (returns at once when that already happened).
        async::Task<void> wait();
        // The same, for at most `limit`: true when woken, false when the time
        // ran out first.
        async::Task<bool> wait_within(std::chrono::steady_clock::duration limit);

    private:
        friend class WakeAllSignal;
        explicit Waiter(std::shared_ptr<async::Oneshot<bool>> slot) : slot_(std::move(slot)) {}
        std::shared_ptr<async::Oneshot<bool>> slot_;
    };

    // Registers a waiter whose wake-ups are delivered on `executor`.
    Waiter register_waiter(async::Executor executor);
    void notify_all();

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<async::Oneshot<bool>>> waiters_;
};

// The shared record of one running operation.
class OperationState {
public:
    // A fresh random id; phase starting; counters 0 except `total`.
    explicit OperationState(std::uint32_t total);
    // With a given id (tests, and callers that must reuse an id).
    OperationState(std::string operation_id, std::uint32_t total);

    OperationState(const OperationState&) = delete;
    OperationState& operator=(const OperationState&) = delete;

    const std::string& operation_id() const { return operation_id_; }

    OperationPhase phase() const;
    void set_phase(OperationPhase phase);
    std::optional<std::string> current_item() const;
    void set_current_item(std::optional<std::string> item);
    void push_error(std::string text);
    void clear_errors();
    std::vector<std::string> errors() const;
    void push_result(OperationItemResult result);

    std::uint32_t total() const { return total_.load(); }
    std::uint32_t completed() const { return completed_.load(); }
    std::uint32_t failed() const { return failed_.load(); }
    std::uint32_t laps_found() const { return laps_found_.load(); }
    std::uint32_t sessions_synced() const { return sessions_synced_.load(); }
    void set_total(std::uint32_t total) { total_.store(total); }
    void add_completed() { completed_.fetch_add(1); }
    void add_failed() { failed_.fetch_add(1); }
    void add_laps_found(std::uint32_t laps) { laps_found_.fetch_add(laps); }
    void add_sessions_synced() { sessions_synced_.fetch_add(1); }
    // Resets of the counters (the hand-over to the upload phase starts them again).
    void set_completed(std::uint32_t value) { completed_.store(value); }
    void set_failed(std::uint32_t value) { failed_.store(value); }
    void set_sessions_synced(std::uint32_t value) { sessions_synced_.store(value); }

    bool cancelled() const { return cancel_flag_->load(); }
    // The cancel flag on its own, for a worker that needs nothing else.
    std::shared_ptr<const std::atomic<bool>> cancel_flag() const { return cancel_flag_; }
    bool paused() const { return paused_.load(); }

    // Sets the cancel flag for good and wakes every waiter.
    void cancel();
    // Pause holds a runner between items; resume lets it go on.
    void pause();
    void resume();

    WakeAllSignal& wake_signal() { return wake_; }

    // Reads the fields one by one, each under its own lock: not atomic across fields.
    OperationProgress snapshot() const;

private:
    const std::string operation_id_;
    std::shared_ptr<std::atomic<bool>> cancel_flag_;
    WakeAllSignal wake_;

    mutable std::shared_mutex current_item_mutex_;
    std::optional<std::string> current_item_;
    mutable std::shared_mutex errors_mutex_;
    std::vector<std::string> errors_;
    mutable std::shared_mutex results_mutex_;
    std::vector<OperationItemResult> results_;
    mutable std::shared_mutex phase_mutex_;
    OperationPhase phase_ = OperationPhase::starting;

    std::atomic<std::uint32_t> total_;
    std::atomic<std::uint32_t> completed_{0};
    std::atomic<std::uint32_t> failed_{0};
    std::atomic<std::uint32_t> laps_found_{0};
    std::atomic<std::uint32_t> sessions_synced_{0};
    std::atomic<bool> paused_{false};
};

using OperationHandle = std::shared_ptr<OperationState>;

inline OperationProgress snapshot_operation_progress(const OperationState& op) { return op.snapshot(); }

// Between items of a runner that honours pause: false when the operation is
// cancelled, true once it is (or becomes) not paused.
async::Task<bool> wait_while_operation_paused(OperationHandle op);

class OperationRegistry {
public:
    // Registers a new operation (an equal id already present is replaced).
    OperationHandle create_operation(std::uint32_t total);
    // Registers a record made elsewhere under its own id.
    void insert(OperationHandle op);
    OperationHandle get_operation(std::string_view id) const;
    // Unknown ids are ignored; holders of the record keep it alive.
    void remove_operation(std::string_view id);
    // False for an id that is not registered; the phase is left to the runner.
    bool cancel_operation_by_id(std::string_view id) const;
    bool pause_operation_by_id(std::string_view id) const;
    bool resume_operation_by_id(std::string_view id) const;
    // Cancels every registered operation (the orderly quit); the number cancelled.
    std::size_t cancel_all() const;

    std::size_t size() const;

private:
    // Runs `action` on the registered operation; false for an unknown id.
    bool act_on(std::string_view id, void (OperationState::*action)()) const;

    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, OperationHandle> operations_;
};

using SharedOperationRegistry = std::shared_ptr<OperationRegistry>;

// Removes the operation from the registry once `delay` has passed, so that a
// finished operation stays readable for a while; an id that left the
// registry meanwhile changes nothing. Started detached by whoever registered
// the operation, once it ended.
async::Task<void> remove_operation_later(SharedOperationRegistry registry, std::string operation_id,
                                         std::chrono::steady_clock::duration delay);

// The event that carries a followed operation's progress to the front end.
inline constexpr std::string_view kOperationProgressEvent = "ibt:progress";

// A snapshot of the operation as the event `event` ("ibt:progress",
// "lmu:progress"); nothing without an application. Snapshot and emission
// happen under one process-wide lock: the files of a batch finish on several
// threads, and without it a later snapshot could leave before an earlier one,
// so that the front end saw the counts go back.
void emit_operation_progress(const EventEmitter& app, std::string_view event, const OperationState& operation);

// The `cancel_operation` command: JSON `true` when the id was registered.
std::string cancel_operation_command(OperationRegistry& registry, std::string_view operation_id);

}  // namespace zv::core
