/*
 * Builds the trigger context for one tick from a committed frame and the memory kept between
 * ticks. The session identity is filled first, because follow_session compares it with the
 * remembered one and starts the lap memory afresh when it differs. Its answer tells
 * follow_last_lap whether a reported lap is news or was already closed when the session came into
 * view. The lap list, the marker and the lap record are handed out as shared pointers, so holders
 * of an earlier context keep theirs after the memory moves on.
 */
#include "callouts/frame_observation.hpp"

#include <cmath>

#include "callouts/calm.hpp"
#include "live/publisher.hpp"
#include "readout/frame/frame_result.hpp"

namespace zv::callouts {

namespace {

// A usable tag says nothing about the number, so a NaN or infinite value is also turned into no
// reading.
std::optional<double> channel_value(const live::LiveChannelValue& channel) {
    if (!readout::channel_usable(channel) || !std::isfinite(channel.value)) return std::nullopt;
    return channel.value;
}

std::optional<double> measured(const readout::MeasuredNumber& n) {
    if (!n.present() || !std::isfinite(n.value)) return std::nullopt;
    return n.value;
}

// Pit road is tested first, so a frame that reports both pit road and on track gives 1. A flag
// whose tag is unknown is ignored, and 2 is left when neither flag can be believed.
std::uint8_t track_location(const live::LiveFrame& frame) {
    if (frame.pit_road_tag != live::SignalTag::unknown && frame.on_pit_road) return 1;
    if (frame.on_track_tag != live::SignalTag::unknown && frame.on_track) return 0;
    return 2;
}

// The reference lap and the pace figures, for the calm test and the lap time
// every lap-based rule uses.
std::optional<CoachingFigures> coaching_figures(const readout::CommittedFrame& committed, const live::LiveFrame& frame) {
    if (!committed.context) return std::nullopt;
    const readout::KernelReadout& readout = committed.context->readout;
    CoachingFigures figures;
    figures.track_length_m = frame.track_length_m;
    if (const auto& reference = readout.reference.reference) {
        if (reference->lap_time_ms > 0) figures.reference_lap_ms = reference->lap_time_ms;
        // The reference lap's own track length replaces the frame's, so that its lap time and
        // length belong together.
        if (reference->track_length_m) figures.track_length_m = reference->track_length_m;
    }
    figures.pace_estimate_s = measured(readout.pace.ema_s);
    figures.second_lap_time_s = measured(readout.pace.last_s);
    return figures;
}

// A new session: the lap list and marker of the old one end with it.
bool follow_session(FrameObservationMemory& memory, const CalloutSessionIdentity& identity) {
    if (memory.session == identity) return false;
    // The old marker is set before the pointer is replaced: contexts handed out earlier share it
    // and learn through it that their session has ended.
    if (memory.session_marker) memory.session_marker->set.store(true);
    memory.session = identity;
    memory.lap_list = std::make_shared<const LapListRecord>(LapListRecord{identity.generation, identity.counter});
    memory.session_marker = std::make_shared<SessionMarker>();
    memory.best_lap_ms.reset();
    memory.lap.reset();
    return true;
}

std::optional<std::uint32_t> lap_time_of(const live::LastLapStatus& lap) {
    if (lap.duration.origin == live::ClockOrigin::unavailable) return std::nullopt;
    const double ms = std::round(lap.duration.seconds * 1'000.0);
    // The negated test also rejects NaN, and the upper bound is the largest 32-bit value, which
    // keeps the cast below defined. A lap of 83.4567 s becomes 83457 ms.
    if (!(ms > 0.0) || ms > 4'294'967'295.0) return std::nullopt;
    return static_cast<std::uint32_t>(ms);
}

// The completed lap the status reports: a lap closed while the session is
// watched becomes a record of its own, once; the one already closed when the
// session was first seen is only remembered.
void follow_last_lap(FrameObservationMemory& memory, const live::LastLapStatus& last, const TriggerContext& context,
                     std::uint64_t now_ms, bool first_sight) {
    // The same ordinal leaves the memory alone, so first_seen_ms stays at the first sighting and
    // the lap's age grows from there.
    if (memory.lap && memory.lap->ordinal == last.ordinal) return;
    FrameObservationMemory::SeenLap seen{last.ordinal, now_ms, nullptr, nullptr};
    const std::optional<std::uint32_t> time_ms = lap_time_of(last);
    const bool valid = time_ms && last.sim_validity != live::Validity::invalid &&
                       last.coverage != live::LapCoverageKind::partial;
    if (!first_sight) {
        auto record = std::make_shared<CompletedLapRecord>();
        record->session_generation = context.identity.generation;
        record->session_counter = context.identity.counter;
        record->lap_number = last.lap_number.value_or(last.ordinal);
        record->lap_time_ms = time_ms.value_or(0);
        // Compared before the best is updated below, and strictly. With a best of 90000 ms, a
        // valid 89500 is a personal best and a second 89500 is not; the first valid lap has
        // nothing to beat.
        record->personal_best = valid && memory.best_lap_ms && *time_ms < *memory.best_lap_ms;
        record->session_type = context.session_type;
        record->valid = valid;
        seen.record = std::move(record);
        seen.permit = std::make_shared<LapSpeakingPermit>();
    }
    // This runs for the lap seen first as well: it gets no record, yet later laps must beat its
    // time.
    if (valid && (!memory.best_lap_ms || *time_ms < *memory.best_lap_ms)) memory.best_lap_ms = time_ms;
    memory.lap = std::move(seen);
}

}  // namespace

std::uint8_t callout_session_type(const readout::CommittedFrame& frame) {
    if (frame.result.scene) return static_cast<std::uint8_t>(frame.result.scene->session_kind);
    switch (frame.result.session_type) {
        case live::SessionKindTag::qualifying: return 1;
        case live::SessionKindTag::race: return 2;
        default: return 0;
    }
}

TriggerContext observe_callout_frame(const readout::CommittedFrame& committed, std::uint64_t now_ms,
                                     FrameObservationMemory& memory) {
    TriggerContext context;
    const live::LiveFrame* frame = committed.frame.get();
    // Without a live frame the memory is not touched, so a dropout does not end the session.
    if (!frame) return context;
    if (committed.status) {
        context.identity.generation = committed.status->generation;
        context.identity.counter = committed.status->context_revision;
    }
    context.identity.sim = frame->simulator() == live::SimulatorKind::iracing ? 0 : 1;
    context.session_type = callout_session_type(committed);
    context.track_location = track_location(*frame);

    // The channels as the status showed them: a stale one is no reading.
    if (const auto& channels = committed.result.channels) {
        context.brake = channel_value(channels->brake_ratio);
        context.throttle = channel_value(channels->throttle_ratio);
        context.lap_fraction = channel_value(channels->lap_dist_fraction);
    }
    if (frame->lap_number.is_usable() && frame->lap_number.i32() >= 0) {
        context.lap_timing_valid = true;
        context.current_lap = static_cast<std::uint32_t>(frame->lap_number.i32());
    }
    if (frame->laps_completed.is_usable()) context.completed_laps = frame->laps_completed.u32();

    context.calm.coaching = coaching_figures(committed, *frame);
    context.lap_time_estimate_s = lap_time_estimate(context.calm.coaching);

    // Needs the complete identity from above. If no last lap is reported on the tick a session is
    // first seen, the first one to appear later counts as news and gets a record.
    const bool first_sight = follow_session(memory, context.identity);
    if (committed.status && committed.status->last_lap) {
        follow_last_lap(memory, *committed.status->last_lap, context, now_ms, first_sight);
    }
    context.laps.lap_list = memory.lap_list;
    context.laps.session_marker = memory.session_marker;
    // The record is offered again on each tick until another lap replaces it; the ages below tell
    // the reader how fresh it is.
    if (memory.lap && memory.lap->record) {
        context.laps.lap_number = memory.lap->record->lap_number;
        context.laps.completed_lap = CompletedLapReading{memory.lap->record, memory.lap->permit,
                                                         committed.result.freshness.age_ms,
                                                         elapsed_ms(now_ms, memory.lap->first_seen_ms)};
    }
    return context;
}

}  // namespace zv::callouts
