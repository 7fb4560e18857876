/*
 * Judges the laps of the watched car from the simulator's native timing block. Each observation
 * enters through build_lap_verdict, which builds a view of the frame, lets track_lap follow or
 * close the watched lap, and then applies exemption, unpoliced limits and native closure reports.
 * A closed lap becomes a queued verdict that later frames may still revise while it is
 * unprocessed. Counters hold one total per reason, so a revision has to move its count from the
 * old reason to the new one. A break in the lap's continuity discards the watch and the queue, but
 * not the counters.
 */
#include "kernel/lap/live_steward.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <cmath>
#include <limits>

#include "core/log.hpp"

namespace zv::kernel {

namespace {

using core::log::Level;
using core::log::logger;

constexpr double kStartTolerance = 0.25;
constexpr double kClosureWindow = 3.0;
constexpr double kLapTimeTolerance = 0.05;
constexpr std::uint32_t kCounterMax = std::numeric_limits<std::uint32_t>::max();

const auto& steward_log() { return logger<"analysis::steward_lap_validation">(); }

void steward_count_up(std::uint32_t& counter) {
    if (counter < kCounterMax) ++counter;
}

void steward_count_down(std::uint32_t& counter) {
    if (counter > 0) --counter;
}

// Verdicts are changed through here so that the off-track label can't fall out of step with
// validity and reason.
void set_steward_verdict(StewardLapEvidence& evidence, StewardValidity validity, StewardReason reason) {
    evidence.validity = validity;
    evidence.reason = reason;
    evidence.off_track = off_track_label(validity, reason);
}

template <class T>
std::optional<T> steward_reading(const live::NativeReading<T>& r) {
    return r.available() ? std::optional<T>(r.value) : std::nullopt;
}

// An unavailable reading equals neither true nor false, so a test for false also demands that the
// reading exists.
bool steward_reading_is(const live::NativeReading<bool>& r, bool value) { return r.available() && r.value == value; }

// One frame's inputs, gathered once for the functions below. It refers to the block inside the
// message and must not outlive it.
struct StewardFrameView {
    const live::NativeTimingBlock& block;
    StewardIdentity identity;
    double session_time = 0.0;
    double lap_start = 0.0;
    std::int32_t native_lap = 0;
    bool covered = false;
    bool fresh = true;
    bool stale = false;
    bool unpoliced_now = false;
};

// Turns the block's interval class into two separate marks. A frame that isn't fresh can't vouch
// for a lap it closes, while a stale one costs the running lap its coverage. Classes not handled
// here stay fresh.
void judge_interval(StewardFrameView& view) {
    const live::NativeTimingBlock& block = view.block;
    const auto& m = block.interval_measures;
    switch (block.interval_class) {
        case 2:
        case 5:
            view.stale = true;
            view.fresh = false;
            break;
        case 4:
            // Example for class 4: measures of 0.2, 0.1 and 0.02 are not fresh, as 0.2 is above 0,
            // but not stale, as 0.2 is below 10.5 * 0.02 = 0.21; 0.3 in first place would be
            // stale.
            view.fresh = !(m[0] > 0.0);
            view.stale = (m[0] > 0.0 && m[1] >= 0.5) || m[0] > 10.5 * m[2];
            break;
        default: break;
    }
}

// Coverage means that nothing needed to vouch for a lap is missing from the frame; one unavailable
// reading is enough to deny it.
bool frame_covered(const live::NativeTimingBlock& block) {
    return block.readings_complete && block.invalidated.available() && block.track_limits.available() &&
           steward_reading_is(block.coverage_a, true) && steward_reading_is(block.coverage_b, true) && steward_reading_is(block.exempt, false) &&
           steward_reading_is(block.coverage_c, false);
}

// The track-limit part of a continuation, also applied by the closing frame.
void steward_follow_track_limits(StewardLapWatch& watch, const live::NativeTimingBlock& block) {
    // Only a rise between two consecutive known readings counts: 2 then 3 marks the lap as
    // exceeded, 3 then 1 just sets a new base. A gap in the readings could hide a rise, so it
    // makes the lap's track limits unknown until the next watch.
    const bool now = block.track_limits.available();
    if (now && watch.track_limits_known_last) {
        if (block.track_limits.value > watch.last_track_limits) watch.track_limits_exceeded = true;
    } else {
        watch.track_limits_known = false;
    }
    watch.track_limits_known_last = now;
    watch.last_track_limits = block.track_limits.value;
}

// The current frame's readings become the base for later comparison, so a rise already charged to
// the closing lap isn't charged again to the next one. The callers set the start and invalidation
// marks, which depend on how the lap began.
StewardLapWatch new_steward_watch(const StewardFrameView& view) {
    StewardLapWatch watch;
    watch.identity = view.identity;
    watch.lap_start = view.lap_start;
    watch.native_lap = view.native_lap;
    watch.last_session_time = view.session_time;
    watch.invalidation_known = view.block.invalidated.available();
    watch.track_limits_known_last = view.block.track_limits.available();
    watch.last_track_limits = view.block.track_limits.value;
    watch.track_limits_known = watch.track_limits_known_last;
    watch.covered = view.covered;
    return watch;
}

void queue_steward_verdict(StewardState& state, StewardVerdictEntry entry) {
    if (state.queue.size() == kStewardQueueCapacity) state.queue.pop_front();
    state.queue.push_back(std::move(entry));
}

// Closes the watched lap and queues its verdict; `end_at_start` is case (a).
void close_watched_lap(StewardState& state, StewardLapWatch watch, const StewardFrameView& view, bool end_at_start) {
    steward_follow_track_limits(watch, view.block);
    if (view.unpoliced_now) watch.judged_unpoliced = true;
    const bool coverage = view.covered && view.fresh && !watch.start_pending && !watch.exempt &&
                          watch.track_limits_known && watch.invalidation_known && watch.covered;
    // Vouched is stricter than coverage: a lap first met midway has no observed start and can't be
    // confirmed.
    const bool vouched = coverage && watch.start_observed;
    StewardValidity validity = StewardValidity::valid;
    StewardReason reason = StewardReason::native_closure_confirmed;
    // The order decides which reason wins. Direct evidence against the lap comes first and needs
    // no coverage; only then do missing coverage and a missing count flag lead to unknown, and
    // valid is what remains. An exemption suppresses the count rejection but not the observed
    // invalidation or the exceeded limits.
    if (watch.invalidated_observed || watch.invalidated_at_start) {
        validity = StewardValidity::invalid;
        reason = StewardReason::observed_invalidation;
    } else if (watch.track_limits_exceeded) {
        validity = StewardValidity::invalid;
        reason = StewardReason::track_limits_exceeded;
    } else if (watch.count_rejected && !watch.exempt) {
        validity = StewardValidity::invalid;
        reason = StewardReason::native_count_rejected;
    } else if (!vouched) {
        validity = StewardValidity::unknown;
        reason = watch.start_observed ? StewardReason::coverage_unavailable : StewardReason::start_not_observed;
    } else if (watch.count_lap_flag != 2) {
        validity = StewardValidity::unknown;
        reason = StewardReason::native_closure_unattributed;
    } else if (watch.judged_unpoliced && state.rig_qualified) {
        validity = StewardValidity::unknown;
        reason = StewardReason::limits_not_policed;
    }
    steward_count_up(state.counters[static_cast<std::size_t>(reason)]);
    if (watch.judged_unpoliced) steward_count_up(state.counters[kJudgedUnpolicedCounter]);
    core::log::event(steward_log(), Level::info, "lap verdict",
                     {{"lap", static_cast<std::int64_t>(watch.native_lap)},
                      {"validity", validity_name(validity)},
                      {"reason", reason_name(reason)}});

    StewardVerdictEntry entry;
    entry.identity = watch.identity;
    entry.lap_start = watch.lap_start;
    entry.native_lap_at_start = watch.native_lap;
    entry.evidence.lap = watch.native_lap;
    entry.evidence.lap_start_s = watch.lap_start;
    // Without a published new start the session time stands in as the lap's end, and the next
    // watch waits for the real start to replace it.
    entry.evidence.lap_end_s = end_at_start ? view.lap_start : view.session_time;
    set_steward_verdict(entry.evidence, validity, reason);
    entry.vouched = vouched;
    entry.exempt = watch.exempt;
    entry.judged_unpoliced = watch.judged_unpoliced;
    queue_steward_verdict(state, std::move(entry));

    // The offset has to be noted before the replay, which reads it to decide which lap index to
    // expect. The replay may revise the verdict just queued, so the counter above must already be
    // raised.
    note_closure_offset(state, watch);
    replay_closure_log(state, state.queue.back(), watch.last_session_time);

    StewardLapWatch next = new_steward_watch(view);
    next.start_observed = true;
    // An invalidation still showing in the closing frame may be left over from the lap just
    // closed. It is held apart here and dropped if the reading clears; if it stays until this lap
    // closes, it counts against it.
    next.invalidated_at_start = steward_reading_is(view.block.invalidated, true);
    next.start_pending = !end_at_start;
    next.earliest_next_start = watch.last_session_time;
    state.watch = std::move(next);
}

void track_lap(StewardState& state, const StewardFrameView& view) {
    const live::NativeTimingBlock& block = view.block;
    if (!state.watch) {
        StewardLapWatch watch = new_steward_watch(view);
        watch.invalidated_observed = steward_reading_is(block.invalidated, true);
        watch.earliest_next_start = view.lap_start;
        state.watch = std::move(watch);
        return;
    }
    // Followed in place: a moved deque allocates anew, and this runs every frame.
    // Nothing below reads the state's watch before it is replaced.
    StewardLapWatch& watch = *state.watch;
    const bool same_identity = watch.identity == view.identity;

    // The simulator published the new lap's start after the line: the
    // provisional end of the last verdict and the watch's start move to it.
    if (watch.start_pending && same_identity && view.native_lap == watch.native_lap &&
        view.lap_start > watch.lap_start && view.lap_start <= view.session_time &&
        view.lap_start >= watch.earliest_next_start && view.session_time >= watch.last_session_time) {
        if (!state.queue.empty()) {
            StewardVerdictEntry& newest = state.queue.back();
            if (newest.identity == watch.identity &&
                static_cast<std::int64_t>(newest.native_lap_at_start) + 1 == watch.native_lap && !newest.processed) {
                newest.evidence.lap_end_s = view.lap_start;
            }
        }
        // Has to happen before the continuation test below, which compares starts exactly and
        // would otherwise take the new value for a break.
        watch.lap_start = view.lap_start;
        watch.start_pending = false;
    }

    if (same_identity && view.native_lap == watch.native_lap && view.lap_start == watch.lap_start &&
        view.session_time >= watch.last_session_time) {
        // Coverage can be lost but not regained within a lap, so one uncovered or stale frame is
        // enough to withhold confirmation.
        watch.covered = watch.covered && view.covered && !view.stale;
        if (block.invalidated.available()) {
            // A cleared reading ends the leftover from the previous lap; after that, a new
            // invalidation is this lap's own.
            if (!block.invalidated.value) {
                watch.invalidated_at_start = false;
            } else if (!watch.invalidated_at_start) {
                watch.invalidated_observed = true;
            }
        } else {
            watch.invalidation_known = false;
        }
        steward_follow_track_limits(watch, block);
        watch.last_session_time = view.session_time;
        return;
    }

    // A closure needs the lap number to rise by exactly one and time to move forward; lap 5 to 7
    // is a break.
    if (same_identity && watch.native_lap != -1 &&
        static_cast<std::int64_t>(watch.native_lap) == static_cast<std::int64_t>(view.native_lap) - 1 &&
        view.session_time > watch.last_session_time) {
        // Example: the last frame of lap 5 is at 100.0 s and the next, at 100.1 s, says lap 6.
        // With a start of 100.05 s the lap ends there. With the old start still showing it ends
        // provisionally at 100.1 s, and a later start of 100.05 s moves the end back.
        const bool at_new_start = view.session_time >= view.lap_start && view.lap_start > watch.lap_start &&
                                  view.lap_start >= watch.last_session_time - kStartTolerance;
        const bool before_new_start = view.lap_start == watch.lap_start && !watch.start_pending;
        if (at_new_start || before_new_start) {
            // Moved out before the reset, since the reference points into the state;
            // close_watched_lap then stores the next watch there.
            StewardLapWatch closing = std::move(watch);
            state.watch.reset();
            close_watched_lap(state, std::move(closing), view, at_new_start);
            return;
        }
    }

    // The lap's thread broke: nothing queued can be followed any more.
    state.queue.clear();
    StewardLapWatch fresh = new_steward_watch(view);
    fresh.invalidated_observed = steward_reading_is(block.invalidated, true);
    fresh.earliest_next_start = view.lap_start;
    state.watch = std::move(fresh);
}

// Applies a lack of policing to the running lap and to queued verdicts still unprocessed. Each
// queued lap is counted once: the mark guards against the same lap being counted again on the
// following frames.
void mark_unpoliced(StewardState& state, const StewardIdentity& identity) {
    if (state.watch && state.watch->identity == identity) state.watch->judged_unpoliced = true;
    for (StewardVerdictEntry& entry : state.queue) {
        if (entry.identity != identity || entry.processed) continue;
        if (!entry.judged_unpoliced) {
            entry.judged_unpoliced = true;
            steward_count_up(state.counters[kJudgedUnpolicedCounter]);
        }
        if (!state.rig_qualified) continue;
        if (entry.evidence.validity == StewardValidity::valid) {
            const StewardReason former = entry.evidence.reason;
            set_steward_verdict(entry.evidence, StewardValidity::unknown, StewardReason::limits_not_policed);
            move_outcome(state.counters, static_cast<std::uint8_t>(former), entry.evidence.reason);
        }
        // The saved verdict is changed as well, or a matching lap time arriving later would bring
        // back a valid verdict.
        if (entry.saved_validity == static_cast<std::uint8_t>(StewardValidity::valid)) {
            entry.saved_validity = static_cast<std::uint8_t>(StewardValidity::unknown);
            entry.saved_reason = static_cast<std::uint8_t>(StewardReason::limits_not_policed);
        }
    }
}

bool steward_within(double a, double b, double tolerance) { return std::abs(a - b) <= tolerance; }

// The reported time has to agree with the lap's measured span: for 100.0 s to 190.0 s, 90.04 s
// matches and 90.06 s does not. Zero, negative and non-finite times never match.
bool lap_time_matches(float seconds, const StewardLapEvidence& evidence) {
    const double x = seconds;
    return x > 0.0 && std::isfinite(x) && steward_within(x, evidence.lap_end_s - evidence.lap_start_s, kLapTimeTolerance);
}

void push_closure_sample(StewardLapWatch& watch, ClosureSample sample) {
    if (watch.closure_samples.size() == kClosureSampleCapacity) watch.closure_samples.pop_front();
    watch.closure_samples.push_back(sample);
}

void take_native_reports(StewardState& state, const StewardFrameView& view) {
    const live::NativeTimingBlock& block = view.block;
    const std::optional<double> reported_start = steward_reading(block.reported_start);
    const std::optional<double> closure_time = steward_reading(block.closure_time);
    const std::optional<std::int32_t> reported_index = steward_reading(block.reported_lap_index);
    // While the start is pending the watch still holds the previous lap's start, so matching
    // reports against it would attach them to the wrong lap.
    StewardLapWatch* watch =
        state.watch && !state.watch->start_pending && state.watch->identity == view.identity ? &*state.watch : nullptr;
    const bool describes_watch = watch != nullptr && reported_start && steward_within(*reported_start, watch->lap_start, kStartTolerance);

    if (block.count_lap.available() && describes_watch) {
        // The latest flag wins: a 2 after an earlier 0 or 1 lifts the rejection again.
        watch->count_lap_flag = block.count_lap.value;
        watch->count_rejected = block.count_lap.value != 2;
    }
    if (closure_time && reported_index && describes_watch && std::isfinite(*closure_time)) {
        // Learns how far the reported index trails the running lap; differences other than 0 and 1
        // are dropped as unusable.
        const std::int64_t offset = static_cast<std::int64_t>(watch->native_lap) - *reported_index;
        if (offset == 0 || offset == 1) push_closure_sample(*watch, {*closure_time, static_cast<std::int32_t>(offset)});
    }
    const std::int32_t lap_offset = closure_offset_for(state, view.identity);

    if (closure_time && block.readings_complete && std::isfinite(*closure_time)) {
        NativeReportKind kind = NativeReportKind::none;
        if (steward_reading_is(block.time_withheld, true)) {
            kind = NativeReportKind::withheld;
        } else if (block.native_lap_time.available() && block.native_lap_time.value > 0.0f &&
                   std::isfinite(block.native_lap_time.value)) {
            kind = NativeReportKind::time;
        }
        NativeClosureReport report{reported_start.has_value(), reported_start.value_or(0.0),
                                   reported_index.has_value(), reported_index.value_or(0),
                                   view.identity,              kind,
                                   block.native_lap_time.value, *closure_time};
        // The report is logged even when no verdict matches, as the lap it belongs to may not be
        // closed yet; replay_closure_log catches up then.
        if (state.closure_log.size() == kClosureLogCapacity) state.closure_log.pop_front();
        state.closure_log.push_back(report);
        for (StewardVerdictEntry& entry : state.queue) {
            if (entry.processed || entry.identity != view.identity) continue;
            const ClosureMatch match =
                attribute_native_closure(entry.evidence, closure_time, reported_start, reported_index, lap_offset);
            if (match.match > 1) continue;
            const std::uint8_t answer = apply_native_time_report(entry, kind, report.lap_time, match.exact);
            // The same report can be applied on many frames: repeating it leaves the reason
            // unchanged, so the counter doesn't move again.
            move_outcome(state.counters, answer, entry.evidence.reason);
        }
    }

    if (!view.covered) {
        // Without full coverage no later count-lap flag may confirm a lap.
        if (state.watch) state.watch->covered = false;
        for (StewardVerdictEntry& entry : state.queue) entry.vouched = false;
        return;
    }
    if (state.queue.empty()) return;
    // A count flag can arrive after the lap was closed. Only the newest verdict may take it, and
    // only with an exact index, the lap's own start and a matching time. An invalid verdict is
    // final here: a flag of 2 can't lift it.
    StewardVerdictEntry& newest = state.queue.back();
    if (newest.processed || newest.identity != view.identity) return;
    const ClosureMatch match =
        attribute_native_closure(newest.evidence, closure_time, reported_start, reported_index, lap_offset);
    if (match.match != 1 || !match.exact || newest.evidence.validity == StewardValidity::invalid) return;
    if (!block.native_lap_time.available() || !lap_time_matches(block.native_lap_time.value, newest.evidence)) return;
    if (!block.count_lap.available()) return;
    const StewardReason former = newest.evidence.reason;
    if (block.count_lap.value == 0 || block.count_lap.value == 1) {
        if (!newest.exempt) set_steward_verdict(newest.evidence, StewardValidity::invalid, StewardReason::native_count_rejected);
    } else if (block.count_lap.value == 2 && newest.vouched) {
        // Flag 2 confirms only a vouched lap; on one that isn't vouched it changes nothing.
        if (newest.judged_unpoliced && state.rig_qualified) {
            set_steward_verdict(newest.evidence, StewardValidity::unknown, StewardReason::limits_not_policed);
        } else {
            set_steward_verdict(newest.evidence, StewardValidity::valid, StewardReason::native_closure_confirmed);
        }
    }
    if (newest.evidence.reason != former) {
        move_outcome(state.counters, static_cast<std::uint8_t>(former), newest.evidence.reason);
    }
}

}  // namespace

std::string_view validity_name(StewardValidity validity) {
    switch (validity) {
        case StewardValidity::valid: return "Valid";
        case StewardValidity::invalid: return "Invalid";
        case StewardValidity::unknown: return "Unknown";
    }
    return "Unknown";
}

// Variant and JSON names of each reason, by code.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kStewardReasonNames{{
    {"ObservedInvalidation", "observedInvalidation"},
    {"TrackLimitsExceeded", "trackLimitsExceeded"},
    {"NativeCountRejected", "nativeCountRejected"},
    {"StartNotObserved", "startNotObserved"},
    {"CoverageUnavailable", "coverageUnavailable"},
    {"NativeClosureUnattributed", "nativeClosureUnattributed"},
    {"NativeClosureConfirmed", "nativeClosureConfirmed"},
    {"TimeWithheld", "timeWithheld"},
    {"LimitsNotPoliced", "limitsNotPoliced"},
}};

