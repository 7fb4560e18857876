/*
 * Writes the standings rows or the track neighbours' payload as JSON, and converts the live
 * session's type and limits into the shapes the payload uses. The top-level writer emits the rows,
 * then the track and session parts when they are there. Row writers share the helpers for lap
 * times, pit state, driver labels and stops, so the same field looks alike in both kinds of row. A
 * value that is known to be missing is written as an absent observation or null, while an optional
 * part that does not apply has no key at all.
 */
#include "readout/frame/positions_payload.hpp"

#include <cmath>

namespace zv::readout {

namespace {

// The runtime's records keep provenance as a kind byte: 0 measured, 1
// derived, anything else absent with the record's reason.
template <class T>
ChannelObservation<T> observed_of(std::uint8_t kind, T value, std::uint8_t reason) {
    if (kind == 0) return ChannelObservation<T>::measured(value);
    if (kind == 1) return ChannelObservation<T>::derived(value);
    return ChannelObservation<T>::absent(absence_reason_of(reason));
}

// The lap's tag serves as the kind byte, so the seconds are used just for tags 0 and 1.
ChannelObservation<float> lap_time_of(const ValidatedLap& lap) { return observed_of(lap.tag, lap.seconds, lap.reason); }

ChannelObservation<bool> in_pits_of(const PitRoadObservation& pit) {
    switch (pit.status) {
    case PitRoadStatus::measured: return ChannelObservation<bool>::measured(pit.on_pit_road);
    case PitRoadStatus::derived: return ChannelObservation<bool>::derived(pit.on_pit_road);
    case PitRoadStatus::absent: break;
    }
    // Reached when the status is absent; the on_pit_road flag is then ignored, so a car is not
    // reported as out of the pits merely because nothing is known.
    return ChannelObservation<bool>::absent(absence_reason_of(pit.absence_reason));
}

void write_driver(FrameJson& w, const std::optional<LabelRecord>& driver) {
    if (!driver) return;
    // A missing label adds nothing to the run's bound. The bound has to count each text written
    // below, so a new text member needs its size added as well.
    const auto size = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
    w.key("driver");
    // The labels' texts are a few dozen bytes together: one run.
    w.run(kSmallRunBound + size(driver->driver_name) + size(driver->car_number) + size(driver->class_colour) +
              size(driver->class_short_name) + size(driver->licence),
          [&](auto& d) {
              d.begin_object();
              d.member("name", driver->driver_name);
              d.member("number", driver->car_number);
              d.member("classColor", driver->class_colour);
              d.member("irating", driver->irating);
              if (driver->class_short_name) d.member("className", *driver->class_short_name);
              if (driver->licence) d.member("license", *driver->licence);
              d.end_object();
          });
}

// "stops" and "lastStop" are left out for a car the tracker does not follow,
// null while nothing is known, and the value otherwise.
void write_stops(FrameJson& w, const CarPitMarks& marks) {
    if (!marks.tracked) return;
    // Zero visits is a real count once the pits have been observed; before that the member holds
    // no value.
    w.member("stops", marks.pit_observed ? std::optional<std::uint32_t>(marks.pit_visits) : std::nullopt);
}

void write_last_stop(FrameJson& w, const CarPitMarks& marks) {
    if (!marks.tracked) return;
    // A visit that is recorded but not marked valid is treated like no visit at all.
    if (!marks.last_visit || !marks.last_visit->valid) {
        w.key("lastStop");
        w.null();
        return;
    }
    write_object(w, "lastStop", [&](FrameJson& s) {
        s.member("lap", marks.last_visit->lap);
        s.member("seconds", marks.last_visit->duration_s);
    });
}

// True just while the recorded exit belongs to the current lap; a car without a recorded exit is
// not on an out lap.
bool on_out_lap(const CarPitMarks& marks) { return marks.pit_exit && marks.pit_exit->is_current_lap; }

void write_position_row(FrameJson& w, const PositionRow& row) {
    static constexpr std::string_view tyres[] = {"S", "M", "H", "W"};
    const StandingsRow& s = row.standings;
    w.member("position", s.position);
    w.member("isPlayer", s.is_player);
    w.member("lapDistanceM", observed_of(s.distance_kind, s.distance_m, s.distance_reason));
    w.member("inPits", in_pits_of(s.in_pits));
    w.member("completedLaps", observed_of(s.laps_kind, s.laps, s.laps_reason));
    w.member("lastLapTimeS", lap_time_of(s.last_lap));
    w.member("gapSeconds", gap_value_of(row.gap));
    w.member("interval", gap_value_of(row.interval));
    write_stops(w, row.marks);
    // Flags are written only when true, so for a reader a missing "outLap", "slow" or "unranked"
    // means false.
    write_flag(w, "outLap", on_out_lap(row.marks));
    write_last_stop(w, row.marks);
    write_flag(w, "slow", row.marks.slow);
    write_flag(w, "unranked", s.unranked);
    write_driver(w, row.driver);
    // Class position, best lap and make have no absent form here: without a value the key is left
    // out.
    if (row.class_position) w.member("classPosition", *row.class_position);
    if (row.best_lap) w.member("bestLapTimeS", lap_time_of(*row.best_lap));
    write_flag(w, "classBestLap", row.class_best_lap);
    if (s.make) w.member("carMake", *s.make);
    // The class's number picks the letter from the four above, so `other` has to be kept out of
    // the lookup.
    if (s.tyre != TyreClass::other) w.member("tyre", tyres[static_cast<std::size_t>(s.tyre)]);
}

void write_neighbour_row(FrameJson& w, const NeighbourRow& row) {
    static constexpr std::string_view sides[] = {"aheadAroundLap", "behindAroundLap", "sameObservedPosition",
                                                 "halfLapAmbiguous"};
    const TrackRelativeRow& t = row.track;
    // Only kind 0 counts as measured here. There is no derived form, and any other kind becomes
    // absent with the default reason.
    w.member("nativePosition", t.position_kind == 0 ? ChannelObservation<std::uint32_t>::measured(t.position)
                                                    : ChannelObservation<std::uint32_t>::absent({}));
    // The reason is passed as a constant 0, so an absent distance carries that reason whatever the
    // cause.
    w.member("lapDistanceM", observed_of(t.lap_distance_kind, t.lap_distance_m, 0));
    // Worked out from the two cars' distances: never the simulator's own reading.
    w.member("shortestArcM", ChannelObservation<double>::derived(t.shortest_arc_m));
    // Indexed by the enum's number without a check, so a new side needs its word at the same place
    // in the table.
    w.member("side", sides[static_cast<std::size_t>(t.side)]);
    w.member("completedLapCounterDelta", observed_of(t.completed_lap_counter_delta.tag,
                                                     t.completed_lap_counter_delta.laps,
                                                     t.completed_lap_counter_delta.reason));
    w.member("inPits", in_pits_of(t.pit_road));
    write_flag(w, "slow", row.marks.slow);
    write_driver(w, row.driver);
    if (row.class_position) w.member("classPosition", *row.class_position);
    w.member("gapSeconds", gap_value_of(row.gap));
    w.member("lastLapTimeS", lap_time_of(t.last_lap));
    if (row.make) w.member("carMake", *row.make);
    write_flag(w, "outLap", on_out_lap(row.marks));
    // Unlike a standings row, a neighbour row gives the last stop without the count of stops.
    write_last_stop(w, row.marks);
}

void write_track(FrameJson& w, const std::expected<TrackNeighbours, TrackRelativeReason>& track) {
    write_object(w, "track", [&](FrameJson& t) {
        // On failure the object holds just the kind and the reason. The early return leaves this
        // lambda alone, and write_object still closes the object.
        if (!track) {
            t.member("kind", FrameWord("unavailable"));
            t.member("reason", track_relative_reason_text(track.error()));
            return;
        }
        t.member("kind", FrameWord("available"));
        t.member("policy", track->policy);
        t.member("scope", track->scope);
        t.member("population", track->population);
        t.member("freshness", track->freshness);
        t.member("coherence", track->coherence);
        t.member("trackLengthM", track->track_length_m);
        t.member("playerLapDistanceM", track->player_lap_distance_m);
        write_object_array(t, "rows", track->rows, write_neighbour_row);
        t.member("omittedRows", track->omitted_rows);
        t.member("excludedRows", track->excluded_rows);
    });
}

void write_session(FrameJson& w, const PositionsSession& session) {
    write_object(w, "session", [&](FrameJson& s) {
        s.member("sessionType", session.session_type);
        // "unknown" is this payload's wording for a limit that is neither bounded nor unlimited;
        // no "value" follows it or "unlimited".
        write_remaining(s, "remainingTimeS", session.remaining_time_s, "unknown");
        s.member("lap", session.lap);
        write_remaining(s, "totalLaps", session.total_laps, "unknown");
    });
}

}  // namespace

InfoSessionType info_session_type(live::SessionKindTag tag) {
    switch (tag) {
    case live::SessionKindTag::practice: return InfoSessionType::practice;
    case live::SessionKindTag::offline_testing: return InfoSessionType::testing;
    case live::SessionKindTag::qualifying: return InfoSessionType::qualify;
    case live::SessionKindTag::race: return InfoSessionType::race;
    case live::SessionKindTag::warmup: return InfoSessionType::warmup;
    // These two share the fallback after the switch. With no default label, a compiler can warn
    // when a tag is added without a case.
    case live::SessionKindTag::other:
    case live::SessionKindTag::unknown: break;
    }
    return InfoSessionType::unknown;
}

SessionRemaining<double> remaining_seconds_of(const live::SessionLimit& limit) {
    switch (limit.state) {
    case live::LimitState::valid:
        // A limit marked valid is still checked: NaN, infinity or a negative number falls through
        // to the default result. Zero passes and means that nothing is left.
        if (std::isfinite(limit.value) && limit.value >= 0.0) return {RemainingForm::bounded, limit.value};
        break;
    case live::LimitState::unbounded: return {RemainingForm::unlimited, 0.0};
    case live::LimitState::invalid: break;
    }
    return {};
}

SessionRemaining<std::uint32_t> remaining_laps_of(const live::SessionLimit& limit) {
    switch (limit.state) {
    case live::LimitState::valid:
        // The upper limit is the largest 32-bit value, because converting a larger double would be
        // undefined. The cast drops the fraction, so 12.7 laps become 12.
        if (std::isfinite(limit.value) && limit.value >= 0.0 && limit.value <= 4'294'967'295.0) {
            return {RemainingForm::bounded, static_cast<std::uint32_t>(limit.value)};
        }
        break;
    case live::LimitState::unbounded: return {RemainingForm::unlimited, 0};
    case live::LimitState::invalid: break;
    }
    return {};
}

void write_json(FrameJson& w, const NativePositions& positions) {
    w.begin_object();
    w.member("kind", std::string_view(positions.kind == PositionsKind::native_standings ? "nativeStandings"
                                                                                         : "nativePositionNeighbors"));
    w.member("scope", FrameWord("overallNativePositions"));
    w.member("population", FrameWord("nativePresentVehiclesWithObservedPositions"));
    w.member("freshness", positions.freshness);
    write_object_array(w, "rows", positions.rows, write_position_row);
    w.member("omittedRows", positions.omitted_rows);
    // Two levels of absence meet here. Without a track entry there is no "track" key, while an
    // entry that holds an error still writes the key, with kind "unavailable" and its reason.
    if (positions.track) write_track(w, *positions.track);
    if (positions.session) write_session(w, *positions.session);
    w.end_object();
}

}  // namespace zv::readout
