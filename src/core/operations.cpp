/*
 * Keeps the live state of long-running operations and lets other threads watch and steer them by
 * id. A runner updates an OperationState through a shared handle, and `snapshot` copies that state
 * for the JSON sent out as progress events. Control calls go through the registry, which finds the
 * operation and sets its atomic flags; cancel and resume also fire its wake signal. A paused
 * runner sleeps on that signal and tests the flags again after each wake-up, so the flags decide
 * and the signal only says when to look.
 */
#include "core/operations.hpp"

#include "core/async_channel.hpp"
#include "core/uuid.hpp"

#include <algorithm>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

namespace zv::core {

std::string_view operation_phase_text(OperationPhase phase) {
    switch (phase) {
        case OperationPhase::starting: return "starting";
        case OperationPhase::processing: return "processing";
        case OperationPhase::syncing: return "syncing";
        case OperationPhase::paused: return "paused";
        case OperationPhase::deleting: return "deleting";
        case OperationPhase::complete: return "complete";
        case OperationPhase::cancelled: return "cancelled";
        case OperationPhase::failed: return "failed";
    }
    // Reached only by a value outside the enumeration, which then reads as a finished phase.
    return "failed";
}

// Paused isn't among them, since a paused operation can still go on.
bool is_finished_phase(OperationPhase phase) {
    return phase == OperationPhase::complete || phase == OperationPhase::cancelled ||
           phase == OperationPhase::failed;
}

namespace {

Json text_array(const std::vector<std::string>& texts) {
    Json array = Json::array();
    for (const auto& text : texts) array.push_back(text);
    return array;
}

}  // namespace

Json operation_progress_to_json(const OperationProgress& progress) {
    Json results = Json::array();
    for (const auto& r : progress.results) {
        Json item = Json::object();
        item["itemId"] = r.item_id;
        item["itemName"] = r.item_name;
        item["succeeded"] = r.succeeded;
        item["lapsProcessed"] = r.laps_processed;
        item["error"] = optional_json(r.error);
        results.push_back(std::move(item));
    }
    Json out = Json::object();
    out["operationId"] = progress.operation_id;
    out["total"] = progress.total;
    out["completed"] = progress.completed;
    out["failed"] = progress.failed;
    out["currentItem"] = optional_json(progress.current_item);
    out["phase"] = std::string(operation_phase_text(progress.phase));
    out["errors"] = text_array(progress.errors);
    out["lapsFound"] = progress.laps_found;
    out["sessionsSynced"] = progress.sessions_synced;
    out["results"] = std::move(results);
    return out;
}

std::string operation_progress_json_text(const OperationProgress& progress) {
    return write_json(operation_progress_to_json(progress));
}

Json operation_batch_result_to_json(const OperationBatchResult& result) {
    Json out = Json::object();
    out["operationId"] = result.operation_id;
    out["total"] = result.total;
    out["succeeded"] = result.succeeded;
    out["failed"] = result.failed;
    out["errors"] = text_array(result.errors);
    return out;
}

// ---- wake-all signal ---------------------------------------------------------

async::Task<void> WakeAllSignal::Waiter::wait() { (void)co_await slot_->receive(); }

async::Task<bool> WakeAllSignal::Waiter::wait_within(std::chrono::steady_clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    // The timer gets a strand of its own because its expiry and the `cancel` below may come from
    // different threads, and an asio timer must not be used by two at once.
    auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(executor), limit);
    // The first of the two sends wins: a wake-up gives true, the timer false.
    timer->async_wait([slot = slot_](const asio::error_code& ec) {
        // A cancelled timer arrives with an error code and must not send.
        if (!ec) slot->send(false);
    });
    const std::optional<bool> woken = co_await slot_->receive();
    // Posted to the strand rather than called here, which keeps it apart from the timer's handler;
    // the captured pointer keeps the timer alive until it has run.
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    // A receive that ends without a value counts as not woken.
    co_return woken.value_or(false);
}