std::string_view reason_name(StewardReason reason) {
    // The row is picked by the reason's code, so table and enum must keep the same order. The
    // modulo keeps the index inside the table: a code of 9 would read row 0.
    return kStewardReasonNames[static_cast<std::size_t>(reason) % kStewardReasonNames.size()].first;
}

std::string_view reason_json_name(StewardReason reason) {
    return kStewardReasonNames[static_cast<std::size_t>(reason) % kStewardReasonNames.size()].second;
}

// Dirty is reserved for an observed invalidation and exceeded track limits; a rejected count or a
// withheld time says nothing about leaving the track and stays unknown.
std::string_view off_track_label(StewardValidity validity, StewardReason reason) {
    if (validity == StewardValidity::valid) return "clean";
    if (validity == StewardValidity::invalid &&
        (reason == StewardReason::observed_invalidation || reason == StewardReason::track_limits_exceeded)) {
        return "dirty";
    }
    return "unknown";
}

// The learned closure offset, the unpoliced mark and the counters survive: the first two are
// compared with the current identity before use, and the counters span the stints.
void reset_steward(StewardState& state) {
    state.watch.reset();
    state.queue.clear();
    state.closure_log.clear();
}

// Reports a lap as lost while it is still running. If both marks are set, track limits win,
// whereas close_watched_lap prefers the invalidation. A mark left from the start isn't reported,
// as it may still clear.
std::uint8_t current_lap_code(const StewardState& state, std::optional<std::uint32_t> lap_number) {
    if (!lap_number || !state.watch || static_cast<std::int64_t>(*lap_number) != state.watch->native_lap) {
        return kNoRevision;
    }
    if (state.watch->track_limits_exceeded) return static_cast<std::uint8_t>(StewardReason::track_limits_exceeded);
    if (state.watch->invalidated_observed) return static_cast<std::uint8_t>(StewardReason::observed_invalidation);
    return kNoRevision;
}

