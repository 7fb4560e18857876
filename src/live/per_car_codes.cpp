/*
 * Reduces a frame's per-car block to small status codes, after checking that the block's adapter
 * copy belongs to that frame. Both code functions go through the same check and fall back to a
 * fixed code when it fails.
 */
#include "live/per_car_codes.hpp"

#include "live/adapters.hpp"

namespace zv::live {

const PerCarAdapterCopy* frame_reviewed_adapter(const LiveFrame& frame) {
    const PerCarBlock* block = frame.per_car.get();
    if (block == nullptr || !block->adapter_copy) return nullptr;
    const PerCarAdapterCopy& copy = *block->adapter_copy;
    const bool vouches = is_reviewed_adapter(frame.adapter, frame.simulator()) &&
                         copy.simulator == frame.simulator() && copy.adapter == frame.adapter && !copy.stale &&
                         !block->stale && copy.stamp_us == frame.published_stamp_us &&
                         block->stamp_us == frame.published_stamp_us;
    return vouches ? &copy : nullptr;
}

std::uint8_t evaluate_competition_gate(const LiveFrame& frame) {
    if (!is_reviewed_adapter(frame.adapter, frame.simulator())) return 3;
    // Decided before the block is looked at, so this simulator gets 4 with or without one.
    if (frame.simulator() == SimulatorKind::lmu) return 4;
    if (!frame.per_car) return 0;
    if (frame_reviewed_adapter(frame) == nullptr) return 1;
    return frame.per_car->status_code;
}

std::uint8_t reviewed_frame_status_byte(const LiveFrame& frame) {
    const PerCarAdapterCopy* copy = frame_reviewed_adapter(frame);
    // The null test comes first: a non-null copy also proves that frame.per_car is set, which the
    // key comparison dereferences.
    if (copy == nullptr || copy->key_bytes != frame.per_car->key_bytes) return kTimingCodeUnknown;
    return copy->timing_code;
}

}  // namespace zv::live
