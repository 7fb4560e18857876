/*
 * Runs the overlay controller: a thread that keeps deciding what state the overlays are in and
 * publishes it when it changes. Callers arm, disarm and stop through atomic flags, and the thread
 * reads those flags and the mailbox on each tick. Every arm and disarm raises the generation,
 * which makes fences built earlier refuse. The thread holds the Shared block and not the
 * controller, so it can outlive the handle for a short while. Once stopped is set, arm refuses.
 */
#include "overlays/controller.hpp"

#include "core/log.hpp"
#include "overlays/lock.hpp"

#include <limits>

namespace zv::overlays {

namespace {

using core::log::Level;
using core::log::logger;

constexpr std::string_view kMailboxLock = "overlay controller mailbox";
constexpr std::string_view kRuntimeStatusLock = "overlay controller runtime status";
constexpr std::string_view kListenerLock = "overlay controller status listener";
constexpr std::string_view kStatusLock = "overlay controller status";
// Serves twice: as the longest pause between two ticks, and as the time the destructor gives the
// thread to end.
constexpr auto kTickWait = std::chrono::milliseconds(100);

const auto& controller_log() { return logger<"overlays::controller">(); }

}  // namespace

std::string caller_text(const Caller& caller) {
    return std::string(caller.file_name()) + ':' + std::to_string(caller.line()) + ':' +
           std::to_string(caller.column());
}

// ---- fences ---------------------------------------------------------------------

DeliveryFence::DeliveryFence(std::shared_ptr<const ControllerFlags> flags, std::uint64_t generation,
                             std::uint64_t delivery_generation, std::shared_ptr<const DeliveryCheck> delivery_check)
    : flags_(std::move(flags)),
      generation_(generation),
      delivery_generation_(delivery_generation),
      delivery_check_(std::move(delivery_check)) {}

// The generation comparison catches a disarm followed by a new arm: armed reads true again, but
// the number has moved on since this fence was built.
bool DeliveryFence::unsafe() const {
    return !flags_->armed.load() || flags_->editor_paused.load() || flags_->stopped.load() ||
           flags_->generation.load() != generation_;
}

FenceAnswer DeliveryFence::check() const {
    if (unsafe()) return {FenceVerdict::RefusedForSafety, "safety"};
    // A delivery check that was supplied replaces the comparison of delivery generations; the two
    // are not combined. Safety comes first, so the check is not called when the flags already
    // refuse.
    if (delivery_check_ && *delivery_check_) return (*delivery_check_)();
    if (flags_->delivery_generation.load() != delivery_generation_) return {FenceVerdict::Superseded, "delivery"};
    return {FenceVerdict::Current, "current"};
}

// Looser than check: a superseded or unverified delivery still passes, and only a refusal for
// safety fails. Without a delivery check the delivery generation is not compared at all.
bool DeliveryFence::quick_check() const {
    if (unsafe()) return false;
    if (!delivery_check_ || !*delivery_check_) return true;
    return (*delivery_check_)().verdict != FenceVerdict::RefusedForSafety;
}

// ---- wake channel ---------------------------------------------------------------

void WakeChannel::send() {
    {
        const std::scoped_lock lock(mutex_);
        // Wakes do not add up: several sends before the thread waits again lead to one tick. After
        // close, a send does nothing.
        if (pending_ || closed_) return;
        pending_ = true;
    }
    // Notified after the mutex is released, so the woken thread does not at once block on it.
    woken_.notify_one();
}

void WakeChannel::close() {
    {
        const std::scoped_lock lock(mutex_);
        closed_ = true;
    }
    woken_.notify_all();
}

WakeChannel::Wait WakeChannel::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate covers a send that came before the wait began and filters out spurious
    // wake-ups.
    const bool signalled = woken_.wait_for(lock, timeout, [&] { return pending_ || closed_; });
    // A pending wake is taken before closed is looked at, so a send made before close is still
    // answered with Woken, and the next wait reports Closed.
    if (pending_) {
        pending_ = false;
        return Wait::Woken;
    }
    if (closed_) return Wait::Closed;
    return signalled ? Wait::Woken : Wait::TimedOut;
}

// ---- shared state and the thread -------------------------------------------------

struct OverlayController::Shared {
    std::shared_ptr<const core::Clock> clock;
    // Shared ownership, because each fence keeps the flags alive and reads them for as long as it
    // exists.
    std::shared_ptr<ControllerFlags> flags = std::make_shared<ControllerFlags>();
    core::async::Mutex<ControllerMailbox> mailbox;
    core::async::Mutex<DecisionCategory> outcome{DecisionCategory::None};
    core::async::Mutex<OverlayRuntimeStatus> runtime_status;
    core::async::Mutex<StatusListener> listener;
    WakeChannel wake;
};

