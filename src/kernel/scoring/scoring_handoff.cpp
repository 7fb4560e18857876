#include "kernel/scoring/scoring_handoff.hpp"

#include <atomic>
#include <variant>

#include "live/observation.hpp"
#include "live/per_car_codes.hpp"

namespace zv::kernel {

namespace {

// Present, stamped and not marked as broken by its source.
bool scoring_block_fresh(const live::LiveFrame& frame) {
    return frame.scoring_block && frame.scoring_stamp_us && frame.scoring_continuity == 0;
}

void fill_handoff(ScoringHandoff& handoff, const live::LiveFrame& frame, const live::LiveObservation& observation,
                  const ObservationEpoch& epoch) {
    handoff.session_key = live::SessionKey{frame.session_unique_id, frame.session_num};
    handoff.session_word = frame.scoring_block->session_key.session_num;
    handoff.player_car_index = frame.scoring_slot.primary;
    handoff.epoch = epoch;
    handoff.rows = frame.scoring_block;
    if (const live::PerCarAdapterCopy* reviewed = live::frame_reviewed_adapter(frame)) {
        handoff.reviewed_adapter = *reviewed;
    } else {
        handoff.reviewed_adapter.reset();
    }
    handoff.publication_serial = observation.serial;
    handoff.scoring_stamp_us = *frame.scoring_stamp_us;
    handoff.per_car = frame.per_car;
    handoff.roster = frame.roster;
    handoff.scoring_continuity = frame.scoring_continuity;
}

// The record the slot holds, rewritten in its place when nobody else holds
// it: readers copy it only under the slot's mutex, which the caller holds,
// so a sole owner seen here stays the sole owner. Otherwise a new record.
void replace_handoff(ScoringHandoffSlot& slot, const live::LiveFrame& frame, const live::LiveObservation& observation,
                     const ObservationEpoch& epoch) {
    if (slot.handoff && slot.handoff.use_count() == 1) {
        // Whoever let go of it last is done reading it before it is written.
        std::atomic_thread_fence(std::memory_order_acquire);
        // Every record is made non-const, so the cast of a sole owner is sound.
        fill_handoff(const_cast<ScoringHandoff&>(*slot.handoff), frame, observation, epoch);
        return;
    }
    auto handoff = std::make_shared<ScoringHandoff>();
    fill_handoff(*handoff, frame, observation, epoch);
    slot.handoff = std::move(handoff);
}

}  // namespace

void refresh_scoring_handoff(ScoringHandoffSlot& slot, const live::SinkMessage& message) {
    const auto* observation = std::get_if<live::LiveObservation>(&message);
    const ObservationEpoch epoch = observation != nullptr ? epoch_of(observation->context)
                                                          : epoch_of(std::get<live::SinkContext>(message));
    const std::scoped_lock lock(slot.mutex);
    const EpochOrder order = slot.epoch ? order_epoch(*slot.epoch, epoch) : EpochOrder::newer;
    if (order == EpochOrder::stale) return;
    if (order == EpochOrder::newer || observation == nullptr) {
        slot.epoch = epoch;
        slot.handoff.reset();
        if (observation == nullptr) return;
    }
    const live::LiveFrame* frame = observation->frame.get();
    if (frame == nullptr || !frame->scoring_block) return;
    const std::size_t rows = frame->scoring_block->cars.size();
    if (!scoring_block_fresh(*frame) || rows == 0 || rows > kScoringHandoffRowLimit ||
        (slot.handoff && *frame->scoring_stamp_us < slot.handoff->scoring_stamp_us)) {
        slot.handoff.reset();
        return;
    }
    replace_handoff(slot, *frame, *observation, epoch);
}

ScoringHandoffCopy copy_scoring_handoff(ScoringHandoffSlot& slot) {
    const std::scoped_lock lock(slot.mutex);
    return ScoringHandoffCopy{slot.epoch, slot.handoff};
}

}  // namespace zv::kernel
