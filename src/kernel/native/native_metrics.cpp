/*
 * Times laps from consecutive frames and ties each finished timing record to the retained window
 * of the same lap. For each input the tracker compares the frame with the previous one; a crossing
 * queues the lap that ended and opens the next, and a break in source, order or clock clears the
 * queue as well. Records start without a window and gain one when the official lap number changes.
 * Lookups then use attached records only and derive the observed time, its bounds and a proof
 * digest from the four clock readings around the two crossings.
 */
#include "kernel/native/native_metrics.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "kernel/scoring/window_checks.hpp"
#include "core/hash.hpp"

namespace zv::kernel {

namespace {

// Stays at the largest value instead of wrapping to 0. lap_step_of reports no crossing from that
// value, so such a start is not matched later.
std::uint32_t next_lap_number(std::uint32_t completed) {
    return completed == std::numeric_limits<std::uint32_t>::max() ? completed : completed + 1;
}

std::optional<std::int32_t> frame_lap_sequence(const live::LiveFrame& frame) {
    if (!frame.lap_number.is_usable()) return std::nullopt;
    return frame.lap_number.i32();
}

FrameTimingRecord timing_record_of(const live::LiveFrame& frame, const ObservationEpoch& epoch, std::uint64_t scope,
                                   double session_time) {
    return FrameTimingRecord{
        .stamp = live::step_key_of(frame),
        .identity = frame.identity,
        .texts = session_texts_of(frame),
        .lap_sequence = frame_lap_sequence(frame),
        .epoch = epoch,
        .scope = scope,
        .acquisition_us = frame.published_stamp_us,
        .session_time = session_time,
        .continuity_unknown = frame.continuity_unknown,
        .coherence = static_cast<std::uint8_t>(frame.coherence),
    };
}

// The record's start frame and end frame are those of the window's first and last sample.
bool metrics_record_matches(const NativeMetricsRecord& record, const RetainedWindow& window) {
    const WindowHeader& header = window.header;
    const FrameTimingRecord& start = record.start;
    if (header.epoch != start.epoch || header.observation_scope_epoch != start.scope) return false;
    if (header.lap_counter != start.lap_sequence) return false;
    const live::SessionKey start_key{start.stamp.session_unique_id, start.stamp.session_num};
    if (header.source_instance != start.stamp.context_id || header.session_key != start_key) return false;
    if (header.identity != start.identity) return false;
    // The header stores continuity and coherence as numbers in which 0 is the good case, so they
    // are compared as zero or non-zero, not by value.
    if ((header.native_continuity != 0) != start.continuity_unknown) return false;
    if ((header.coherence != 0) != (start.coherence != 0)) return false;
    // Native ticks go with known continuity: either both ticks are there and match the record's
    // frames, or neither is and the continuity is unknown. In the second case the acquisition
    // times below still tie the window to the two frames.
    if (header.first_native_tick) {
        if (!header.continuity_known() || *header.first_native_tick != start.stamp.tick) return false;
        if (!header.last_native_tick || *header.last_native_tick != record.end.stamp.tick) return false;
    } else if (header.continuity_known() || header.last_native_tick) {
        return false;
    }
    if (header.first_acquisition_us != start.acquisition_us || header.last_acquisition_us != record.end.acquisition_us) {
        return false;
    }
    return core::is_lower_hex_sha256(window.provenance_digest) && window.metrics_contract == kNativeMetricsContract &&
           window.spatial_contract == kSpatialObservationContract;
}

std::optional<std::uint32_t> official_lap_number_of(const RetainedWindow& window) {
    if (!window.official) return std::nullopt;
    return window.official->record.lap_number;
}

// Hashes the exact bit pattern, so two values that differ in the last bit give different digests.
void digest_f64(core::Sha256& digest, double value) { digest_u64(digest, std::bit_cast<std::uint64_t>(value)); }

}  // namespace

SessionTexts session_texts_of(const live::LiveFrame& frame) {
    return SessionTexts{frame.track_name, frame.car_name, frame.track_config};
}

// The returned pointer is borrowed from the frame held by `input` and must not outlive it.
const live::LiveFrame* observed_frame_of(const live::SinkMessage& input) {
    const auto* observation = std::get_if<live::LiveObservation>(&input);
    if (observation == nullptr || !observation->frame || !observation->frame->step_observable) return nullptr;
    return observation->frame.get();
}

std::optional<double> native_session_time(const live::LiveFrame& frame) {
    if (!frame.session_time_check.is_valid()) return std::nullopt;
    const double seconds = frame.frame_clock;
    if (!std::isfinite(seconds) || seconds < 0.0) return std::nullopt;
    // Adding 0.0 turns a negative zero, which passes the test above, into a positive one, so equal
    // times also have equal bits when hashed.
    return seconds + 0.0;
}

// A change of the second counter breaks the sequence even if the lap count is unchanged. Going
// from 4 to 5 is a crossing only when the delivery is vouched for; 4 to 6, 5 to 4 and an unvouched
// 4 to 5 are breaks.
LapStep lap_step_of(const LapCounters& before, const TimingView& now) {
    if (now.second_counter != before.second_counter) return LapStep::broken;
    if (now.completed_laps == before.completed_laps) return LapStep::same_lap;
    // The timing view's delivery bit stays set for the whole lap after a
    // vouched line, so the crossing is the frame whose counter grew by one.
    if (before.completed_laps != std::numeric_limits<std::uint32_t>::max() &&
        now.completed_laps == before.completed_laps + 1 && now.vouches_delivery()) {
        return LapStep::crossing;
    }
    return LapStep::broken;
}

// Ticks, times and the lap sequence are left out because they change from frame to frame. A change
// in continuity or coherence counts as a new source.
bool same_timing_source(const FrameTimingRecord& a, const FrameTimingRecord& b) {
    return a.epoch == b.epoch && a.scope == b.scope && a.stamp.context_id == b.stamp.context_id &&
           a.stamp.session_unique_id == b.stamp.session_unique_id && a.stamp.session_num == b.stamp.session_num &&
           a.texts == b.texts && a.identity == b.identity && a.continuity_unknown == b.continuity_unknown &&
           a.coherence == b.coherence;
}

// Clearing official_key makes the next attach_lap_records call run its search, even if the
// official lap is the same as before.
void reset_native_metrics(NativeMetricsTracker& tracker) {
    tracker.previous.reset();
    tracker.readings.reset();
    tracker.pending.reset();
    tracker.queue.clear();
    tracker.official_key.reset();
}

// official_key is an optional within an optional: the outer one is empty after a reset, the inner
// one when there is no official lap. The queue is searched only when that key changes, which
// spares the scan on most inputs.
void attach_lap_records(NativeMetricsTracker& tracker, const OfficialLapRecord* official, const ObservationCore& core) {
    const std::optional<std::uint32_t> key =
        official != nullptr ? std::optional<std::uint32_t>(official->lap_number) : std::nullopt;
    if (tracker.official_key && *tracker.official_key == key) return;
    tracker.official_key = key;
    // The size is taken beforehand because each record is popped and pushed back; one full turn
    // keeps the order.
    const std::size_t queued = tracker.queue.size();
    for (std::size_t i = 0; i < queued; ++i) {
        std::optional<NativeMetricsRecord> record = tracker.queue.pop();
        if (!record) continue;
        if (!record->window) {
            for (std::size_t w = 0; w < core.retained.size(); ++w) {
                const SharedRetainedWindow* handle = core.retained.at(w);
                if (handle == nullptr || !*handle) continue;
                const RetainedWindow& window = **handle;
                if (official_lap_number_of(window) != record->lap_number || !metrics_record_matches(*record, window)) {
                    continue;
                }
                // Copies what later lookups compare, so the record does not depend on the window
                // staying retained.
                record->window = AttachedWindow{window.header, window.provenance_digest,
                                                std::string(window.metrics_contract),
                                                std::string(window.spatial_contract)};
                break;
            }
        }
        tracker.queue.push(std::move(*record));
    }
}

// `core` must already be on this input's epoch when this is called, or the tracker is cleared. An
// observation without a usable frame or timing view can still attach windows to queued laps, but
// moves no clock.
void track_native_metrics(NativeMetricsTracker& tracker, const live::SinkMessage& input, const TimingView* timing,
                          const ObservationCore& core, std::uint64_t scope) {
    const auto* observation = std::get_if<live::LiveObservation>(&input);
    if (observation == nullptr) {
        reset_native_metrics(tracker);
        return;
    }
    if (observation->starts_run || observation->dropped != 0) reset_native_metrics(tracker);
    const ObservationEpoch epoch{observation->context.generation, observation->context.context_revision,
                                 simulator_byte(observation->context.selected_source)};
    const bool same_simulator =
        !observation->frame || simulator_byte(observation->frame->simulator()) == epoch.simulator;
    if (!core.epoch || *core.epoch != epoch || !same_simulator) {
        reset_native_metrics(tracker);
        return;
    }
    const OfficialLapRecord* official = nullptr;
    if (timing != nullptr && timing->publication_serial != 0 && timing->official) official = &*timing->official;
    const live::LiveFrame* frame = observed_frame_of(input);
    if (frame == nullptr || timing == nullptr) {
        attach_lap_records(tracker, official, core);
        return;
    }

    // Kept aside because the stored readings are overwritten next, while the step test needs the
    // old ones and a repeated frame puts them back.
    const std::optional<LapCounters> earlier_readings = tracker.readings;
    const LapCounters current_readings{timing->completed_laps, timing->second_counter, timing->delivery_flags};
    tracker.readings = current_readings;
    const std::optional<double> session_time = native_session_time(*frame);
    if (!session_time || scope == 0 || frame->coherence == live::GuardState::unknown) {
        reset_native_metrics(tracker);
        return;
    }
    FrameTimingRecord current = timing_record_of(*frame, epoch, scope, *session_time);
    // The reset also clears the readings, so they are restored for the next frame to compare
    // against.
    const auto start_over = [&] {
        reset_native_metrics(tracker);
        tracker.readings = current_readings;
    };

    if (tracker.previous && !same_timing_source(*tracker.previous, current)) {
        reset_native_metrics(tracker);
    } else if (tracker.previous) {
        // Refers into the tracker, so the uses below must come before tracker.previous is replaced
        // at the end.
        const FrameTimingRecord& previous = *tracker.previous;
        if (current.acquisition_us == previous.acquisition_us) {
            tracker.readings = earlier_readings;
            return;
        }
        LapStep step = LapStep::broken;
        // With unknown continuity the step classification is not consulted, and the order rests on
        // rising acquisition and session times alone.
        const bool consecutive =
            current.continuity_unknown ||
            live::classify_observation_step(&previous.stamp, current.stamp).kind == live::StepKind::next;
        if (consecutive && current.acquisition_us > previous.acquisition_us && earlier_readings) {
            step = lap_step_of(*earlier_readings, *timing);
        }
        if (step != LapStep::broken && !(current.session_time > previous.session_time)) step = LapStep::broken;
        if (step == LapStep::broken) {
            start_over();
        } else if (step == LapStep::crossing) {
            // The lap that ends here runs from the pending start frame to `previous`, the last
            // frame before the line; the current clock is its upper end. A pending start for
            // another lap number is dropped.
            std::optional<MetricsPendingStart> start = std::move(tracker.pending);
            tracker.pending.reset();
            if (start && start->lap_number == timing->completed_laps) {
                tracker.queue.push(NativeMetricsRecord{std::move(start->start), start->lower, start->lap_number,
                                                       previous, std::nullopt, current.session_time});
            }
            tracker.pending =
                MetricsPendingStart{current, previous.session_time, next_lap_number(timing->completed_laps)};
        }
    }
    // Runs after start_over too, so the frame that broke the sequence becomes the new baseline.
    tracker.previous = std::move(current);
    attach_lap_records(tracker, official, core);
}

// The order of the updates is part of the digest: swapping two fields or bounds would change the
// proof for the same lap.
std::string clock_bracket_proof_digest(std::string_view metrics_contract, std::string_view spatial_contract,
                                       std::string_view window_digest, double start_lower, double start_upper,
                                       double end_lower, double end_upper) {
    core::Sha256 digest;
    digest.update(kPartialClockBracketsContract);
    digest.update(metrics_contract);
    digest.update(spatial_contract);
    digest.update(window_digest);
    for (const double bound : {start_lower, start_upper, end_lower, end_upper}) digest_f64(digest, bound);
    return core::to_hex(digest.finish());
}

std::optional<LapMetrics> find_lap_metrics(const CircularBuffer<NativeMetricsRecord>& queue,
                                           const RetainedWindow& window) {
    const std::optional<std::uint32_t> lap = official_lap_number_of(window);
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const NativeMetricsRecord* record = queue.at(i);
        if (record == nullptr || !record->window || !lap || *lap != record->lap_number) continue;
        const AttachedWindow& held = *record->window;
        if (!same_window_header(held.header, window.header) || held.digest != window.provenance_digest ||
            held.metrics_contract != window.metrics_contract || held.spatial_contract != window.spatial_contract ||
            !metrics_record_matches(*record, window)) {
            continue;
        }
        // Take a start crossing between 200.00 s and 200.02 s and an end crossing between 290.00 s
        // and 290.02 s. Observed is 290.02 - 200.02 = 90.00 s, from first frame after to first
        // frame after; lower is 290.00 - 200.02 = 89.98 s and upper 290.02 - 200.00 = 90.02 s.
        const double start_upper = record->start.session_time;
        const double end_lower = record->end.session_time;
        const double observed = record->end_upper - start_upper;
        const double lower = end_lower - start_upper;
        const double upper = record->end_upper - record->start_lower;
        // An inconsistent record is passed over, not treated as final, so a later one for the same
        // window can still match.
        if (!std::isfinite(observed) || !std::isfinite(lower) || !std::isfinite(upper) || !(lower > 0.0) ||
            !(lower <= observed) || !(observed <= upper)) {
            continue;
        }
        return LapMetrics{*record,
                          clock_bracket_proof_digest(held.metrics_contract, held.spatial_contract, held.digest,
                                                     record->start_lower, start_upper, end_lower, record->end_upper),
                          observed, lower, upper};
    }
    return std::nullopt;
}

// Checks the window again, so that metrics found for one window cannot be applied to another.
std::optional<SpatialObservation> spatial_observation_of(const LapMetrics& metrics, const RetainedWindow& window) {
    if (!metrics.record.window) return std::nullopt;
    const AttachedWindow& held = *metrics.record.window;
    if (!same_window_header(held.header, window.header) || held.digest != window.provenance_digest ||
        held.metrics_contract != window.metrics_contract || held.spatial_contract != window.spatial_contract) {
        return std::nullopt;
    }
    return SpatialObservation{metrics.observed, metrics.lower, metrics.upper, metrics.proof_digest};
}

}  // namespace zv::kernel
