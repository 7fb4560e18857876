/*
 * Advances the live analysis by one sink message: it records the lap trace, closes laps at the
 * line, holds a closed lap as pending until it may go out, and feeds the lap machine, a running
 * programme and the overlay trace. advance_frame_analysis is the entry. The recorder runs before
 * the lap machine, because the machine's input is built from the recorder's state. The steps share
 * FrameAnalysis: its published laps, closed_at_line and requests are cleared at the start of each
 * call, while the recorder carries over from frame to frame.
 */
#include "kernel/frame_step.hpp"
#include "kernel/programme/program_engine_step.hpp"
#include "kernel/programme/program_run.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "live/counters.hpp"
#include "live/frame_readings.hpp"

namespace zv::kernel {

namespace {

// More session time than this between two frames breaks the trace; exactly 0.5 s is still
// accepted.
constexpr double kTraceGapSeconds = 0.5;
constexpr double kDebounceSeconds = 0.2;
// While a programme judges laps an episode must outlast the debounce outright,
// so that a lap is not lost to an off-track blip of exactly 0.2 s.
constexpr double kJudgedDebounceSeconds = 0.2000000001;
// A backward step of the lap fraction up to this size counts as jitter. From 0.500 to 0.485 the
// point is merely skipped; from 0.500 to 0.470 the trace is broken.
constexpr float kFractionJitter = 0.02f;

// What one frame offers the lap recorder; present means finite (and in 0..1 for the fraction).
struct FrameChannels {
    std::optional<double> session_time;
    std::optional<float> lap_fraction;
    std::optional<float> speed;
    std::optional<float> brake;
    std::optional<float> throttle;
    std::optional<std::uint32_t> lap_sequence;
    std::optional<std::uint32_t> incidents;
    std::optional<std::uint32_t> impacts;
    // Set when the observation's dropped count is not zero or the native timing shows a gap. A lap
    // that starts or continues on such a frame is marked broken.
    bool stale = false;
    Tristate pit_lane = Tristate::unknown;
    Tristate off_track = Tristate::unknown;

