/*
 * Implements the shared blocks through which the host tells other threads what is current. Each
 * change runs inside one guarded update, so a replaced lease is marked revoked before its
 * successor can be read from the block. A thread that already holds a lease learns of the end
 * through that flag, without taking the lock.
 */
#include "voice/host_slots.hpp"

namespace zv::voice {

std::uint64_t saturating_increment(std::atomic<std::uint64_t>& counter) {
    std::uint64_t value = counter.load();
    // A failed exchange reloads value, so saturation is tested again on the fresh number; a
    // counter at its maximum stays there instead of wrapping to 0.
    while (value != kSaturated && !counter.compare_exchange_weak(value, value + 1)) {
    }
    return value == kSaturated ? value : value + 1;
}

bool is_voice_language(std::string_view language) { return language == "en" || language == "es"; }

namespace {

void drop_lease(ContextSlotState& state) {
    if (!state.lease) return;
    state.lease->revoked.store(true);
    state.lease.reset();
}

}  // namespace

void ContextSlot::publish(const std::optional<VoiceContext>& context) {
    (void)state_.update([&](ContextSlotState& state) {
        const bool valid = context && context->live_handle && context->engineer_handle &&
                           is_voice_language(context->language) && !state.closed && !state.dead;
        // Publishing an equal context again keeps the lease and its generation, so holders are not
        // disturbed by every step's publish.
        if (valid && state.lease && !state.lease->revoked.load() && state.lease->context == *context) return;
        drop_lease(state);
        if (!valid) return;
        const std::uint64_t count = count_->load();
        // With no number left the slot goes dead rather than reuse a generation; open() clears
        // closed but not dead.
        if (count == kSaturated) {
            state.dead = true;
            return;
        }
        count_->store(count + 1);
        auto lease = std::make_shared<ContextLease>();
        lease->context = *context;
        lease->generation = count + 1;
        state.lease = std::move(lease);
    });
}

void ContextSlot::open() {
    (void)state_.update([](ContextSlotState& state) {
        drop_lease(state);
        state.closed = false;
    });
}

void ContextSlot::close() {
    (void)state_.update([](ContextSlotState& state) {
        // Closed is set under the same lock as the drop, so a later publish is refused until
        // open().
        state.closed = true;
        drop_lease(state);
    });
}

std::shared_ptr<ContextLease> ContextSlot::current() const {
    const auto state = state_.copy();
    if (!state || !state->lease || state->lease->revoked.load()) return nullptr;
    return state->lease;
}

void LeaseBlock::publish(std::shared_ptr<LeasedRecord> record) {
    (void)state_.update([&](LeaseBlockState& state) { state.record = std::move(record); });
}

void LeaseBlock::revoke(bool whole_block) {
    (void)state_.update([&](LeaseBlockState& state) {
        // The block-level flag outlives the record: a later publish stores a new record but does
        // not clear it.
        if (whole_block) state.revoked = true;
        if (state.record) {
            state.record->revoked.store(true);
            state.record.reset();
        }
    });
}

void revoke_output_lease(LeaseBlock& block) { block.revoke(true); }
void revoke_divuved_lease(LeaseBlock& block) { block.revoke(false); }
void revoke_radar_lease(LeaseBlock& block) { block.revoke(false); }

void PollClock::mark(core::MonotonicTime now) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - origin_).count();
    // The largest value means never; a mark just below it still counts.
    millis_.store(elapsed < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(elapsed), kSaturated - 1));
}

std::optional<std::chrono::milliseconds> PollClock::since_mark(core::MonotonicTime now) const {
    const std::uint64_t marked = millis_.load();
    if (marked == kSaturated) return std::nullopt;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - origin_).count();
    const auto at = static_cast<std::int64_t>(marked);
    // A now earlier than the mark counts as no time passed: marked 500, asked at 480, gives 0.
    return std::chrono::milliseconds(elapsed > at ? elapsed - at : 0);
}

void CaptureStop::raise() {
    (void)flag_.update([](StopFlag& flag) { flag->store(true); });
}

void CaptureStop::replace(StopFlag fresh) {
    (void)flag_.update([&](StopFlag& flag) { flag = std::move(fresh); });
}

}  // namespace zv::voice