// Callers pass the former reason's code, or kNoRevision when nothing changed, which moves nothing.
// Short of the counter limits, the total over the reasons stays the same, as one lap leaves one
// counter and enters another.
void move_outcome(StewardCounters& counters, std::uint8_t answer, StewardReason present) {
    if (answer >= kNoRevision) return;
    steward_count_down(counters[answer]);
    steward_count_up(counters[static_cast<std::size_t>(present)]);
}

std::uint8_t revise_verdict_time_withheld(StewardVerdictEntry& entry) {
    if (entry.exempt || entry.evidence.validity == StewardValidity::invalid) return kNoRevision;
    const StewardReason former = entry.evidence.reason;
    // The earlier verdict is kept so that apply_native_time_report can restore it if a matching
    // time turns up after all.
    if (entry.saved_validity == kNothingSaved) {
        entry.saved_validity = static_cast<std::uint8_t>(entry.evidence.validity);
        entry.saved_reason = static_cast<std::uint8_t>(former);
    }
    set_steward_verdict(entry.evidence, StewardValidity::invalid, StewardReason::time_withheld);
    entry.evidence.native_time_ms.reset();
    core::log::event(steward_log(), Level::info, "lap verdict revised: time withheld by the sim",
                     {{"lap", static_cast<std::int64_t>(entry.evidence.lap)}, {"from", reason_name(former)}});
    return static_cast<std::uint8_t>(former);
}

