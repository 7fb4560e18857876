#include "live/lmu/lock.hpp"

namespace zv::live::lmu {

namespace {

void spin_hint() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

}  // namespace

std::optional<LmuLockWord> LmuLockWord::over(std::span<std::byte> word) {
    constexpr std::size_t alignment = std::atomic_ref<std::int32_t>::required_alignment;
    if (word.size() < kLockWordSize || reinterpret_cast<std::uintptr_t>(word.data()) % alignment != 0) {
        return std::nullopt;
    }
    // The mapping holds no C++ objects; the two words are reached through
    // atomic_ref alone.
    auto* words = reinterpret_cast<std::int32_t*>(word.data());
    return LmuLockWord(words, words + 1);
}

bool LmuLockWord::try_take() const {
    std::int32_t expected = 0;
    return busy().compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

bool LmuLockWord::free() const {
    busy().exchange(0, std::memory_order_seq_cst);
    // Read after the exchange: a game that registered before the flag was
    // freed is seen here, one that registers later finds the flag free.
    return waiters().load(std::memory_order_seq_cst) > 0;
}

void LmuLockGuard::release() {
    if (!std::exchange(held_, false)) return;
    if (word_.free() && *wake_) (*wake_)();
}

std::optional<LmuLockGuard> acquire_lmu_lock(LmuLockWord word, core::MonotonicTime deadline,
                                             const core::Clock& clock, const std::function<void()>& wake) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (clock.monotonic_now() >= deadline) break;
        if (word.try_take()) return std::optional<LmuLockGuard>(std::in_place, word, wake);
        spin_hint();
    }
    return std::nullopt;
}

}  // namespace zv::live::lmu
