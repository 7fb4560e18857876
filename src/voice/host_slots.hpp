#pragma once

// The small blocks the voice host shares with the threads around it. Each is
// one mutex around one record. A holder that fails while it updates a block
// leaves the block broken: every later operation on it does nothing, so a
// half-written record is never read. Leases carry a revoked flag so that a
// holder can learn without the block's lock that what it holds is stale.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/clock.hpp"
#include "voice/voice_message.hpp"
#include "voice/voice_records.hpp"

namespace zv::voice {

inline constexpr std::uint64_t kSaturated = UINT64_MAX;

constexpr std::uint8_t byte_of(NativeVoiceError error) { return static_cast<std::uint8_t>(error); }
constexpr std::uint8_t byte_of(VoiceSkipReason reason) { return static_cast<std::uint8_t>(reason); }

// Adds one unless the counter already stands at its largest value; answers
// the value after the attempt.
std::uint64_t saturating_increment(std::atomic<std::uint64_t>& counter);
inline std::uint64_t saturating_add(std::uint64_t value) { return value == kSaturated ? value : value + 1; }

template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    // Runs `change` on the record under the lock; false (and nothing run)
    // when the block is broken. A `change` that throws breaks the block.
    template <typename F>
    bool update(F&& change) {
        const std::scoped_lock guard(mutex_);
        return run(guard, std::forward<F>(change));
    }
    // As update, but gives up at once when another thread holds the lock.
    template <typename F>
    bool try_update(F&& change) {
        const std::unique_lock guard(mutex_, std::try_to_lock);
        if (!guard.owns_lock()) return false;
        return run(guard, std::forward<F>(change));
    }
    std::optional<T> copy() const {
        const std::scoped_lock guard(mutex_);
        if (broken_) return std::nullopt;
        return value_;
    }
    bool broken() const {
        const std::scoped_lock guard(mutex_);
        return broken_;
    }

private:
    template <typename Lock, typename F>
    bool run(const Lock&, F&& change) {
        if (broken_) return false;
        try {
            std::forward<F>(change)(value_);
        } catch (...) {
            broken_ = true;
            throw;
        }
        return true;
    }

    mutable std::mutex mutex_;
    bool broken_ = false;
    T value_{};
};

// A published record's lease: a holder checks `revoked` before using it.
struct ContextLease {
    VoiceContext context;
    std::uint64_t generation = 0;
    std::atomic<bool> revoked{false};
};

struct ContextSlotState {
    std::shared_ptr<ContextLease> lease;
    bool closed = false;
    bool dead = false;
};

// The current voice context lease. Its counter is shared with the reply board.
class ContextSlot {
public:
    explicit ContextSlot(std::shared_ptr<std::atomic<std::uint64_t>> count) : count_(std::move(count)) {}

    // A valid context differing from the held one replaces it as a new
    // lease; an invalid one or none only revokes what is held.
    void publish(const std::optional<VoiceContext>& context);
    void open();
    void close();

    // The lease in force, none when revoked, absent or the block is broken.
    std::shared_ptr<ContextLease> current() const;
    std::optional<ContextSlotState> state() const { return state_.copy(); }
    std::uint64_t count() const { return count_->load(); }
    const std::shared_ptr<std::atomic<std::uint64_t>>& shared_count() const { return count_; }
    Guarded<ContextSlotState>& block() { return state_; }

private:
    Guarded<ContextSlotState> state_;
    std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

bool is_voice_language(std::string_view language);

// One record of a lease block, checked by its holders with its own instants.
struct LeasedRecord {
    std::atomic<bool> revoked{false};
};

struct LeaseBlockState {
    std::shared_ptr<LeasedRecord> record;
    bool revoked = false;  // block-level, kept by the output block only
};

class LeaseBlock {
public:
    void publish(std::shared_ptr<LeasedRecord> record);
    // Revokes the held record; with `whole_block` the block itself too.
    void revoke(bool whole_block);
    std::optional<LeaseBlockState> state() const { return state_.copy(); }
    Guarded<LeaseBlockState>& block() { return state_; }

private:
    Guarded<LeaseBlockState> state_;
};

void revoke_output_lease(LeaseBlock& block);
void revoke_divuved_lease(LeaseBlock& block);
void revoke_radar_lease(LeaseBlock& block);

// Milliseconds since the host was built at the last mark; never marked is
// the largest value.
class PollClock {
public:
    explicit PollClock(core::MonotonicTime origin) : origin_(origin) {}
    void mark(core::MonotonicTime now);
    // How long ago the last mark was; none when never marked.
    std::optional<std::chrono::milliseconds> since_mark(core::MonotonicTime now) const;

private:
    core::MonotonicTime origin_;
    std::atomic<std::uint64_t> millis_{kSaturated};
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag fresh_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The stop flag of the capture in progress.
class CaptureStop {
public:
    CaptureStop() : flag_(fresh_stop_flag()) {}
    void raise();
    void replace(StopFlag fresh);
    std::optional<StopFlag> current() const { return flag_.copy(); }
    Guarded<StopFlag>& block() { return flag_; }

private:
    Guarded<StopFlag> flag_;
};

// The combined voice settings the runtime announces.
struct CombinedVoiceSettings {
    std::string voice_id;
    std::string language;
    std::int32_t rate = 0;
    std::uint32_t volume = 0;
    bool auto_read = false;
    bool silence_on_braking = false;
    std::uint8_t source = 0;

    bool operator==(const CombinedVoiceSettings&) const = default;
};

// Leave to announce voice settings: good while `live` is set and, when
// present, `active` too.
struct HostPermit {
    CombinedVoiceSettings settings;
    std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> active;
};

struct VoiceSettingsState {
    std::optional<CombinedVoiceSettings> combined;
    std::shared_ptr<HostPermit> permit;
};

// The shared voice settings block: the announced settings with their permit,
// and the registration of the link that grants permits.
template <typename Link>
struct HostLinkBlock {
    Guarded<VoiceSettingsState> settings;
    Guarded<std::weak_ptr<Link>> registration;
};

template <typename Link>
void revoke_host_permit(HostLinkBlock<Link>& link) {
    (void)link.settings.update([](VoiceSettingsState& state) {
        if (!state.permit) return;
        state.permit->live->store(false);
        state.permit.reset();
    });
}

// A copy of the permit when it is still good; none when the lock is held
// elsewhere, the block broken, or no good permit is granted.
template <typename Link>
std::shared_ptr<HostPermit> read_host_permit(HostLinkBlock<Link>& link) {
    std::shared_ptr<HostPermit> permit;
    (void)link.settings.try_update([&](VoiceSettingsState& state) { permit = state.permit; });
    if (!permit || !permit->live->load()) return nullptr;
    if (permit->active && !permit->active->load()) return nullptr;
    return permit;
}

}  // namespace zv::voice