ClosureMatch attribute_native_closure(const StewardLapEvidence& evidence, std::optional<double> closure_time,
                                      std::optional<double> reported_start, std::optional<std::int32_t> reported_index,
                                      std::int32_t lap_offset) {
    // The closure has to fall between the lap's end and 3 s after it; for a lap ending at 190.0 s,
    // 192.5 s counts and 193.5 s does not.
    const bool in_window = closure_time && std::isfinite(*closure_time) && *closure_time >= evidence.lap_end_s &&
                           *closure_time <= evidence.lap_end_s + kClosureWindow;
    const bool starts_here = reported_start && steward_within(*reported_start, evidence.lap_start_s, kStartTolerance);
    const bool starts_next = reported_start && steward_within(*reported_start, evidence.lap_end_s, kStartTolerance);
    // Once lap 5 has closed, lap 6 is running. With an offset of 1 the report should carry index
    // 5, with 0 index 6. The index one lower is still plausible, but not exact.
    const std::int64_t expected = static_cast<std::int64_t>(evidence.lap) + (lap_offset == 0 ? 1 : 0);
    const bool plausible = in_window && reported_index && (*reported_index == expected || *reported_index == expected - 1);
    ClosureMatch result;
    // A report may name the start of the closed lap (match 1) or already that of the following lap
    // (match 0).
    if (starts_here && plausible) {
        result.match = 1;
    } else if (!starts_here && starts_next && plausible) {
        result.match = 0;
    }
    result.exact = reported_index && *reported_index == expected;
    return result;
}