    // The recorder dereferences speed, brake and throttle without a further check once this is
    // true. The lap fraction is not part of it, because advance_lap_recorder returns early without
    // one.
    bool point_possible() const { return session_time && speed && brake && throttle; }
};

std::optional<float> finite_channel(const live::ChannelCheck& check) {
    if (!check.is_usable() || !std::isfinite(check.f32())) return std::nullopt;
    return check.f32();
}

FrameChannels frame_channels(const live::LiveFrame& frame, std::uint64_t dropped) {
    FrameChannels channels;
    if (frame.session_time && std::isfinite(*frame.session_time)) channels.session_time = frame.session_time;
    if (const auto fraction = finite_channel(frame.lap_fraction); fraction && *fraction >= 0.0f && *fraction <= 1.0f) {
        channels.lap_fraction = fraction;
    }
    channels.speed = finite_channel(frame.speed);
    channels.brake = finite_channel(frame.brake_ratio);
    channels.throttle = finite_channel(frame.throttle_ratio);
    // A negative lap number stays absent; the cast would turn -1 into 4294967295.
    if (frame.lap_number.is_usable() && frame.lap_number.i32() >= 0) {
        channels.lap_sequence = static_cast<std::uint32_t>(frame.lap_number.i32());
    }
    channels.incidents = frame.incident_count;
    channels.impacts = frame.impact_count;
    channels.stale = dropped != 0 || (frame.native_timing && live::native_interval_gap(*frame.native_timing));
    // An unknown tag must not read as a plain no: after a yes, that would count as leaving the pit
    // lane and raise the stint number.
    if (frame.pit_road_tag != live::SignalTag::unknown) channels.pit_lane = frame.on_pit_road ? Tristate::yes : Tristate::no;
    // The surface code is the simulator's surface + 1: 1 is off track.
    if (!frame.track_surface_missing) channels.off_track = frame.track_surface == 1 ? Tristate::yes : Tristate::no;
    return channels;
}

// A named adapter and a frame without one share class 2; a kind not listed here gives 0.
std::uint8_t adapter_class_of(const live::LiveFrame& frame) {
    switch (frame.adapter_kind()) {
        case live::AdapterKind::iracing_reviewed: return 1;
        case live::AdapterKind::named:
        case live::AdapterKind::no_adapter: return 2;
        default: return 0;
    }
}

// Factor 0 gives the earlier reading and 1 the present one: from 40 to 50 at 0.25 the result is
// 42.5. Without an earlier reading the present one is used as it is.
float interpolate(std::optional<float> before, float now, double factor) {
    if (!before) return now;
    return static_cast<float>(*before + (now - *before) * factor);
}

// The rise of a count since `start`; none when either reading is missing
// or the count fell.
std::optional<std::uint32_t> incidents_since(std::optional<std::uint32_t> start, std::optional<std::uint32_t> now) {
    if (!start || !now || *now < *start) return std::nullopt;
    return *now - *start;
}

// The incident and impact readings of one frame. An incident reported
// shortly after the line belongs to the lap just closed, which then, like
// the lap in progress, no longer vouches for its count.
void take_counters(LapRecorder& recorder, const FrameChannels& channels, double now, bool closed) {
    const std::optional<std::uint32_t> incidents = channels.incidents;
    // Trust is only withdrawn in this function; begin_trace grants it again for the next lap.
    if (!incidents || recorder.flags.trace_broken) recorder.incidents_trustworthy = false;
    if (incidents && recorder.last_incidents) {
        if (*incidents < *recorder.last_incidents) {
            recorder.incidents_trustworthy = false;
        } else if (*incidents > *recorder.last_incidents && recorder.pending && !closed &&
                   now <= recorder.pending->late_window_end) {
            // The late rise is added to the lap already closed: a pending count of 2 and a reading
            // that goes from 5 to 7 give 4. The crossing frame does not come here, since its rise
            // belongs to the lap that is closing now and not to the older pending one.
            ClosedLapRecord& pending = *recorder.pending;
            const std::uint32_t rise = *incidents - *recorder.last_incidents;
            if (pending.incidents) {
                // A sum beyond 32 bits becomes absent instead of wrapping round to a small,
                // believable count.
                pending.incidents = *pending.incidents > std::numeric_limits<std::uint32_t>::max() - rise
                                        ? std::nullopt
                                        : std::optional(*pending.incidents + rise);
            }
            pending.incidents_trustworthy = false;
            recorder.incidents_trustworthy = false;
        }
    }
    // A frame without a reading keeps the last known count, so a rise across the gap is still seen
    // at the next reading.
    if (incidents) recorder.last_incidents = incidents;
    if (channels.impacts) {
        if (recorder.last_impacts && *channels.impacts > *recorder.last_impacts) {
            const std::uint32_t rise = *channels.impacts - *recorder.last_impacts;
            // Unlike the incident count above, an overflowing impact count stays at the maximum.
            recorder.impact_increase = recorder.impact_increase > std::numeric_limits<std::uint32_t>::max() - rise
                                           ? std::numeric_limits<std::uint32_t>::max()
                                           : recorder.impact_increase + rise;
        }
        recorder.last_impacts = channels.impacts;
    }
}

// A fresh lap of the recorder starting at `start`.
void begin_trace(LapRecorder& recorder, double start, const FrameChannels& channels, bool at_line,
                 bool leaving_pit_lane) {
    recorder.trace.clear();
    recorder.has_trace = true;
    recorder.lap_start = start;
    recorder.lap_sequence_at_start = channels.lap_sequence;
    recorder.incidents_at_start = channels.incidents;
    recorder.incidents_trustworthy = channels.incidents.has_value();
    recorder.impact_increase = 0;
    // With the last fraction back at 0, the new lap's first point is accepted wherever the car is
    // on the track.
    recorder.last_fraction = 0.0f;
    // This also clears trace_broken, so a caller that starts a lap on a doubtful frame has to set
    // that flag again afterwards.
    recorder.flags = LapRecorderFlags{};
    recorder.flags.started_at_line = at_line;
    recorder.flags.started_in_pit_lane = recorder.pit_lane == Tristate::yes;
    recorder.flags.began_leaving_pit_lane = leaving_pit_lane;
}

// The lap in progress closes at the line into the pending lap.
void close_at_line(FrameAnalysis& analysis, const FrameChannels& channels, double line_time, double factor,
                   std::uint32_t lap_number, std::uint8_t adapter_class) {
    LapRecorder& recorder = analysis.recorder;
    // There is room for one pending lap. An older one still waiting goes out now, with or without
    // its official time, before the new lap takes its place.
    if (recorder.pending) {
        analysis.published.push_back(std::move(*recorder.pending));
        recorder.pending.reset();
    }
    const bool ended_at_line = recorder.has_trace;
    // The line falls between two frames, so the trace gets a last point interpolated at fraction
    // 1.0. An empty or full trace, or a frame without the needed readings, goes without it.
    if (ended_at_line && !recorder.trace.empty() && channels.point_possible() &&
        recorder.trace.size() < kMaxTracePoints) {
        // The snapshot still describes the previous frame here; advance_lap_recorder replaces it
        // as its last step.
        const LapStartSnapshot* before = recorder.snapshot ? &*recorder.snapshot : nullptr;
        recorder.trace.push_back(LiveTracePoint{
            .lap_time = line_time - recorder.lap_start,
            .lap_fraction = 1.0f,
            .speed = interpolate(before ? before->speed : std::nullopt, *channels.speed, factor),
            .brake = interpolate(before ? before->brake : std::nullopt, *channels.brake, factor),
            .throttle = interpolate(before ? before->throttle : std::nullopt, *channels.throttle, factor),
            .status = channels.pit_lane,
        });
    }
    ClosedLapRecord lap;
    lap.sector_times = sector_times_at_line(recorder.sectors, line_time);
    const double elapsed = line_time - recorder.lap_start;
    // Only a lap recorded from line to line without a break gets a derived time. A start at 100.0
    // s and a line time of 190.5 s give 90.5 s to convert; a lap joined halfway round gets none.
    if (recorder.flags.started_at_line && ended_at_line && !recorder.flags.trace_broken && elapsed > 0.0) {
        lap.derived_lap_time_ms = clamp_milliseconds(elapsed);
    }
    lap.trace = std::move(recorder.trace);
    // A moved-from vector has no promised contents, so it is set to empty, and the capacity that
    // went with the closed lap is reserved anew.
    recorder.trace = {};
    recorder.trace.reserve(kMaxTracePoints);
    lap.lap_sequence_at_start = recorder.lap_sequence_at_start;
    // The crossing frame's count closes the lap: the simulator reports an
    // incident a moment after it happened.
    lap.incidents = incidents_since(recorder.incidents_at_start, channels.incidents);
    lap.incidents_at_line = lap.incidents;
    lap.incidents_trustworthy = recorder.incidents_trustworthy && lap.incidents.has_value();
    lap.impact_count = recorder.impact_increase;
    lap.stint_number = recorder.run_counter;
    lap.flags = recorder.flags;
    lap.adapter_class = adapter_class;
    // publish_when_ready subtracts the same constant to get the line time back, so the two places
    // must change together.
    lap.late_window_end = line_time + kLateWindowSeconds;
    lap.lap_number = lap_number;
    recorder.pending = std::move(lap);
}

// The lap flags accumulate, then the frame's point is appended.
void append_point(LapRecorder& recorder, const FrameChannels& channels, double now, float fraction) {
    LapRecorderFlags& flags = recorder.flags;
    if (recorder.pit_lane == Tristate::yes) flags.pit_lane_seen = true;
    flags.in_pit_lane_last = recorder.pit_lane == Tristate::yes;
    if (channels.off_track == Tristate::unknown) flags.surface_present_throughout = false;
    if (channels.pit_lane == Tristate::unknown) flags.incomplete = true;
    // The episode began before the line and has only now lasted long enough, so the lap just
    // closed was off track too. Off track from 99.90 s, line at 100.00 s, held at 100.15 s: both
    // laps carry the flag.
    if (flags.off_track_held && recorder.off_track_since && *recorder.off_track_since < recorder.lap_start &&
        recorder.pending) {
        recorder.pending->flags.off_track_held = true;
    }
    // A full trace or a missing reading makes the lap incomplete but does not break it, so it can
    // still get a derived time.
    if (!channels.point_possible() || recorder.trace.size() >= kMaxTracePoints) {
        flags.incomplete = true;
        return;
    }
    if (fraction < recorder.last_fraction) {
        if (recorder.last_fraction - fraction > kFractionJitter) flags.trace_broken = true;
        // The point is skipped for jitter and for a real jump alike, which keeps the fractions in
        // the trace from running backwards.
        return;
    }
    recorder.trace.push_back(LiveTracePoint{
        .lap_time = now - recorder.lap_start,
        .lap_fraction = fraction,
        .speed = *channels.speed,
        .brake = *channels.brake,
        .throttle = *channels.throttle,
        .status = channels.pit_lane,
    });
    recorder.last_fraction = fraction;
}

// An attached lap goes out, unless an off-track episode that began
// before the line is still too young to say whether it belongs to that lap.
// A programme that judges laps waits out the late window, so that a late
// incident still reaches the lap it judges; while one runs, a frame that
// cannot vouch for the count takes the pending lap's trust away.
void publish_when_ready(FrameAnalysis& analysis, const FrameChannels& channels, double now,
                        const ProgrammeRunState* programme, bool judges_laps) {
    LapRecorder& recorder = analysis.recorder;
    if (!recorder.pending) return;
    if (programme != nullptr && (channels.stale || !channels.incidents)) recorder.pending->incidents_trustworthy = false;
    // A lap without its official time waits here. It still goes out when the next lap closes,
    // through close_at_line, unless a reset discards it first.
    if (!recorder.pending->official_attached) return;
    const double line_time = recorder.pending->late_window_end - kLateWindowSeconds;
    // With the line at 100.00 s and the car off track since 99.90 s, the episode is 0.15 s old at
    // 100.05 s and the lap is held back. Once the episode is old enough, append_point has had its
    // chance to flag the lap. The end of the late window ends this wait as well.
    const bool young_episode = recorder.off_track_since && *recorder.off_track_since < line_time &&
                               now - *recorder.off_track_since < kDebounceSeconds &&
                               now <= recorder.pending->late_window_end;
    if (young_episode) return;
    if (judges_laps && now <= recorder.pending->late_window_end) return;
    analysis.published.push_back(std::move(*recorder.pending));
    recorder.pending.reset();
}

void advance_lap_recorder(FrameAnalysis& analysis, const live::LiveFrame& frame, const FrameChannels& channels,
                          const TimingView& timing, const ProgrammeRunState* programme, bool judges_laps) {
    LapRecorder& recorder = analysis.recorder;
    bool leaving_pit_lane = false;
    // An unknown reading keeps the last known pit state, so the sequence yes, unknown, no still
    // counts as one exit.
    if (channels.pit_lane != Tristate::unknown) {
        if (recorder.pit_lane == Tristate::yes && channels.pit_lane == Tristate::no) {
            live::bump(recorder.run_counter);
            leaving_pit_lane = true;
            analysis.requests.programme_flush = true;
        }
        recorder.pit_lane = channels.pit_lane;
    }
    // Without a time or a fraction the lap cannot be followed, so its trace is given up. The
    // timing readings and the snapshot keep their old values, so a completed lap counted in the
    // meantime can still show up as closed on the next full frame.
    if (!channels.session_time || !channels.lap_fraction) {
        if (recorder.has_trace) recorder.flags.trace_broken = true;
        recorder.has_trace = false;
        void_sector_timing(recorder.sectors);
        analysis.requests.sector_reset = true;
        return;
    }
    const double now = *channels.session_time;
    const float fraction = *channels.lap_fraction;

    // 10.1 to 10.3.
    const std::optional<TimingReadings> previous = recorder.timing;
    recorder.timing = TimingReadings{timing.completed_laps, timing.second_counter, timing.vouches_delivery()};
    bool closed = false;
    const bool clock_back = recorder.has_trace && recorder.last_session_time && now < *recorder.last_session_time;
    // Either sign throws away the lap in progress and the pending lap without publishing them.
    // closed stays false on this path, so a new trace begins further down as one that did not
    // start at the line. The clock is compared only while a trace is held.
    if ((previous && timing.second_counter > previous->second_counter) || clock_back) {
        recorder.trace.clear();
        recorder.has_trace = false;
        recorder.pending.reset();
        recorder.off_track_since.reset();
        analysis.requests.sector_reset = true;
        analysis.requests.stint_reset = true;
    } else {
        closed = previous && timing.completed_laps > previous->completed_laps;
    }
    // This runs before close_at_line, so the pending lap it can see is the earlier one, not a lap
    // that closes on this very frame.
    if (timing.official) attach_official_time(recorder, *timing.official);

    // Whether a lap may start here, and whether the lap in progress broke.
    const bool start_allowed = !channels.stale && (!closed || timing.vouches_delivery());
    const bool gap = recorder.has_trace && recorder.last_session_time && now - *recorder.last_session_time > kTraceGapSeconds;
    if (recorder.has_trace && (!start_allowed || gap)) {
        recorder.flags.trace_broken = true;
        analysis.requests.sector_reset = true;
    }

    // The counters come before the close, so an impact that shows up on the crossing frame is
    // still added to the lap that is ending. begin_trace then sets the total back to 0.
    take_counters(recorder, channels, now, closed);

    // 10.6 and 10.7.
    if (closed) {
        double factor = 1.0;
        double line_time = now;
        if (recorder.snapshot) {
            // The crossing is placed by its share of the distance between the two frames. From
            // 0.98 to 0.03 the span is 0.05 and the factor 0.02 / 0.05 = 0.4, so frames at 100.0 s
            // and 100.1 s put the line at 100.04 s. A span of zero, from 1.0 to 0.0, takes the
            // present frame's time.
            const double last = recorder.snapshot->lap_fraction;
            const double span = 1.0 - last + fraction;
            factor = span > 0.0 ? std::clamp((1.0 - last) / span, 0.0, 1.0) : 1.0;
            line_time = recorder.snapshot->session_time + (now - recorder.snapshot->session_time) * factor;
        }
        const bool ended_at_line = recorder.has_trace;
        close_at_line(analysis, channels, line_time, factor, timing.completed_laps, adapter_class_of(frame));
        // This is a copy, because publish_when_ready may move the pending lap out later in the
        // same frame.
        analysis.closed_at_line = recorder.pending;
        // The new lap counts as started at the line only if the one before it was being recorded
        // up to the line, without a gap and with a delivery that can be relied on. After joining
        // halfway round, the next lap is therefore the first that can be timed.
        const bool at_line = ended_at_line && start_allowed && !gap;
        begin_trace(recorder, line_time, channels, at_line, leaving_pit_lane);
        restart_sector_timer(recorder.sectors, at_line ? std::optional(line_time) : std::nullopt);
        analysis.requests.rebuild = true;
        if (!start_allowed) recorder.flags.trace_broken = true;
    } else if (!recorder.has_trace) {
        // A trace starts where the recorder finds itself.
        begin_trace(recorder, now, channels, false, leaving_pit_lane);
        restart_sector_timer(recorder.sectors, std::nullopt);
        if (!start_allowed) recorder.flags.trace_broken = true;
    }
    advance_sector_timer(recorder.sectors, fraction, now, channels.pit_lane == Tristate::yes, channels.stale);

    // Off track counts once it has held for 0.2 s.
    if (channels.off_track == Tristate::yes) {
        if (!recorder.off_track_since) recorder.off_track_since = now;
        const double held = now - *recorder.off_track_since;
        if (judges_laps ? held > kJudgedDebounceSeconds : held >= kDebounceSeconds) recorder.flags.off_track_held = true;
    } else {
        // An unknown surface ends the episode just as a firm no does. A flag already set stays
        // with the lap.
        recorder.off_track_since.reset();
    }

    // The off-track flag has to be settled by now: append_point hands it back to the pending lap,
    // which the next call may publish.
    append_point(recorder, channels, now, fraction);
    publish_when_ready(analysis, channels, now, programme, judges_laps);

    // 10.13.
    recorder.last_session_time = now;
    recorder.snapshot = LapStartSnapshot{now, fraction, channels.speed, channels.brake, channels.throttle};
}

// A changed track length rebuilds every candidate's grid at the new
// length; the selected reference follows its rebuilt grid.
void take_track_length(FrameAnalysis& analysis, LiveLapMachine& machine, const live::LiveFrame& frame) {
    double reading = 0.0;
    if (frame.track_length_m) {
        reading = *frame.track_length_m;
    } else if (frame.scoring_block && frame.scoring_block->track_length_m.is_usable()) {
        reading = frame.scoring_block->track_length_m.f32();
    } else {
        return;
    }
    // A NaN length is not equal even to itself and passes this test each time. The validity check
    // below keeps it from rebuilding the grids again once they are marked as not metric.
    if (analysis.track_length && *analysis.track_length == reading) return;
    analysis.track_length = reading;
    ReferenceSelection& selection = machine.reference;
    const bool valid = std::isfinite(reading) && reading > 0.0;
    if (valid != selection.metric || (valid && reading != selection.track_length)) {
        selection.metric = valid;
        selection.track_length = reading;
        for (ReferenceCandidate& candidate : selection.candidates) {
            const ReferenceGrid& old = *candidate.grid;
            // The old grid supplies the lap and trace for the new one and is replaced only after
            // the build succeeds; a failed build leaves the candidate with the grid it had.
            if (SharedReferenceGrid rebuilt = build_reference_grid(old.lap, valid, reading, old.trace)) {
                candidate.grid = std::move(rebuilt);
            }
            if (selection.selected && candidate.sequence == selection.selected_sequence) {
                selection.selected = candidate.grid;
            }
        }
        if (selection.selected) {
            // The revision tells the overlay trace that the selected reference is no longer the
            // same grid, even though the same lap is still selected.
            ++selection.revision;
            selection.changed = true;
        }
    }
    rebuild_reference_braking(machine);
}

// Equal counts and values, a NaN never equal to anything.
bool same_split_points(const std::optional<std::vector<double>>& held, const std::vector<double>* reading) {
    if (!held || reading == nullptr) return !held && reading == nullptr;
    return std::equal(held->begin(), held->end(), reading->begin(), reading->end());
}

// Changed split points reach the live delta's segment table, which rebuilds
// its segments from them at the next lap.
void take_split_points(FrameAnalysis& analysis, LiveLapMachine& machine, const live::LiveFrame& frame,
                       ProgrammeRunState* programme) {
    const std::vector<double>* reading = frame.sector_split_points.get();
    if (same_split_points(analysis.split_points, reading)) return;
    analysis.split_points = reading != nullptr ? std::optional(*reading) : std::nullopt;
    const std::optional<std::vector<double>> starts = sector_start_fractions(analysis.split_points);
    // New sectors void the sector times of the lap in progress only.
    set_sector_boundaries(analysis.recorder.sectors, starts);
    if (programme != nullptr) programme->engine.sector_fractions = starts;
    machine.delta.split_points = analysis.split_points;
}

// The pit lane reading wins over the on-track flag, and a car known not to be on track counts as
// in the pits.
TrackPresence track_presence_of(const live::LiveFrame& frame, const FrameChannels& channels) {
    if (channels.pit_lane == Tristate::yes) return TrackPresence::in_pits;
    if (frame.on_track_tag == live::SignalTag::unknown) return TrackPresence::undetermined;
    return frame.on_track ? TrackPresence::on_track : TrackPresence::in_pits;
}

LapMachineInput lap_machine_input(FrameAnalysis& analysis, const live::LiveFrame& frame, const FrameChannels& channels) {
    const LapRecorder& recorder = analysis.recorder;
    const LapRecorderFlags& flags = recorder.flags;
    LapMachineInput input;
    if (channels.session_time && channels.lap_fraction) {
        // Elapsed time is given only while a trace runs, since lap_start may otherwise belong to a
        // lap that was given up. Without a session time or a fraction, the timing fields keep
        // their defaults.
        input.timing = recorder.has_trace ? TimingTag::elapsed_present : TimingTag::elapsed_absent;
        input.frame_time = *channels.session_time;
        input.lap_fraction = *channels.lap_fraction;
        if (recorder.has_trace) input.lap_elapsed = *channels.session_time - recorder.lap_start;
    }
    input.brake = channels.brake;
    input.speed = channels.speed;
    input.lap_number = channels.lap_sequence;
    if (recorder.has_trace) input.incidents = incidents_since(recorder.incidents_at_start, channels.incidents);
    input.impacts = recorder.impact_increase;
    input.in_pit = channels.pit_lane == Tristate::yes;
    input.lap_timing_valid = flags.started_at_line;
    // Set once the pit lane was seen anywhere in this lap, so a lap that ends in the pits is
    // marked as well as one that begins there.
    input.out_lap = flags.pit_lane_seen;
    input.discontinuity = flags.trace_broken;
    input.dirty = flags.off_track_held || flags.caution_held;
    input.surface_observed = flags.surface_present_throughout;
    input.off_track_held = flags.off_track_held;
    input.caution_held = flags.caution_held;
    input.track_presence = track_presence_of(frame, channels);
    input.closed_laps = analysis.published;
    input.closed_at_line = analysis.closed_at_line;
    input.stint_number = recorder.run_counter;
    input.rebuild = analysis.requests.rebuild;
    input.sector_reset = analysis.requests.sector_reset;
    input.stint_reset = analysis.requests.stint_reset;
    input.programme_flush = analysis.requests.programme_flush;
    return input;
}

// What the frame reads of the track and the weather (iRacing's; Le Mans
// Ultimate's frames publish none): finite temperatures and the wetness level.
programme_model::LiveConditionsReading live_conditions_of(const live::LiveFrame& frame) {
    const live::FrameReadings& readings = live::readings_of(frame);
    const auto finite = [](const live::ChannelCheck& check) -> std::optional<float> {
        if (!check.is_usable() || !std::isfinite(check.f32())) return std::nullopt;
        return check.f32();
    };
    return programme_model::LiveConditionsReading{.track_temp_c = finite(readings.track_temp_c),
                                                  .air_temp_c = finite(readings.air_temp_c),
                                                  .fuel_l = finite(frame.fuel_amount),
                                                  .wetness = live::track_wetness_level(readings.track_wetness)};
}

// A new simulator session or a reset request: the lap machine starts over and
// a running programme's evaluations are closed.
void reset_lap_machine_and_programme(LiveLapMachine& machine, ProgrammeRunState* programme) {
    reset_live_lap_machine(machine);
    if (programme != nullptr) flush_pending_evaluation(*programme, programme_model::CloseReason::context_change);
}

// The live delta as the trailing trace shows it: only while it runs
// continuously against a reference grid.
std::optional<double> trailing_delta(const DeltaSegmentTable& delta) {
    if (delta.availability != DeltaAvailability::continuous || !delta.grid) return std::nullopt;
    return delta.delta;
}

// Everything up to the overlay trace state, which every input reaches.
void advance_frame_steps(FrameAnalysis& analysis, LiveLapMachine& machine, const live::SinkMessage& input,
                         const ObservationEpoch& epoch, const TimingView* timing, ProgrammeRunState* programme,
                         bool judges_laps) {
    // Each input clears these, including a source-lost notice, so a lap published by the last step
    // is not handed on twice.
    analysis.published.clear();
    analysis.closed_at_line.reset();
    analysis.requests = LapMachineRequests{};
    const auto* observation = std::get_if<live::LiveObservation>(&input);
    if (observation == nullptr) {
        // A source-lost notice under the same epoch voids the lap's
        // segments and the cue; under a new one everything starts over.
        machine.last_frame_identity.reset();
        reset_steward(machine.steward);
        if (programme != nullptr) {
            flush_pending_evaluation(*programme, programme_model::CloseReason::source_lost);
            programme->source_lost = true;
        }
        // Under the same epoch the recorder is left as it is. If frames return after more than
        // half a second of session time, the gap check breaks the trace.
        if (analysis.epoch == epoch) {
            reset_delta_segments(machine.delta);
            idle_braking_cue(machine.cue);
            machine.cue.last_fraction.reset();
        } else {
            analysis.epoch = epoch;
            reset_lap_recorder(analysis.recorder);
            reset_live_stint(machine);
            analysis.source_lost_mark = true;
        }
        return;
    }
    // The recorder, the lap machine and the driver inputs keep the state of the last observed
    // frame on this path; only the steward is touched.
    if (!observation->frame || !observation->frame->step_observable || timing == nullptr) {
        // Native reports may still arrive between observed frames.
        if (analysis.epoch == epoch && !observation->starts_run) {
            build_lap_verdict(machine.steward, input, epoch);
        } else {
            reset_steward(machine.steward);
        }
        return;
    }
    const live::LiveFrame& frame = *observation->frame;

    // A new epoch or a reset request starts the lap machine over; a
    // frame of the same epoch ends a source loss.
    if (analysis.epoch == epoch) {
        if (observation->starts_run) {
            reset_lap_recorder(analysis.recorder);
            reset_lap_machine_and_programme(machine, programme);
        } else {
            // The mark is cleared by an ordinary frame of the same epoch; one that starts a run
            // leaves it standing.
            analysis.source_lost_mark = false;
        }
    } else {
        analysis.epoch = epoch;
        reset_lap_recorder(analysis.recorder);
        reset_lap_machine_and_programme(machine, programme);
    }
    build_lap_verdict(machine.steward, input, epoch);
    take_track_length(analysis, machine, frame);
    take_split_points(analysis, machine, frame, programme);
    analysis.driver_inputs = driver_inputs_of(frame);
    analysis.input_capabilities = capabilities_of(analysis.driver_inputs);
    // Track length and split points are taken first, so the recorder already times this frame
    // against the new sector boundaries.
    const FrameChannels channels = frame_channels(frame, observation->dropped);
    advance_lap_recorder(analysis, frame, channels, *timing, programme, judges_laps);

    // The lap machine sees every observed frame.
    LapMachineInput machine_input = lap_machine_input(analysis, frame, channels);
    machine_input.session = live::SessionKey{frame.session_unique_id, frame.session_num};
    // The pointer borrows from the frame, so this input must not be kept beyond the call.
    machine_input.identity = frame.identity ? &*frame.identity : nullptr;
    if (programme != nullptr) machine_input.conditions = live_conditions_of(frame);
    // A missing surface reading does not count as being in the garage.
    machine_input.in_garage = frame.simulator() == live::SimulatorKind::iracing && !frame.track_surface_missing &&
                              frame.track_surface == live::kSurfaceNotInWorld;
    advance_lap_machine_laps(machine, machine_input);
    // The programme gets the machine with this frame's laps taken in but the delta not yet
    // advanced.
    if (programme != nullptr) advance_programme_step(*programme, machine, machine_input);
    advance_lap_machine_delta(machine, machine_input);
    machine.last_frame_identity = PaceFrameIdentity{epoch.simulator,
                                                    live::SessionKey{frame.session_unique_id, frame.session_num},
                                                    frame.track_name};
}

}  // namespace

void advance_frame_analysis(FrameAnalysis& analysis, LiveLapMachine& machine, const live::SinkMessage& input,
                            const ObservationEpoch& epoch, const TimingView* timing, ProgrammeRunState* programme,
                            bool programme_judges_laps) {
    advance_frame_steps(analysis, machine, input, epoch, timing, programme, programme_judges_laps);
    const auto* observation = std::get_if<live::LiveObservation>(&input);
    // These are the tests of the early return in advance_frame_steps. The overlay trace gets a
    // frame and its timing only when that frame was analysed, and null for both otherwise; the two
    // conditions must stay in step.
    const bool observed = observation != nullptr && observation->frame && observation->frame->step_observable &&
                          timing != nullptr;
    advance_overlay_trace(*analysis.overlay_trace, OverlayTraceInput{
                                                       .epoch = epoch,
                                                       .frame = observed ? observation : nullptr,
                                                       .timing = observed ? timing : nullptr,
                                                       .reference_revision = machine.reference.revision,
                                                       .delta = trailing_delta(machine.delta),
                                                       .driver_inputs = &analysis.driver_inputs,
                                                       .capabilities = &analysis.input_capabilities,
                                                   });
}

}  // namespace zv::kernel
