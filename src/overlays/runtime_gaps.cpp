#include "overlays/runtime_gaps.hpp"

#include <algorithm>
#include <cmath>

namespace zv::overlays {

namespace {

constexpr double kGapConsistency = 0.0011;
constexpr std::uint32_t kLastBin = 399;
constexpr double kMinimumSpan = 0.249999999;
constexpr double kFreshStepMs = 200.0;

// The gap agrees with the crossings it was measured from, and was observed
// after it was taken, at a point of this run.
bool consistent(const ClassGapSample& s, double start_time) {
    return std::abs(s.gap - (s.chasing_time - s.leading_time)) <= kGapConsistency &&
           std::isfinite(s.observation_time) && s.sample_time <= s.observation_time &&
           s.chasing_time <= s.observation_time && s.bin <= kLastBin && std::isfinite(s.leading_time) &&
           std::isfinite(s.chasing_time) && s.leading_time <= s.chasing_time && s.leading_time >= start_time &&
           s.chasing_time >= start_time;
}

}  // namespace

void publish_class_neighbour_view(ClassNeighbourSlot& slot, std::optional<ClassNeighbourView> view,
                                  core::MonotonicTime now_instant) {
    const std::scoped_lock guard(slot.lock);
    if (!view) {
        slot.published = false;
        return;
    }
    if (slot.view && view->stamps < slot.view->stamps) return;
    for (std::optional<ClassNeighbourReading>& reading : view->readings) {
        // A side without a reading has no sample to hold.
        if (!reading || reading->kind == ClassReadingKind::none) continue;
        if (reading->neighbour_car >= slot.holds.size()) {
            *reading = ClassNeighbourReading{.reason = kClassReadingOutOfRange};
            continue;
        }
        std::uint64_t hold =
            std::max(reading->offset_ms,
                     saturating_add(view->offset_ms, sample_age_ms(view->session_time - reading->sample_time)));
        std::optional<ClassReadingHold>& held = slot.holds[reading->neighbour_car];
        if (held && held->stamps == view->stamps && held->player_car == view->player_car &&
            held->player_key == view->player_key && held->neighbour_key == reading->neighbour_key &&
            held->direction == reading->direction) {
            if (reading->sample_time < held->sample_time) {
                *reading = ClassNeighbourReading{.reason = kClassReadingStale};
                continue;
            }
            if (reading->sample_time == held->sample_time) {
                hold = std::max(hold, saturating_add(held->hold_ms, elapsed_ms(held->written, now_instant)));
            }
        }
        reading->offset_ms = hold;
        held = ClassReadingHold{view->stamps,         view->player_car, view->player_key, reading->neighbour_key,
                                reading->direction,   now_instant,      reading->sample_time, hold};
    }
    slot.view = std::move(view);
    slot.instant = now_instant;
    slot.published = true;
}

bool check_class_gap_reading(const ClassGapWindow& window, const ClassGapSample& current, double start_time,
                             double threshold) {
    if (window.key != current.key || window.start_time != start_time || window.threshold != threshold) return false;
    if (!std::isfinite(threshold) || threshold <= 0.0) return false;
    if (window.count < 3 || window.count > kClassGapWindowSamples) return false;

    const ClassGapSample& anchor = window.anchor;
    if (!std::isfinite(anchor.gap) || anchor.gap < threshold || !consistent(anchor, start_time)) return false;

    const ClassGapSample* previous = &anchor;
    for (std::size_t i = 0; i < window.count; ++i) {
        const std::optional<ClassGapSample>& s = window.samples[i];
        if (!s || s->key != window.key) return false;
        if (!std::isfinite(s->gap) || s->gap < 0.0 || s->gap >= threshold || !consistent(*s, start_time)) return false;
        if (!(s->sample_time > previous->sample_time) ||
            std::ceil((s->sample_time - previous->sample_time) * 1000.0) >= kFreshStepMs) {
            return false;
        }
        if (s->player_identity != current.player_identity || s->neighbour_identity != current.neighbour_identity ||
            s->direction != current.direction) {
            return false;
        }
        previous = &*s;
    }
    const ClassGapSample& first = *window.samples[0];
    const ClassGapSample& last = *window.samples[window.count - 1];
    return last.sample_time - first.sample_time >= kMinimumSpan && last.sample_time <= current.sample_time &&
           current.gap < threshold;
}

}  // namespace zv::overlays