// The signal keeps only a weak reference while the returned Waiter owns the slot, so dropping the
// Waiter is enough to give up. A registration is good for one wake-up; waiting again takes a new
// one.
WakeAllSignal::Waiter WakeAllSignal::register_waiter(async::Executor executor) {
    auto slot = std::make_shared<async::Oneshot<bool>>(std::move(executor));
    std::lock_guard lock(mutex_);
    // Waiters that gave up without being woken leave only an expired entry.
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
    // Copied into the list before the move below hands the slot to the Waiter.
    waiters_.push_back(slot);
    return Waiter(std::move(slot));
}

// Reaches only those registered at this moment; a call with nobody registered leaves no trace, so
// callers must test their condition again after registering.
void WakeAllSignal::notify_all() {
    std::vector<std::weak_ptr<async::Oneshot<bool>>> woken;
    {
        std::lock_guard lock(mutex_);
        // Emptying the list under the lock and sending outside it means the mutex isn't held while
        // waiters are being woken, and a waiter that registers again lands in the fresh list.
        woken.swap(waiters_);
    }
    for (const auto& w : woken) {
        if (auto slot = w.lock()) slot->send(true);
    }
}

// ---- one operation -------------------------------------------------------------

OperationState::OperationState(std::uint32_t total) : OperationState(new_uuid_v4().to_string(), total) {}

OperationState::OperationState(std::string operation_id, std::uint32_t total)
    : operation_id_(std::move(operation_id)),
      cancel_flag_(std::make_shared<std::atomic<bool>>(false)),
      total_(total) {}

OperationPhase OperationState::phase() const {
    std::shared_lock lock(phase_mutex_);
    return phase_;
}

// Accepts any phase after any other; keeping a sensible order is up to the caller.
void OperationState::set_phase(OperationPhase phase) {
    std::unique_lock lock(phase_mutex_);
    phase_ = phase;
}

std::optional<std::string> OperationState::current_item() const {
    std::shared_lock lock(current_item_mutex_);
    return current_item_;
}

void OperationState::set_current_item(std::optional<std::string> item) {
    std::unique_lock lock(current_item_mutex_);
    current_item_ = std::move(item);
}

void OperationState::push_error(std::string text) {
    std::unique_lock lock(errors_mutex_);
    errors_.push_back(std::move(text));
}

void OperationState::clear_errors() {
    std::unique_lock lock(errors_mutex_);
    errors_.clear();
}

std::vector<std::string> OperationState::errors() const {
    std::shared_lock lock(errors_mutex_);
    return errors_;
}

void OperationState::push_result(OperationItemResult result) {
    std::unique_lock lock(results_mutex_);
    results_.push_back(std::move(result));
}

// Sets the flag before waking, as a runner woken first could still read the old value and go back
// to sleep. The phase stays as it is: the runner sets it once it has noticed the flag.
void OperationState::cancel() {
    cancel_flag_->store(true);
    wake_.notify_all();
}

// Wakes nobody, because a running operation finds the flag at its next check.
void OperationState::pause() { paused_.store(true); }

void OperationState::resume() {
    paused_.store(false);
    wake_.notify_all();
}

// Each part is read under its own lock or atomic, with no lock over the whole. While the operation
// runs, the parts can be from slightly different moments: an item that ends midway may appear in
// `results` but not yet in `completed`.
OperationProgress OperationState::snapshot() const {
    OperationProgress p;
    p.operation_id = operation_id_;
    p.total = total_.load();
    p.completed = completed_.load();
    p.failed = failed_.load();
    p.current_item = current_item();
    p.phase = phase();
    p.errors = errors();
    p.laps_found = laps_found_.load();
    p.sessions_synced = sessions_synced_.load();
    {
        std::shared_lock lock(results_mutex_);
        p.results = results_;
    }
    return p;
}

