/*
 * Coordinates sync work: a shared or exclusive lock for threads and coroutines, the slot for the
 * current upload operation, the account state, and the flag that admits one sync at a time.
 * Waiters for the lock form one first-come queue; unlock() counts a waiter in as holder before
 * waking it, so a woken waiter need not compete again. The guards give back what they hold when
 * released or assigned over. acquire_sync_exclusion() polls the flag and hands it out as a
 * SyncExclusionGuard.
 */
#include "core/sync_state.hpp"

#include "core/log_fmt.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

namespace zv::core {

SyncExclusionGuard& SyncExclusionGuard::operator=(SyncExclusionGuard&& other) noexcept {
    if (this != &other) {
        // What this guard already holds must be given back first; overwriting flag_ would leave
        // the old flag set for good.
        release();
        flag_ = std::move(other.flag_);
    }
    return *this;
}

void SyncExclusionGuard::release() noexcept {
    if (!flag_) return;
    flag_->store(false);
    // Dropping the pointer makes a second release() do nothing, so it cannot clear a flag that
    // someone else has set since.
    flag_.reset();
}

SharedAsyncMutex::Guard& SharedAsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        mode_ = other.mode_;
    }
    return *this;
}

void SharedAsyncMutex::Guard::release() noexcept {
    // The owner is cleared before unlock(), so each guard unlocks at most once.
    if (SharedAsyncMutex* owner = std::exchange(owner_, nullptr)) owner->unlock(mode_);
}

bool SharedAsyncMutex::free_for(Mode mode) const {
    if (writer_) return false;
    return mode == Mode::shared || readers_ == 0;
}

void SharedAsyncMutex::take(Mode mode) {
    if (mode == Mode::shared) {
        ++readers_;
    } else {
        writer_ = true;
    }
}

SharedAsyncMutex::Guard SharedAsyncMutex::lock(Mode mode) {
    std::unique_lock lock(state_);
    // A free lock is not enough: newcomers also line up behind earlier waiters. With a reader
    // inside and a writer queued, a new reader waits behind the writer, which would otherwise
    // starve.
    if (queue_.empty() && free_for(mode)) {
        take(mode);
        return Guard(*this, mode);
    }
    BlockingWaiter me;
    queue_.push_back(Waiter{mode, &me, {}});
    // The wait gives up state_ while it sleeps, and the predicate guards against spurious wake-ups
    // and against a grant that came first.
    me.ready.wait(lock, [&me] { return me.granted; });
    // unlock() counted this holder in when it granted the turn.
    return Guard(*this, mode);
}

async::Task<SharedAsyncMutex::Guard> SharedAsyncMutex::async_lock(Mode mode) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Guard)>(
        [this, mode](auto handler) {
            // The handler can only be moved, but std::function needs a copyable target, hence the
            // shared pointer.
            auto work = std::make_shared<decltype(handler)>(std::move(handler));
            enqueue_async(mode, [this, mode, work]() {
                auto executor = asio::get_associated_executor(*work, asio::system_executor());
                // The guard rides in the posted job: if the job never runs,
                // dropping it hands the lock on.
                asio::post(executor, [work, guard = std::make_shared<Guard>(Guard(*this, mode))]() mutable {
                    (*work)(std::move(*guard));
                });
            });
        },
        asio::use_awaitable);
}

void SharedAsyncMutex::enqueue_async(Mode mode, std::function<void()> grant) {
    {
        std::lock_guard lock(state_);
        if (!queue_.empty() || !free_for(mode)) {
            queue_.push_back(Waiter{mode, nullptr, std::move(grant)});
            return;
        }
        take(mode);
    }
    // Runs after the scope above has released state_, because a Guard dropped on the way calls
    // unlock(), which locks state_ itself.
    grant();
}

void SharedAsyncMutex::unlock(Mode mode) noexcept {
    std::vector<std::function<void()>> grants;
    {
        std::lock_guard lock(state_);
        if (mode == Mode::shared) {
            --readers_;
        } else {
            writer_ = false;
        }
        // Grants the head of the queue, and with a reader at the head every
        // reader up to the next writer.
        while (!queue_.empty() && free_for(queue_.front().mode)) {
            // With shared, shared, exclusive, shared queued as a writer leaves, the first two are
            // granted; the loop then stops at the exclusive one because readers_ is 2.
            Waiter next = std::move(queue_.front());
            queue_.pop_front();
            // Taken while state_ is still held, so no newcomer can find the lock free before the
            // waiter wakes.
            take(next.mode);
            if (next.blocking != nullptr) {
                next.blocking->granted = true;
                // Under the lock: the waiter's condition variable lives on its stack.
                next.blocking->ready.notify_one();
            } else {
                grants.push_back(std::move(next.grant_async));
            }
        }
    }
    // Outside the lock: a grant posts to an executor and must not re-enter us.
    for (auto& grant : grants) grant();
}

