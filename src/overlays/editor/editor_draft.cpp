/*
 * Guards the host's open edit with a small waiting lock and checks a window's draft against that
 * edit. The lock functions hand out a guard that gives access to the slot and releases it when
 * destroyed. Neither of them looks at the poisoned flag, so a caller that cares must ask
 * slot_poisoned() once it holds the guard. The draft checks go from cheap to strict: generations
 * and deadline first, then the slot's contents under the lock.
 */
#include "overlays/editor/editor_draft.hpp"

#include <chrono>
#include <exception>

namespace zv::overlays {

MonotonicInstant monotonic_instant(core::MonotonicTime time) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    // 2,500,000,000 ns becomes 2 seconds and 500,000,000 nanoseconds. The time must not lie before
    // the clock's epoch, as a negative count would wrap when cast to unsigned.
    return MonotonicInstant{.seconds = static_cast<std::uint64_t>(seconds.count()),
                            .nanoseconds = static_cast<std::uint32_t>((since - seconds).count())};
}

void EditSlotLock::lock() {
    std::uint8_t state = kFree;
    if (state_.compare_exchange_strong(state, kHeld, std::memory_order_acquire)) return;
    // Mark the lock contended so that the holder wakes a waiter on release.
    if (state != kContended) state = state_.exchange(kContended, std::memory_order_acquire);
    while (state != kFree) {
        state_.wait(kContended, std::memory_order_relaxed);
        // Retakes the lock as contended, not held, because other waiters may still sleep and the
        // next unlock must wake one. At worst this costs a needless wake.
        state = state_.exchange(kContended, std::memory_order_acquire);
    }
}

bool EditSlotLock::try_lock() {
    std::uint8_t state = kFree;
    return state_.compare_exchange_strong(state, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
}

void EditSlotLock::unlock(bool failing) {
    // Stored before the state is released, so the next holder is sure to see it. Nothing here
    // clears the flag again.
    if (failing) poisoned_.store(true, std::memory_order_release);
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
}

EditSlotGuard::EditSlotGuard(OverlayEditorHost& host)
    : host_(&host), exceptions_at_entry_(std::uncaught_exceptions()) {}

EditSlotGuard::~EditSlotGuard() {
    // Counting exceptions, not just testing for one, keeps a guard made during unwinding from
    // poisoning the slot: one at entry and one at exit is no failure.
    if (host_ != nullptr) host_->lock_.unlock(std::uncaught_exceptions() > exceptions_at_entry_);
}

EditorEditSlot& EditSlotGuard::operator*() const { return host_->slot_; }

EditSlotGuard OverlayEditorHost::lock_slot() {
    lock_.lock();
    return EditSlotGuard(*this);
}

std::optional<EditSlotGuard> OverlayEditorHost::try_lock_slot() {
    if (!lock_.try_lock()) return std::nullopt;
    return EditSlotGuard(*this);
}

void OverlayEditorHost::set_placement_listener(std::function<void()> listener) {
    const std::scoped_lock lock(listener_lock_);
    placement_listener_ = std::move(listener);
}

void OverlayEditorHost::placement_began() {
    // The listener runs under this lock, so it must not call either listener function itself.
    const std::scoped_lock lock(listener_lock_);
    if (placement_listener_) placement_listener_();
}

namespace {

bool before(const MonotonicInstant& now, const MonotonicInstant& deadline) {
    return now.seconds < deadline.seconds || (now.seconds == deadline.seconds && now.nanoseconds < deadline.nanoseconds);
}

bool same_window(const EditorTargetWindow& a, const EditorTargetWindow& b) {
    // A NaN scale factor never equals, as reals compare.
    return a.window_handle == b.window_handle && a.x == b.x && a.y == b.y && a.width == b.width &&
           a.height == b.height && a.scale_factor == b.scale_factor && a.monitor_device_name == b.monitor_device_name &&
           a.sim == b.sim;
}

}  // namespace

bool is_editor_draft_current(const OverlayEditorHost& host, const OverlayEditorDraft& draft) {
    const std::uint64_t generation = host.generation.load(std::memory_order_acquire);
    if (generation != draft.generation) return false;
    if (host.active_generation.load(std::memory_order_acquire) != generation) return false;
    // The deadline itself already counts as expired.
    return before(monotonic_instant(host.clock().monotonic_now()), draft.deadline);
}

bool editor_draft_matches_edit(OverlayEditorHost& host, const OverlayEditorDraft& draft) {
    if (!is_editor_draft_current(host, draft)) return false;
    auto slot = host.try_lock_slot();
    if (!slot || host.slot_poisoned()) return false;
    const auto& edit = (*slot)->edit;
    if (!draft.edit_id || !edit) return false;
    return *draft.edit_id == edit->edit_id && draft.draft_revision == (*slot)->draft_revision &&
           draft.deadline == edit->deadline && same_window(draft.target, edit->target);
}

}  // namespace zv::overlays