// Gives true once the operation may go on and false when it is cancelled. Cancellation is tested
// first, so an operation both paused and cancelled gives false. The handle is taken by value to
// keep the operation alive while the coroutine is suspended.
async::Task<bool> wait_while_operation_paused(OperationHandle op) {
    auto executor = co_await asio::this_coro::executor;
    while (true) {
        if (op->cancelled()) co_return false;
        if (!op->paused()) co_return true;
        auto waiter = op->wake_signal().register_waiter(executor);
        // A resume or cancel between the test above and the registration is seen here.
        if (op->cancelled()) co_return false;
        if (!op->paused()) co_return true;
        // Being woken proves nothing by itself, since a new pause may have followed the resume, so
        // the loop starts over with the flags.
        co_await waiter.wait();
    }
}

// ---- registry ---------------------------------------------------------------------

OperationHandle OperationRegistry::create_operation(std::uint32_t total) {
    auto op = std::make_shared<OperationState>(total);
    insert(op);
    return op;
}

// An operation already stored under the same id is replaced.
void OperationRegistry::insert(OperationHandle op) {
    std::unique_lock lock(mutex_);
    operations_.insert_or_assign(op->operation_id(), std::move(op));
}

OperationHandle OperationRegistry::get_operation(std::string_view id) const {
    std::shared_lock lock(mutex_);
    const auto it = operations_.find(std::string(id));
    return it == operations_.end() ? nullptr : it->second;
}

// Only makes the id unknown to later calls: it doesn't cancel, and a runner holding the handle
// carries on. An unknown id is ignored.
void OperationRegistry::remove_operation(std::string_view id) {
    OperationHandle removed;  // released after the lock, in case it was the last holder
    std::unique_lock lock(mutex_);
    const auto it = operations_.find(std::string(id));
    if (it == operations_.end()) return;
    removed = std::move(it->second);
    operations_.erase(it);
}

// Gives false for an unknown id. The action runs with the registry lock held, so it must not call
// back into a registry method that needs the write lock.
bool OperationRegistry::act_on(std::string_view id, void (OperationState::*action)()) const {
    // The flags are atomics, so the read lock is enough to change them.
    std::shared_lock lock(mutex_);
    const auto it = operations_.find(std::string(id));
    if (it == operations_.end()) return false;
    (it->second.get()->*action)();
    return true;
}

bool OperationRegistry::cancel_operation_by_id(std::string_view id) const { return act_on(id, &OperationState::cancel); }

bool OperationRegistry::pause_operation_by_id(std::string_view id) const { return act_on(id, &OperationState::pause); }

bool OperationRegistry::resume_operation_by_id(std::string_view id) const {
    return act_on(id, &OperationState::resume);
}

// Returns how many operations are registered, including those that had already finished or been
// cancelled.
std::size_t OperationRegistry::cancel_all() const {
    std::shared_lock lock(mutex_);
    for (const auto& [id, op] : operations_) op->cancel();
    return operations_.size();
}

std::size_t OperationRegistry::size() const {
    std::shared_lock lock(mutex_);
    return operations_.size();
}

// Answers with the JSON text of a boolean; "false" means that no operation has this id.
std::string cancel_operation_command(OperationRegistry& registry, std::string_view operation_id) {
    return registry.cancel_operation_by_id(operation_id) ? "true" : "false";
}

// Shares ownership of the registry and owns its copy of the id, so both outlast the delay even if
// the caller is gone.
async::Task<void> remove_operation_later(SharedOperationRegistry registry, std::string operation_id,
                                         std::chrono::steady_clock::duration delay) {
    co_await async::sleep_for(delay);
    registry->remove_operation(operation_id);
}

void emit_operation_progress(const EventEmitter& app, std::string_view event, const OperationState& operation) {
    if (!app) return;
    // One lock for every operation, held over both the snapshot and the send. Without it, a thread
    // could take a snapshot, be overtaken by a newer one and then send the older state last. The
    // emitter must not call this function again on the same thread, as the mutex isn't recursive.
    static std::mutex order;
    std::lock_guard lock(order);
    app(event, operation_progress_to_json(operation.snapshot()));
}

}  // namespace zv::core