std::uint8_t apply_native_time_report(StewardVerdictEntry& entry, NativeReportKind kind, float lap_time, bool exact) {
    if (kind == NativeReportKind::none) return kNoRevision;
    if (kind == NativeReportKind::time) {
        const bool last_is_time = entry.last_report.kind == NativeReportKind::time;
        // last_report is what stood before the lap closed. The same time again can't be told from
        // that older report, so it isn't taken as this lap's time; with an exact index it only
        // records that the closure was reported.
        if (!(last_is_time && entry.last_report.seconds == lap_time)) {
            if (lap_time_matches(lap_time, entry.evidence)) {
                const StewardReason before = entry.evidence.reason;
                entry.accepted_report = {NativeReportKind::time, lap_time};
                if (entry.saved_validity != kNothingSaved) {
                    set_steward_verdict(entry.evidence, static_cast<StewardValidity>(entry.saved_validity),
                                static_cast<StewardReason>(entry.saved_reason));
                    entry.saved_validity = kNothingSaved;
                }
                const double ms = std::round(static_cast<double>(lap_time) * 1000.0);
                entry.evidence.native_time_ms =
                    ms >= static_cast<double>(kCounterMax) ? kCounterMax : static_cast<std::uint32_t>(ms < 0 ? 0 : ms);
                return before != entry.evidence.reason ? static_cast<std::uint8_t>(before) : kNoRevision;
            }
            if (!last_is_time) return kNoRevision;
        }
        if (exact && entry.last_report.seconds == lap_time) entry.closure_reported = true;
        return kNoRevision;
    }
    // Withholding takes a lap's validity away, so unlike a time, which is checked by its length,
    // it needs the exact index.
    if (!exact) return kNoRevision;
    entry.closure_reported = true;
    // If withholding was already in force before the lap closed, the report may be an old one and
    // leaves the verdict alone.
    const bool already_withheld = entry.last_report.kind == NativeReportKind::withheld;
    entry.accepted_report = {NativeReportKind::withheld, lap_time};
    return already_withheld ? kNoRevision : revise_verdict_time_withheld(entry);
}