namespace {

// Belongs to the thread alone and is passed from tick to tick, so it needs no lock.
struct TickMemory {
    std::optional<OverlayRuntimeStatus> last_published;
};

// What a tick decides without a presentation step: the fence, then whether
// the bridge posted anything. A posted state counts as not presentable until
// the step that lays out and shows a presentation decides on it.
DecisionCategory decide(const FenceAnswer& fence, bool has_state) {
    // The order matters. A refusal for safety is reported even when nothing was posted, while an
    // unverified delivery counts only once there is a state; before that the answer is NoState.
    if (fence.verdict == FenceVerdict::RefusedForSafety) return DecisionCategory::Fence;
    if (!has_state) return DecisionCategory::NoState;
    if (fence.verdict == FenceVerdict::Unverified) return DecisionCategory::Fence;
    return DecisionCategory::Bridge;
}

OverlayRuntimeState status_state(const ControllerFlags& flags, bool active, DecisionCategory category) {
    if (!active) {
        // hidden_by_request tells an explicit hide from overlays that were not armed or are to
        // resume by themselves.
        return flags.hidden_by_request.load() ? OverlayRuntimeState::HiddenEmergency : OverlayRuntimeState::Disabled;
    }
    switch (category) {
        case DecisionCategory::Background: return OverlayRuntimeState::SimInBackground;
        case DecisionCategory::Qualification: return OverlayRuntimeState::PendingQualification;
        case DecisionCategory::Shown: return OverlayRuntimeState::Visible;
        case DecisionCategory::Failure: return OverlayRuntimeState::Error;
        // Fence, NoState, Bridge and None all end here, so these categories look the same in the
        // published status while the recorded outcome keeps them apart.
        default: return OverlayRuntimeState::WaitingForSim;
    }
}

void tick(OverlayController::Shared& shared, TickMemory& memory) {
    bool has_state = false;
    std::shared_ptr<const DeliveryCheck> check;
    {
        // Only the presence of a state and the check's pointer are taken under the lock. The check
        // itself runs later, after the mailbox is free again.
        auto mailbox = lock_named(shared.mailbox, kMailboxLock);
        has_state = mailbox->bridge_state != nullptr;
        check = mailbox->delivery_check;
    }
    const ControllerFlags& flags = *shared.flags;
    // Built from the generations as they are now, so the comparison in check fails only if an arm
    // or disarm comes between this line and the check.
    const DeliveryFence fence(shared.flags, flags.generation.load(), flags.delivery_generation.load(),
                              std::move(check));
    const DecisionCategory category = decide(fence.check(), has_state);
    const bool active = flags.armed.load() && !flags.stopped.load();

    OverlayRuntimeStatus status;
    status.armed = active;
    status.state = status_state(flags, active, category);
    status.updated_at_ms = unix_time_ms(shared.clock->wall_now());
    // The first tick has nothing to compare with and so publishes in any case.
    const bool publish = !memory.last_published || !same_status_members(*memory.last_published, status);
    {
        // The one nesting of the overlay locks, always in this order.
        auto outcome = lock_named(shared.outcome, kStatusLock);
        *outcome = active ? category : DecisionCategory::None;
        if (publish) *lock_named(shared.runtime_status, kRuntimeStatusLock) = status;
    }
    if (!publish) return;
    memory.last_published = status;
    // The listener is copied and called with no lock held, so it may itself read the status or set
    // another listener without blocking on this thread.
    StatusListener listener = *lock_named(shared.listener, kListenerLock);
    if (listener) listener(status);
}

void run_controller(const std::shared_ptr<OverlayController::Shared>& shared) {
    TickMemory memory;
    while (!shared->flags->stopped.load()) {
        tick(*shared, memory);
        // A wake and a timeout both lead to another tick, so the flags are read again at least
        // about every 100 ms without any send. Only a closed channel ends the loop here.
        if (shared->wake.wait_for(kTickWait) == WakeChannel::Wait::Closed) break;
    }
}

}  // namespace

