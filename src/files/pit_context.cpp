/*
 * Collects on-track stints for each segment while a file is read, then judges laps against them.
 * observe_pit_sample turns changes of the pit state into stints, and classify_lap_pit_context
 * looks for one that holds the whole lap. Laps should be classified only after their segment's
 * records are in, since an open stint has no end and covers any later lap.
 */
#include "files/pit_context.hpp"

namespace zv::files {

namespace {

telemetry::PitContext unknown(std::string_view reason) {
    telemetry::PitContext context;
    context.state = "unknown";
    context.reason = std::string(reason);
    return context;
}

}  // namespace

void PitContextDetector::observe_pit_sample(std::uint64_t record, std::uint32_t segment,
                                            std::optional<bool> on_pit_road) {
    if (!on_pit_road) return;
    Segment& s = segments_[segment];
    // Past the limit each further sample only sets the flag again; the stints already kept no
    // longer matter, because a flag is looked at first.
    if (s.closed.size() >= kMaxStintsPerSegment) {
        mark_pit_segment_flag(segment, kPitChannelUnavailable);
        return;
    }
    const bool in_pits = *on_pit_road;
    // The first known state opens a stint without a start if the car is on track. With on track at
    // record 0, pits at 500 and track again at 620, the stints are "up to 500" and "from 620": a
    // lap from 100 to 480 is on track, one from 480 to 640 is not.
    if (!s.last_on_pit_road) {
        if (!in_pits) s.open = Stint{};
    } else if (!*s.last_on_pit_road && in_pits) {
        // A stint opened before this detector saw the segment has no start.
        Stint closed = s.open.value_or(Stint{});
        closed.end = record;
        s.closed.push_back(closed);
        s.open.reset();
    } else if (*s.last_on_pit_road && !in_pits) {
        s.open = Stint{record, std::nullopt};
    }
    s.last_on_pit_road = in_pits;
}

void PitContextDetector::mark_pit_segment_flag(std::uint32_t segment, std::string_view flag) {
    flags_[segment] = std::string(flag);
}

telemetry::PitContext PitContextDetector::classify_lap_pit_context(
    const std::optional<telemetry::DivuveddLapChronology>& chronology) const {
    if (!chronology) return unknown(kChronologyUnavailable);
    const std::uint32_t segment = chronology->source_segment;
    if (const auto flag = flags_.find(segment); flag != flags_.end()) return unknown(flag->second);
    const auto found = segments_.find(segment);
    // Absent states create no entry, so a segment that never had a known state ends here.
    if (found == segments_.end()) return unknown(kPitChannelUnavailable);

    // A missing bound is open, and touching a bound still counts as inside.
    const auto covers = [&](const Stint& stint) {
        return (!stint.start || *stint.start <= chronology->source_lap_start) &&
               (!stint.end || *stint.end >= chronology->source_lap_end);
    };
    const Segment& s = found->second;
    const Stint* holder = nullptr;
    for (const Stint& stint : s.closed) {
        if (covers(stint)) {
            holder = &stint;
            break;
        }
    }
    if (holder == nullptr && s.open && covers(*s.open)) holder = &*s.open;

    telemetry::PitContext context;
    if (holder == nullptr) {
        context.state = "pit_or_transition";
        return context;
    }
    context.state = "on_track";
    context.stint_start_sample = holder->start;
    context.stint_end_sample = holder->end;
    return context;
}

}  // namespace zv::files