void note_closure_offset(StewardState& state, const StewardLapWatch& closed) {
    for (auto it = closed.closure_samples.rbegin(); it != closed.closure_samples.rend(); ++it) {
        if (it->time <= closed.last_session_time) {
            state.closure_offset = ClosureOffsetNote{closed.identity, it->lap_offset};
            return;
        }
    }
}

std::int32_t closure_offset_for(const StewardState& state, const StewardIdentity& identity) {
    return state.closure_offset && state.closure_offset->identity == identity ? state.closure_offset->lap_offset : 1;
}

void replay_closure_log(StewardState& state, StewardVerdictEntry& entry, double closed_last_session_time) {
    // The latest report from before the closure becomes the baseline first, because
    // apply_native_time_report compares against it. Reports closed after the lap's last frame are
    // then applied oldest first, in the order they were logged.
    for (auto it = state.closure_log.rbegin(); it != state.closure_log.rend(); ++it) {
        if (it->identity == entry.identity && it->closure_time <= closed_last_session_time) {
            entry.last_report = {it->kind, it->lap_time};
            break;
        }
    }
    const std::int32_t lap_offset = closure_offset_for(state, entry.identity);
    for (const NativeClosureReport& report : state.closure_log) {
        if (report.identity != entry.identity || report.closure_time <= closed_last_session_time) continue;
        const ClosureMatch match = attribute_native_closure(
            entry.evidence, report.closure_time,
            report.start_available ? std::optional<double>(report.reported_start) : std::nullopt,
            report.index_available ? std::optional<std::int32_t>(report.reported_index) : std::nullopt, lap_offset);
        if (match.match > 1) continue;
        const std::uint8_t answer = apply_native_time_report(entry, report.kind, report.lap_time, match.exact);
        move_outcome(state.counters, answer, entry.evidence.reason);
    }
}