OperationHandle UploadOperationSlot::hand_over(OperationHandle op) {
    std::lock_guard lock(mutex_);
    OperationHandle previous = std::exchange(held_, std::move(op));
    // Both steps share one lock, so current() cannot return the replaced operation afterwards. An
    // empty op completes the held one and leaves the slot empty.
    if (previous) previous->set_phase(OperationPhase::complete);
    return previous;
}

OperationHandle UploadOperationSlot::current() const {
    std::lock_guard lock(mutex_);
    return held_;
}

// Unlike hand_over(), this leaves the phase of the operation as it is.
OperationHandle UploadOperationSlot::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_, nullptr);
}

// The flag is shared so that a SyncExclusionGuard can still clear it after this state is gone.
SyncState::SyncState(async::Executor executor)
    : sync_in_progress_(std::make_shared<std::atomic<bool>>(false)),
      control_(executor),
      sync_wake_(std::move(executor)) {}

bool SyncState::signed_in() const {
    // One lock at a time: the flag's writers take it before the account's locks.
    if (!*signed_in_flag_.read()) return false;
    return user_id_.read()->has_value();
}

std::optional<std::string> SyncState::user_id() const { return *user_id_.read(); }

void SyncState::set_user_id(std::optional<std::string> user_id) {
    // The flag's lock first, the order of every writer of both.
    auto flag = signed_in_flag_.write();
    // Without a user the flag keeps its value; signed_in() still answers false then, as it needs
    // both.
    if (user_id) *flag = true;
    *user_id_.write() = std::move(user_id);
}

// Lifts only the pause; a cancellation stays set until reset().
void SyncControl::resume() {
    paused_.store(false);
    wake_.notify_one();
}

void SyncControl::cancel() {
    cancelled_.store(true);
    wake_.notify_one();
}

void SyncControl::reset() {
    paused_.store(false);
    cancelled_.store(false);
}

std::optional<AccountKey> current_account(const SyncState& state) {
    auto user = state.user_id();
    if (!user) return std::nullopt;
    return AccountKey{std::move(*user), std::string(production_environment)};
}

std::string short_duration_text(std::chrono::nanoseconds duration) {
    using namespace std::chrono;
    const auto ns = duration.count();
    const auto with_unit = [](std::int64_t value, std::int64_t per_unit, const char* unit) {
        std::string text = std::to_string(value / per_unit);
        std::int64_t rest = value % per_unit;
        if (rest != 0) {
            std::string digits = std::to_string(rest);
            // Restores the leading zeros lost in the remainder: 1,050,000,000 ns leaves 50000000,
            // eight digits of nine, so one zero goes in front and the text becomes "1.05s".
            std::string fraction(std::to_string(per_unit).size() - 1 - digits.size(), '0');
            fraction += digits;
            while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
            text += "." + fraction;
        }
        return text + unit;
    };
    if (ns < 0) {
        // Appended rather than prefixed: g++ 12 at -O3 reports a false overlap in
        // the prefixing string concatenation.
        std::string text(1, '-');
        text += short_duration_text(-duration);
        return text;
    }
    if (ns >= 1'000'000'000) return with_unit(ns, 1'000'000'000, "s");
    if (ns >= 1'000'000) return with_unit(ns, 1'000'000, "ms");
    if (ns >= 1'000) return with_unit(ns, 1'000, "µs");
    return std::to_string(ns) + "ns";
}

async::Task<std::optional<SyncExclusionGuard>> acquire_sync_exclusion(std::chrono::nanoseconds wait,
                                                                      SyncState& state) {
    using clock = std::chrono::steady_clock;
    constexpr auto poll = std::chrono::milliseconds(100);
    // A zero wait is a single try that leaves a running sync alone; any other wait first asks it
    // to cancel.
    if (wait != std::chrono::nanoseconds::zero() && state.sync_in_progress()) state.control().cancel();
    const auto started = clock::now();
    const auto& flag = state.sync_in_progress_flag();
    while (true) {
        bool expected = false;
        // Test and set are one atomic step, so of two callers that see the flag clear just one
        // gets the guard.
        if (flag->compare_exchange_strong(expected, true)) co_return SyncExclusionGuard(flag);
        // Checked after the attempt, so even a zero wait tries once. With 250 ms the tries fall at
        // about 0, 100, 200 and 300 ms, and the last one gives up.
        if (clock::now() - started >= wait) {
            log::target("sync")->warn("[sync] Timed out acquiring sync exclusion after {}",
                                      short_duration_text(wait));
            co_return std::nullopt;
        }
        co_await async::sleep_for(poll);
    }
}

}  // namespace zv::core
