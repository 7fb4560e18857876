#pragma once

// The shared state of the cloud connection that modules below the sync engine
// read or signal: who is signed in, the one-at-a-time sync exclusion, the
// sync loop's wake-up and the slot through which a finished processing run
// hands its operation to the upload phase. No network work happens here.

#include "core/async.hpp"
#include "core/operations.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace zv::core {

// The backend environment every account of this build belongs to.
inline constexpr std::string_view production_environment = "production";

// The signed-in account: the backend user id and its environment.
struct AccountKey {
    std::string owner_user_id;
    std::string environment;

    friend bool operator==(const AccountKey&, const AccountKey&) = default;
};

// Proof of holding the sync exclusion. Dropping it frees the flag; moving it
// moves the hold. It keeps the flag alive on its own.
class SyncExclusionGuard {
public:
    explicit SyncExclusionGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    SyncExclusionGuard(SyncExclusionGuard&& other) noexcept = default;
    SyncExclusionGuard& operator=(SyncExclusionGuard&& other) noexcept;
    SyncExclusionGuard(const SyncExclusionGuard&) = delete;
    SyncExclusionGuard& operator=(const SyncExclusionGuard&) = delete;
    ~SyncExclusionGuard() { release(); }

private:
    void release() noexcept;
    std::shared_ptr<std::atomic<bool>> flag_;
};

// At most one operation waiting for the upload phase. A newer hand-over
// completes the older operation, which then leaves the slot.
class UploadOperationSlot {
public:
    // Puts `op` in the slot; an operation held before is set to complete and
    // dropped. Gives back the one it displaced (null when the slot was empty).
    OperationHandle hand_over(OperationHandle op);
    // The held operation, which stays in the slot.
    OperationHandle current() const;
    // Takes the held operation out of the slot.
    OperationHandle take();

private:
    mutable std::mutex mutex_;
    OperationHandle held_;
};

class SyncState {
public:
    // `executor` delivers the wake-ups of the sync loop and of a running cycle.
    explicit SyncState(async::Executor executor);

    SyncState(const SyncState&) = delete;
    SyncState& operator=(const SyncState&) = delete;

    // Signed in means a user id is held; the account's environment is always
    // the production one.
    bool signed_in() const;
    std::optional<std::string> user_id() const;
    // Written only by sign-in (a user id) and sign-out (none).
    void set_user_id(std::optional<std::string> user_id);

    // True while a sync cycle or an exclusion guard holds the exclusion.
    bool sync_in_progress() const { return sync_in_progress_->load(); }
    // The flag itself, for the sync loop, which takes it by compare-and-swap.
    const std::shared_ptr<std::atomic<bool>>& sync_in_progress_flag() const { return sync_in_progress_; }

    // The request to a running cycle to stop at its next check; the sync loop
    // clears it before every cycle.
    bool stop_requested() const { return stop_requested_.load(); }
    void request_cycle_stop();
    void clear_stop_request() { stop_requested_.store(false); }
    async::Notify& control_wake() { return control_wake_; }

    // Wakes the sync loop before its next tick; remembered once when it is not waiting.
    async::Notify& sync_wake() { return sync_wake_; }
    void wake_sync_loop() { sync_wake_.notify_one(); }

    UploadOperationSlot& upload_slot() { return upload_slot_; }

private:
    mutable std::shared_mutex account_mutex_;
    std::optional<std::string> user_id_;

    std::shared_ptr<std::atomic<bool>> sync_in_progress_;
    std::atomic<bool> stop_requested_{false};
    async::Notify control_wake_;
    async::Notify sync_wake_;
    UploadOperationSlot upload_slot_;
};

using SharedSyncState = std::shared_ptr<SyncState>;

// The signed-in account, none when nobody is signed in.
std::optional<AccountKey> current_account(const SyncState& state);

// Takes the exclusion by compare-and-swap, retrying every 100 ms until
// `wait` has passed (counted from the call); a free flag is always taken,
// also with a zero wait. A non-zero wait first asks a running cycle to stop.
// None when the flag stayed held.
async::Task<std::optional<SyncExclusionGuard>> acquire_sync_exclusion(std::chrono::nanoseconds wait,
                                                                      SyncState& state);

// "10s", "1.5s", "250ms": a duration as log lines write it.
std::string short_duration_text(std::chrono::nanoseconds duration);

}  // namespace zv::core