void build_lap_verdict(StewardState& state, const live::SinkMessage& input, const ObservationEpoch& epoch) {
    const auto* observation = std::get_if<live::LiveObservation>(&input);
    const live::NativeTimingBlock* block =
        observation != nullptr && observation->frame && observation->frame->native_timing
            ? &*observation->frame->native_timing
            : nullptr;
    if (block == nullptr) {
        state.limits_policed.reset();
        state.game_in_menus.reset();
        reset_steward(state);
        return;
    }
    state.limits_policed = block->limits_policed;
    state.game_in_menus = block->game_in_menus;

    const bool usable = block->session_time.available() && block->lap_start.available() &&
                        block->native_lap.available() && block->watched_car_present && block->watched_car >= 0 &&
                        std::isfinite(block->session_time.value) && std::isfinite(block->lap_start.value) &&
                        block->lap_start.value >= 0.0 && block->lap_start.value <= block->session_time.value;
    if (!usable) {
        reset_steward(state);
        return;
    }
    StewardFrameView view{*block, StewardIdentity{epoch, block->watched_car, block->driver_key}};
    view.session_time = block->session_time.value;
    view.lap_start = block->lap_start.value;
    view.native_lap = block->native_lap.value;
    judge_interval(view);

    const std::pair<ObservationEpoch, std::optional<std::uint32_t>> who{epoch, block->driver_key};
    // A missing reading changes nothing here: the last known lack of policing stays in force for
    // the same epoch and driver.
    if (block->limits_policed == false) {
        state.unpoliced = who;
    } else if (block->limits_policed == true) {
        state.unpoliced.reset();
    }
    view.unpoliced_now = state.unpoliced == who;

    // Dropped frames could hide a rise or an invalidation, so tracking starts over and this frame
    // counts as uncovered.
    if (observation->starts_run || observation->dropped != 0) {
        reset_steward(state);
        view.covered = false;
    } else {
        if (state.watch && (state.watch->identity != view.identity || view.session_time < state.watch->last_session_time)) {
            reset_steward(state);
        }
        view.covered = frame_covered(*block);
    }

    // Tracking comes first so that a lap closed by this frame is already queued when policing and
    // reports are applied; the exemption then reaches the lap now running.
    if (observation->frame->step_observable) track_lap(state, view);

    if (steward_reading_is(block->exempt, true) && state.watch && state.watch->identity == view.identity) {
        state.watch->exempt = true;
    }
    if (view.unpoliced_now) mark_unpoliced(state, view.identity);
    if (block->closure_evidence) take_native_reports(state, view);
}

