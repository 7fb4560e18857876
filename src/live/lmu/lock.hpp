#pragma once

// The lock word that the game and every reader of its shared memory share: two
// 32-bit words, the number of waiters at 0 and a busy flag at 4 (0 free, 1
// taken). The game parks itself on the lock release event when it finds the
// lock taken, so a releasing reader wakes it only when it has registered as a
// waiter. The words live in memory another process writes: they are only ever
// touched through std::atomic_ref, never with plain loads or stores.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "core/clock.hpp"

namespace zv::live::lmu {

inline constexpr std::size_t kLockWordSize = 8;
inline constexpr int kLockAttempts = 1000;

class LmuLockWord {
public:
    // `word` is the 8-byte view of the lock section; both halves must be
    // aligned for atomic access (a mapping's start always is).
    static std::optional<LmuLockWord> over(std::span<std::byte> word);

    std::atomic_ref<std::int32_t> waiters() const { return std::atomic_ref<std::int32_t>(*waiters_); }
    std::atomic_ref<std::int32_t> busy() const { return std::atomic_ref<std::int32_t>(*busy_); }

    // One attempt: the busy flag from 0 to 1, by compare-and-swap only.
    bool try_take() const;
    // Frees the flag by an atomic exchange; true when a waiter is registered
    // and must be woken through the lock release event.
    [[nodiscard]] bool free() const;

private:
    LmuLockWord(std::int32_t* waiters, std::int32_t* busy) : waiters_(waiters), busy_(busy) {}
    std::int32_t* waiters_;
    std::int32_t* busy_;
};

// A reader's hold on the game's lock; released when destroyed, on every path.
class LmuLockGuard {
public:
    LmuLockGuard(LmuLockWord word, const std::function<void()>& wake) : word_(word), wake_(&wake) {}
    LmuLockGuard(LmuLockGuard&& other) noexcept
        : word_(other.word_), wake_(other.wake_), held_(std::exchange(other.held_, false)) {}
    LmuLockGuard& operator=(LmuLockGuard&&) = delete;
    LmuLockGuard(const LmuLockGuard&) = delete;
    LmuLockGuard& operator=(const LmuLockGuard&) = delete;
    ~LmuLockGuard() { release(); }

    // Frees the lock now (once), waking the game when it waits for it.
    void release();

private:
    LmuLockWord word_;
    const std::function<void()>* wake_;
    bool held_ = true;
};

// Tries the lock up to 1,000 times, spinning between attempts and giving up
// once the monotonic clock reaches `deadline`; no event is waited on. None when
// the lock stayed busy: the caller skips the update, which is no error.
// `wake` signals the lock release event; it must outlive the guard.
std::optional<LmuLockGuard> acquire_lmu_lock(LmuLockWord word, core::MonotonicTime deadline,
                                             const core::Clock& clock, const std::function<void()>& wake);

}  // namespace zv::live::lmu
