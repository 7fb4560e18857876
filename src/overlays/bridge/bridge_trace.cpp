/*
 * Moves new trailing samples out of the kernel's trace cell and turns them into column-wise
 * batches for the overlay page. Draining copies the samples under the cell's lock; cutting then
 * works on that copy, so building batches never holds up the kernel. The same TraceTake has to be
 * passed to both steps from pass to pass, since it carries the epoch and newest time that stop
 * repeats as well as the running batch number.
 */
#include "overlays/bridge/bridge_trace.hpp"

#include <cmath>
#include <limits>
#include <mutex>

namespace zv::overlays {

namespace {

using kernel::ReadingStatus;
using kernel::TrailingChannel;
using kernel::TrailingSample;

// A reading with any status but valid becomes an empty entry instead of a number, so a stale or
// missing value can't be drawn as if measured.
std::optional<float> bridge_trace_value(const TrailingSample& sample, TrailingChannel channel) {
    const auto& reading = sample[channel];
    if (reading.status != ReadingStatus::valid) return std::nullopt;
    return reading.value;
}

// A column of a run: always for the first four channels, else only when
// some sample of the run carries the channel at all.
bool bridge_trace_column_carried(std::span<const TrailingSample> run, TrailingChannel channel) {
    // One sample with any other status is enough to keep the column, even if that reading isn't
    // valid; its entries are then empty.
    for (const auto& sample : run) {
        if (sample[channel].status != ReadingStatus::not_provided) return true;
    }
    return false;
}

// Pushes one entry for each sample, empty or not, so that entry i of every lane belongs to entry i
// of the batch's times.
FloatLane bridge_trace_float_lane(std::span<const TrailingSample> run, TrailingChannel channel) {
    FloatLane lane;
    lane.reserve(run.size());
    for (const auto& sample : run) lane.push_back(bridge_trace_value(sample, channel));
    return lane;
}

// An empty result means the channel is absent from the whole run, which differs from a lane that
// is present but has empty entries.
std::optional<FloatLane> bridge_trace_optional_lane(std::span<const TrailingSample> run, TrailingChannel channel) {
    if (!bridge_trace_column_carried(run, channel)) return std::nullopt;
    return bridge_trace_float_lane(run, channel);
}

// A flag column: 1 when the value is at least 0.5, 0 when it is below or not a number.
std::optional<ByteLane> bridge_trace_flag_lane(std::span<const TrailingSample> run, TrailingChannel channel) {
    if (!bridge_trace_column_carried(run, channel)) return std::nullopt;
    ByteLane lane;
    lane.reserve(run.size());
    for (const auto& sample : run) {
        const auto value = bridge_trace_value(sample, channel);
        if (!value) {
            lane.push_back(std::nullopt);
        } else {
            lane.push_back(static_cast<std::uint8_t>(*value >= 0.5F ? 1 : 0));
        }
    }
    return lane;
}

// The run must not be empty, because its first sample supplies the gap mark. Session identity
// comes from the drain and is the same for all batches cut from it.
OverlayTraceFrame bridge_trace_batch_of(const TraceDrain& drain, std::span<const TrailingSample> run, std::uint64_t sequence) {
    OverlayTraceFrame batch;
    batch.delivery_revision = sequence;
    batch.sim = drain.sim;
    batch.generation = drain.generation;
    batch.context_revision = drain.context_revision;
    batch.gap_before = run.front().gap_before;
    for (const auto& sample : run) batch.t.push_back(sample.session_time);
    batch.dist = bridge_trace_float_lane(run, TrailingChannel::lap_fraction);
    batch.thr = bridge_trace_float_lane(run, TrailingChannel::throttle);
    batch.brk = bridge_trace_float_lane(run, TrailingChannel::brake);
    batch.speed = bridge_trace_float_lane(run, TrailingChannel::speed);
    batch.clu = bridge_trace_optional_lane(run, TrailingChannel::clutch);
    batch.steer = bridge_trace_optional_lane(run, TrailingChannel::steering);
    batch.abs = bridge_trace_flag_lane(run, TrailingChannel::abs_active);
    batch.delta = bridge_trace_optional_lane(run, TrailingChannel::delta);
    batch.thr_raw = bridge_trace_optional_lane(run, TrailingChannel::throttle_raw);
    batch.thr_flt = bridge_trace_optional_lane(run, TrailingChannel::throttle_filtered);
    batch.brk_raw = bridge_trace_optional_lane(run, TrailingChannel::brake_raw);
    batch.brk_flt = bridge_trace_optional_lane(run, TrailingChannel::brake_filtered);
    batch.clu_raw = bridge_trace_optional_lane(run, TrailingChannel::clutch_raw);
    batch.clu_flt = bridge_trace_optional_lane(run, TrailingChannel::clutch_filtered);
    batch.bpres = bridge_trace_optional_lane(run, TrailingChannel::brake_pressure);
    batch.ffb = bridge_trace_optional_lane(run, TrailingChannel::force_feedback);
    batch.steer_ratio = bridge_trace_optional_lane(run, TrailingChannel::steering_ratio);
    batch.tc = bridge_trace_flag_lane(run, TrailingChannel::traction_control_active);
    batch.lock = bridge_trace_optional_lane(run, TrailingChannel::wheel_lock);
    batch.slip = bridge_trace_optional_lane(run, TrailingChannel::wheel_spin);
    batch.sad = bridge_trace_optional_lane(run, TrailingChannel::slip_angle_difference);
    return batch;
}

}  // namespace

std::optional<TraceDrain> drain_trace_cell(const kernel::OverlayTraceCell& cell, TraceTake& take) {
    const std::scoped_lock lock(cell.mutex);
    const kernel::OverlayTraceState& state = cell.state;
    // Leaves the take untouched, so if the same epoch is seen again later, draining goes on from
    // where it stopped.
    if (!state.epoch || state.epoch->simulator > 1) return std::nullopt;
    // Session time can start lower in a new epoch. With a last time of 1800.0 kept, samples from
    // 2.0 onwards would all be dropped as old, so it is cleared.
    if (take.epoch != state.epoch) {
        take.epoch = state.epoch;
        take.last_time.reset();
    }
    TraceDrain drain;
    drain.sim = state.epoch->simulator == 0 ? core::SimulatorKind::iracing : core::SimulatorKind::lmu;
    drain.generation = state.epoch->generation;
    drain.context_revision = state.epoch->context_revision;
    const kernel::TrailingBuffer& buffer = state.trailing;
    drain.samples.reserve(buffer.count);
    for (std::size_t i = 0; i < buffer.count; ++i) {
        const TrailingSample& sample = buffer.at(i);
        // Strictly newer than the last pass: after 12.50, a buffer holding 12.48, 12.50 and 12.52
        // yields only 12.52. The bound stays fixed during the loop, so samples sharing a time
        // within one pass are all kept.
        if (!take.last_time || sample.session_time > *take.last_time) drain.samples.push_back(sample);
    }
    // The buffer runs oldest first, so the last sample copied has the newest time. A pass that
    // finds nothing new keeps the earlier bound.
    if (!drain.samples.empty()) take.last_time = drain.samples.back().session_time;
    return drain;
}

void for_each_trace_batch(const TraceDrain& drain, TraceTake& take, const std::function<bool()>& wanted,
                          const std::function<void(OverlayTraceFrame)>& take_batch) {
    const std::span<const TrailingSample> samples(drain.samples);
    std::size_t start = 0;
    // The index goes one past the last sample so that the end closes the final run. With five
    // samples and a gap before index 3, the runs are 0 to 2 and 3 to 4. Index 0 is never tested,
    // as it opens a run anyway; an empty drain skips the loop.
    for (std::size_t i = 1; i <= samples.size(); ++i) {
        if (i < samples.size() && !samples[i].gap_before) continue;
        if (i > start) {
            // The number advances even for a run nobody wants, so an undelivered run leaves a hole
            // in the numbering. At the largest value it stays put instead of wrapping to 0.
            if (take.sequence < std::numeric_limits<std::uint64_t>::max()) ++take.sequence;
            // Asked anew for each run, so interest that ends halfway through a drain spares the
            // remaining batches from being built.
            if (wanted()) take_batch(bridge_trace_batch_of(drain, samples.subspan(start, i - start), take.sequence));
        }
        start = i;
    }
}

std::vector<OverlayTraceFrame> cut_trace_batches(const TraceDrain& drain, TraceTake& take) {
    std::vector<OverlayTraceFrame> batches;
    for_each_trace_batch(drain, take, [] { return true; },
                         [&batches](OverlayTraceFrame batch) { batches.push_back(std::move(batch)); });
    return batches;
}

}  // namespace zv::overlays