OverlayController::OverlayController(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::expected<std::shared_ptr<OverlayController>, std::string> OverlayController::start(ControllerParts parts) {
    auto shared = std::make_shared<Shared>();
    shared->clock = std::move(parts.clock);
    *shared->runtime_status.lock() = default_overlay_runtime_status(unix_time_ms(shared->clock->wall_now()));
    std::shared_ptr<OverlayController> controller(new OverlayController(shared));
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The lambda captures shared and done by value, which keeps both alive even if the thread is
    // detached.
    auto thread = parts.start_thread([shared, done] {
        try {
            run_controller(shared);
        } catch (...) {
            core::log::event(controller_log(), Level::error, "overlay controller thread ended abnormally");
        }
        // Set on the normal and the failed path alike. The release pairs with the acquire loads in
        // stop and the destructor, which join only once this reads true.
        done->store(true, std::memory_order_release);
    });
    // The controller is destroyed on this path with thread_ not joinable, so its destructor
    // returns before it reaches the unset thread_done_.
    if (!thread) return std::unexpected(std::move(thread.error()));
    controller->thread_ = std::move(*thread);
    controller->thread_done_ = std::move(done);
    return controller;
}

OverlayController::~OverlayController() {
    // Nothing is published past the handle's life, and the handle is the
    // thread's only sender: without it the thread ends at its next wait.
    *lock_named(shared_->listener, kListenerLock) = nullptr;
    shared_->wake.close();
    const std::scoped_lock lock(thread_mutex_);
    if (!thread_.joinable()) return;
    const auto deadline = std::chrono::steady_clock::now() + kTickWait;
    while (!thread_done_->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (thread_done_->load(std::memory_order_acquire)) {
        thread_.join();
    } else {
        // A thread that is still busy is let go, so that destroying the handle does not block on a
        // long tick or listener.
        thread_.detach();
    }
}

ArmOutcome OverlayController::arm(const Caller& caller) {
    ControllerFlags& flags = *shared_->flags;
    const std::string where = caller_text(caller);
    if (flags.stopped.load()) {
        core::log::event(controller_log(), Level::warn, "overlay arm refused: the controller is stopped",
                         {{"caller", where}});
        return ArmOutcome::Refused;
    }
    flags.resume_on_live_start.store(false);
    // Raised before armed is set, so a fence from an earlier arming cannot match once the overlays
    // are armed again.
    flags.generation.fetch_add(1);
    const bool was_armed = flags.armed.exchange(true);
    flags.hidden_by_request.store(false);
    core::log::event(controller_log(), Level::info, "overlay controller armed",
                     {{"caller", where}, {"was_armed", was_armed}});
    shared_->wake.send();
    return ArmOutcome::Armed;
}

void OverlayController::disarm(bool resume_on_live_start, const Caller& caller) {
    ControllerFlags& flags = *shared_->flags;
    const std::string where = caller_text(caller);
    // exchange makes sure that one caller alone sees the change from armed to disarmed and decides
    // whether this counts as a hide or as a pause to resume from.
    if (flags.armed.exchange(false)) {
        if (!resume_on_live_start) flags.hidden_by_request.store(true);
        flags.resume_on_live_start.store(resume_on_live_start);
        core::log::event(controller_log(), Level::info, "overlay controller disarmed",
                         {{"caller", where}, {"resume_on_live_start", resume_on_live_start}});
    } else {
        // Never creates a pending resume; an explicit hide cancels one.
        flags.resume_on_live_start.store(flags.resume_on_live_start.load() && resume_on_live_start);
        core::log::event(controller_log(), Level::debug, "overlay hide requested while not armed",
                         {{"caller", where}});
    }
    flags.generation.fetch_add(1);
    {
        // Emptied so that a state posted before the hide is not taken up by a later arming.
        auto mailbox = lock_named(shared_->mailbox, kMailboxLock);
        mailbox->bridge_state.reset();
        mailbox->delivery_check.reset();
    }
    *lock_named(shared_->outcome, kStatusLock) = DecisionCategory::None;
    shared_->wake.send();
}

void OverlayController::rearm_after_live_restart(const Caller& caller) {
    ControllerFlags& flags = *shared_->flags;
    // exchange uses the request up, so a second live start does not arm the overlays again after
    // the user has hidden them.
    if (flags.resume_on_live_start.exchange(false)) {
        core::log::event(controller_log(), Level::info, "overlay controller re-arming after Live restarted",
                         {{"caller", caller_text(caller)}});
        arm(caller);
    } else {
        core::log::event(controller_log(), Level::info, "Live started; no overlay arm to resume",
                         {{"caller", caller_text(caller)}, {"armed", flags.armed.load()}});
    }
}

// Returns true once the thread has been joined, or if there was none to join. False means that it
// was still running at the deadline; it stays joinable for another stop or the destructor.
bool OverlayController::stop(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    disarm(false);
    shared_->flags->stopped.store(true);
    shared_->wake.send();
    const std::scoped_lock lock(thread_mutex_);
    while (thread_.joinable()) {
        // Looked at before the deadline, so even a timeout of zero joins a thread that has already
        // finished.
        if (thread_done_->load(std::memory_order_acquire)) {
            thread_.join();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

const std::shared_ptr<ControllerFlags>& OverlayController::flags() const { return shared_->flags; }

core::async::Mutex<ControllerMailbox>& OverlayController::mailbox() const { return shared_->mailbox; }

DecisionCategory OverlayController::recorded_outcome() const { return *lock_named(shared_->outcome, kStatusLock); }

OverlayRuntimeStatus OverlayController::runtime_status() const {
    return *lock_named(shared_->runtime_status, kRuntimeStatusLock);
}

// The present status is not sent to a new listener; it is first called at the next change. Setting
// an empty one ends the calls.
void OverlayController::set_status_listener(StatusListener listener) {
    *lock_named(shared_->listener, kListenerLock) = std::move(listener);
}

void OverlayController::wake() { shared_->wake.send(); }

}  // namespace zv::overlays