core::Json steward_snapshot_json(const StewardState& state) {
    core::Json out = core::Json::object();
    out["currentLap"] = state.watch ? core::Json(state.watch->native_lap) : core::Json(nullptr);
    if (state.watch) {
        const bool invalidated = state.watch->invalidated_observed || state.watch->invalidated_at_start;
        // Left out when unknown, so that readers don't mistake missing data for a valid lap.
        if (state.watch->invalidation_known || invalidated) out["currentInvalidated"] = invalidated;
    }
    core::Json recent = core::Json::array();
    bool off_track_measured = false;
    for (const StewardVerdictEntry& entry : state.queue) {
        const StewardLapEvidence& v = entry.evidence;
        off_track_measured = off_track_measured || v.off_track != "unknown";
        recent.push_back(core::Json{
            {"policy", v.policy},
            {"lap", v.lap},
            {"lapStartS", v.lap_start_s},
            {"lapEndS", v.lap_end_s},
            {"validity", v.validity == StewardValidity::valid     ? "valid"
                         : v.validity == StewardValidity::invalid ? "invalid"
                                                                  : "unknown"},
            {"reason", reason_json_name(v.reason)},
            {"nativeTimeMs", v.native_time_ms ? core::Json(*v.native_time_ms) : core::Json(nullptr)},
            {"offTrack", v.off_track},
        });
    }
    out["recent"] = std::move(recent);
    out["offTrackMeasured"] = off_track_measured;
    out["rigQualified"] = state.rig_qualified;
    auto count = [&](StewardReason reason) { return state.counters[static_cast<std::size_t>(reason)]; };
    out["outcomes"] = core::Json{
        {"valid", count(StewardReason::native_closure_confirmed)},
        {"observedInvalidation", count(StewardReason::observed_invalidation)},
        {"trackLimitsExceeded", count(StewardReason::track_limits_exceeded)},
        {"nativeCountRejected", count(StewardReason::native_count_rejected)},
        {"startNotObserved", count(StewardReason::start_not_observed)},
        {"coverageUnavailable", count(StewardReason::coverage_unavailable)},
        {"closureUnattributed", count(StewardReason::native_closure_unattributed)},
        {"timeWithheld", count(StewardReason::time_withheld)},
        {"limitsNotPoliced", count(StewardReason::limits_not_policed)},
        {"judgedUnpoliced", state.counters[kJudgedUnpolicedCounter]},
    };
    out["limitsPoliced"] = state.limits_policed ? core::Json(*state.limits_policed) : core::Json(nullptr);
    out["gameInMenus"] = state.game_in_menus ? core::Json(*state.game_in_menus) : core::Json(nullptr);
    return out;
}

void summarise_steward_stint(StewardState& state) {
    StewardCounters up{};
    for (std::size_t i = 0; i < up.size(); ++i) {
        // A revision can lower a counter below its baseline: from 10 valid at the last summary to
        // 9 now gives 0 rather than a wrapped value.
        up[i] = state.counters[i] > state.baseline[i] ? state.counters[i] - state.baseline[i] : 0;
    }
    std::uint64_t judged_sum = 0;
    // The unpoliced counter lies behind the reason counters and is left out, because those laps
    // are already counted under their reason.
    for (std::size_t i = 0; i < kJudgedUnpolicedCounter; ++i) judged_sum += up[i];
    const std::uint64_t judged = std::min<std::uint64_t>(judged_sum, kCounterMax);
    state.baseline = state.counters;
    auto count = [&](StewardReason reason) { return static_cast<std::uint64_t>(up[static_cast<std::size_t>(reason)]); };
    if (judged > 0) {
        core::log::event(steward_log(), Level::info, "LMU steward verdicts for the observation",
                         {{"judged", judged},
                          {"valid", count(StewardReason::native_closure_confirmed)},
                          {"observed_invalidation", count(StewardReason::observed_invalidation)},
                          {"track_limits_exceeded", count(StewardReason::track_limits_exceeded)},
                          {"native_count_rejected", count(StewardReason::native_count_rejected)},
                          {"start_not_observed", count(StewardReason::start_not_observed)},
                          {"coverage_unavailable", count(StewardReason::coverage_unavailable)},
                          {"closure_unattributed", count(StewardReason::native_closure_unattributed)},
                          {"time_withheld", count(StewardReason::time_withheld)},
                          {"limits_not_policed", count(StewardReason::limits_not_policed)}});
    }
    const std::uint64_t unvouched = std::min<std::uint64_t>(
        count(StewardReason::coverage_unavailable) + count(StewardReason::native_closure_unattributed), kCounterMax);
    // Reported only from five laps on and when more than half lack vouching: with 6 judged, 3
    // unvouched is not enough but 4 is.
    if (judged > 4 && judged < 2 * unvouched) {
        core::log::event(steward_log(), Level::error, "LMU steward could not vouch for most laps",
                         {{"judged", judged},
                          {"unvouched", unvouched},
                          {"coverage_unavailable", count(StewardReason::coverage_unavailable)},
                          {"closure_unattributed", count(StewardReason::native_closure_unattributed)}});
    }
    reset_steward(state);
}

}  // namespace zv::kernel
