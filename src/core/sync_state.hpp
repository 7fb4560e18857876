#pragma once

// The shared state of the cloud connection that modules below the sync engine
// read or signal: who is signed in, the one-at-a-time sync exclusion, the
// sync loop's wake-up and the slot through which a finished processing run
// hands its operation to the upload phase. No network work happens here.

#include "core/async.hpp"
#include "core/operations.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zv::core {

// The backend environment every account of this build belongs to.
inline constexpr std::string_view production_environment = "production";

// The signed-in account: the backend user id and its environment.
struct AccountKey {
    std::string owner_user_id;
    std::string environment;

    friend bool operator==(const AccountKey&, const AccountKey&) = default;
};

// A read-write lock for the account's texts (user id, access token) that
// serves threads and coroutines alike, strictly in arrival order: a waiting
// writer is never overtaken by later readers. A coroutine waits without
// blocking its thread, so a holder may keep it across a suspension (sign-in
// and sign-out hold the write side through their database work).
class SharedAsyncMutex {
public:
    enum class Mode : unsigned char { shared, exclusive };

    class Guard {
    public:
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), mode_(other.mode_) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        void unlock() { release(); }
        bool owns_lock() const { return owner_ != nullptr; }

    private:
        friend class SharedAsyncMutex;
        Guard(SharedAsyncMutex& owner, Mode mode) : owner_(&owner), mode_(mode) {}
        void release() noexcept;

        SharedAsyncMutex* owner_;
        Mode mode_;
    };

    SharedAsyncMutex() = default;
    SharedAsyncMutex(const SharedAsyncMutex&) = delete;
    SharedAsyncMutex& operator=(const SharedAsyncMutex&) = delete;

    // Blocks the calling thread until granted.
    Guard lock(Mode mode);
    // Queues without blocking; the caller resumes on its own executor once granted.
    async::Task<Guard> async_lock(Mode mode);

private:
    struct BlockingWaiter {
        bool granted = false;
        std::condition_variable ready;
    };
    struct Waiter {
        Mode mode;
        BlockingWaiter* blocking = nullptr;
        std::function<void()> grant_async;
    };

    // With state_ held: whether `mode` may be granted while nobody waits ahead.
    bool free_for(Mode mode) const;
    void take(Mode mode);
    void enqueue_async(Mode mode, std::function<void()> grant);
    void unlock(Mode mode) noexcept;

    std::mutex state_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> queue_;
};

// A value behind a SharedAsyncMutex.
template <class T>
class RwLocked {
public:
    template <class V>
    class Access {
    public:
        V& operator*() const { return *value_; }
        V* operator->() const { return value_; }

    private:
        friend class RwLocked;
        Access(SharedAsyncMutex::Guard guard, V& value) : guard_(std::move(guard)), value_(&value) {}
        SharedAsyncMutex::Guard guard_;
        V* value_;
    };
    using ReadGuard = Access<const T>;
    using WriteGuard = Access<T>;

    RwLocked() = default;
    explicit RwLocked(T value) : value_(std::move(value)) {}

    ReadGuard read() const { return {mutex_.lock(SharedAsyncMutex::Mode::shared), value_}; }
    WriteGuard write() { return {mutex_.lock(SharedAsyncMutex::Mode::exclusive), value_}; }
    async::Task<ReadGuard> read_async() const {
        auto guard = co_await mutex_.async_lock(SharedAsyncMutex::Mode::shared);
        co_return ReadGuard(std::move(guard), value_);
    }
    async::Task<WriteGuard> write_async() {
        auto guard = co_await mutex_.async_lock(SharedAsyncMutex::Mode::exclusive);
        co_return WriteGuard(std::move(guard), value_);
    }

private:
    mutable SharedAsyncMutex mutex_;
    T value_{};
};

// An optional text behind its own read-write lock.
using LockedText = RwLocked<std::optional<std::string>>;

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

// The user's hold on a running sync cycle: pause and cancel, which the
// upload phases check between items, and the wake-up that ends their wait at
// a checkpoint. The wake-up keeps one permit, so a resume signalled just
// before a checkpoint arms its wait is not lost.
class SyncControl {
public:
    explicit SyncControl(async::Executor executor) : wake_(std::move(executor)) {}
    SyncControl(const SyncControl&) = delete;
    SyncControl& operator=(const SyncControl&) = delete;

    bool paused() const { return paused_.load(); }
    bool cancelled() const { return cancelled_.load(); }
    void pause() { paused_.store(true); }
    // Clears the pause and wakes a cycle waiting at its checkpoint.
    void resume();
    // Asks the running cycle to stop at its next checkpoint (the user, a
    // sign-in or sign-out, or a destructive operation taking the exclusion).
    void cancel();
    // The sync loop's clean slate before every cycle; wakes nobody.
    void reset();
    async::Notify& wake() { return wake_; }

private:
    std::atomic<bool> paused_{false};
    std::atomic<bool> cancelled_{false};
    async::Notify wake_;
};

class SyncState {
public:
    // `executor` delivers the wake-ups of the sync loop and of a running cycle.
    explicit SyncState(async::Executor executor);

    SyncState(const SyncState&) = delete;
    SyncState& operator=(const SyncState&) = delete;

    // Signed in means a user id is held and the signed-in flag is up; the
    // account's environment is always the production one. These take the
    // user id lock by blocking the thread for one copy; coroutines that need
    // it with other locks use user_id_lock().
    bool signed_in() const;
    std::optional<std::string> user_id() const;
    // Written only by sign-in (a user id) and sign-out (none); raises the
    // signed-in flag with a user id.
    void set_user_id(std::optional<std::string> user_id);
    // The application's signed-in flag. The drop of a token the backend
    // refused lowers it and keeps the user id: the account is still known,
    // but nobody is signed in until the next sign-in raises it again.
    RwLocked<bool>& signed_in_flag() { return signed_in_flag_; }
    // The one user id of the program, behind its read-write lock; the sync
    // service reads and writes it here.
    LockedText& user_id_lock() { return user_id_; }
    const LockedText& user_id_lock() const { return user_id_; }

    // True while a sync cycle or an exclusion guard holds the exclusion.
    bool sync_in_progress() const { return sync_in_progress_->load(); }
    // The flag itself, for the sync loop, which takes it by compare-and-swap.
    const std::shared_ptr<std::atomic<bool>>& sync_in_progress_flag() const { return sync_in_progress_; }

    // Pause and cancel of the running cycle.
    SyncControl& control() { return control_; }
    const SyncControl& control() const { return control_; }

    // Wakes the sync loop before its next tick; remembered once when it is not waiting.
    async::Notify& sync_wake() { return sync_wake_; }
    void wake_sync_loop() { sync_wake_.notify_one(); }

    UploadOperationSlot& upload_slot() { return upload_slot_; }

private:
    LockedText user_id_;
    RwLocked<bool> signed_in_flag_{true};

    std::shared_ptr<std::atomic<bool>> sync_in_progress_;
    SyncControl control_;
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
