/*
 * Turns a NativePositions value into one JSON object, appended to a string or written to a
 * FrameBuffer. The string version does the work: it writes the top-level keys in a fixed order,
 * hands the row arrays to a row function, and adds the track and session objects when they are
 * present. Both row shapes share the helpers for pits, driver, provenance and out-lap state, so
 * they treat those alike.
 */
#include "overlays/positions_payload.hpp"

namespace zv::overlays {

namespace {

// The runtime's records keep provenance as a kind byte: 0 measured, 1
// derived, anything else absent with the record's reason.
template <class T>
ObservedValue<T> observed_of(std::uint8_t kind, T value, std::uint8_t reason) {
    // The value matters for kinds 0 and 1, the reason for the rest; the other argument is ignored.
    // Kinds 2 and 200 both end up absent.
    if (kind == 0) return ObservedValue<T>::measured(value);
    if (kind == 1) return ObservedValue<T>::derived(value);
    return ObservedValue<T>::absent(absence_reason_of(reason));
}

ObservedValue<float> lap_time_of(const ValidatedLap& lap) { return observed_of(lap.tag, lap.seconds, lap.reason); }

ObservedValue<bool> in_pits_of(const PitRoadObservation& pit) {
    switch (pit.status) {
    case PitRoadStatus::measured: return ObservedValue<bool>::measured(pit.on_pit_road);
    case PitRoadStatus::derived: return ObservedValue<bool>::derived(pit.on_pit_road);
    case PitRoadStatus::absent: break;
    }
    // Reached for absent and also for a status outside the three cases, so an unexpected value
    // becomes absent instead of a made-up true or false.
    return ObservedValue<bool>::absent(absence_reason_of(pit.absence_reason));
}

void write_driver(PayloadWriter& w, const std::optional<LabelRecord>& driver) {
    if (!driver) return;
    w.object("driver", [&](PayloadWriter& d) {
        d.optional_text("name", driver->driver_name);
        d.optional_text("number", driver->car_number);
        d.optional_text("classColor", driver->class_colour);
        d.optional_integer("irating", driver->irating);
        // These two keys are left out when the record has no value, so the optionals are not
        // dereferenced empty.
        if (driver->class_short_name) d.text("className", *driver->class_short_name);
        if (driver->licence) d.text("license", *driver->licence);
    });
}

// "stops" and "lastStop" are left out for a car the tracker does not follow,
// null while nothing is known, and the value otherwise.
void write_stops(PayloadWriter& w, const CarPitMarks& marks) {
    if (!marks.tracked) return;
    // Until pit_observed is set, null goes out instead of a misleading 0. Once it is set, a car
    // with no visits gets a real 0.
    w.optional_integer("stops", marks.pit_observed ? std::optional<std::uint32_t>(marks.pit_visits) : std::nullopt);
}

void write_last_stop(PayloadWriter& w, const CarPitMarks& marks) {
    if (!marks.tracked) return;
    // Presence has to be tested first, because valid is read through the optional. A visit that is
    // not valid is written as null, like no visit.
    if (!marks.last_visit || !marks.last_visit->valid) {
        w.null("lastStop");
        return;
    }
    w.object("lastStop", [&](PayloadWriter& s) {
        s.integer("lap", marks.last_visit->lap);
        s.f64("seconds", marks.last_visit->duration_s);
    });
}

// An exit on an earlier lap does not count, and neither does a car with no recorded exit.
bool on_out_lap(const CarPitMarks& marks) { return marks.pit_exit && marks.pit_exit->is_current_lap; }

void write_position_row(PayloadWriter& w, const PositionRow& row) {
    static constexpr std::string_view tyres[] = {"S", "M", "H", "W"};
    const StandingsRow& s = row.standings;
    w.integer("position", s.position);
    w.boolean("isPlayer", s.is_player);
    w.observed("lapDistanceM", observed_of(s.distance_kind, s.distance_m, s.distance_reason));
    w.observed("inPits", in_pits_of(s.in_pits));
    w.observed("completedLaps", observed_of(s.laps_kind, s.laps, s.laps_reason));
    w.observed("lastLapTimeS", lap_time_of(s.last_lap));
    w.gap("gapSeconds", gap_value_of(row.gap));
    w.gap("interval", gap_value_of(row.interval));
    write_stops(w, row.marks);
    w.flag("outLap", on_out_lap(row.marks));
    write_last_stop(w, row.marks);
    w.flag("slow", row.marks.slow);
    w.flag("unranked", s.unranked);
    write_driver(w, row.driver);
    if (row.class_position) w.integer("classPosition", *row.class_position);
    if (row.best_lap) w.observed("bestLapTimeS", lap_time_of(*row.best_lap));
    w.flag("classBestLap", row.class_best_lap);
    if (s.make) w.text("carMake", *s.make);
    // The enumerator's value is the index, so tyres must keep the order of TyreClass. The table
    // has no entry for other, which is why it is filtered out first.
    if (s.tyre != TyreClass::other) w.text("tyre", tyres[static_cast<std::size_t>(s.tyre)]);
}

void write_neighbour_row(PayloadWriter& w, const NeighbourRow& row) {
    static constexpr std::string_view sides[] = {"aheadAroundLap", "behindAroundLap", "sameObservedPosition",
                                                 "halfLapAmbiguous"};
    const TrackRelativeRow& t = row.track;
    // Stricter than observed_of: any kind but 0, including 1, becomes absent with a default
    // reason.
    w.observed("nativePosition", t.position_kind == 0 ? ObservedValue<std::uint32_t>::measured(t.position)
                                                      : ObservedValue<std::uint32_t>::absent({}));
    w.observed("lapDistanceM", observed_of(t.lap_distance_kind, t.lap_distance_m, 0));
    // Worked out from the two cars' distances: never the simulator's own reading.
    w.observed("shortestArcM", ObservedValue<double>::derived(t.shortest_arc_m));
    // Indexed by the value of t.side, so a side added to the enum needs its name in the same place
    // in the table.
    w.text("side", sides[static_cast<std::size_t>(t.side)]);
    w.observed("completedLapCounterDelta", observed_of(t.completed_lap_counter_delta.tag,
                                                       t.completed_lap_counter_delta.laps,
                                                       t.completed_lap_counter_delta.reason));
    w.observed("inPits", in_pits_of(t.pit_road));
    w.flag("slow", row.marks.slow);
    write_driver(w, row.driver);
    if (row.class_position) w.integer("classPosition", *row.class_position);
    w.gap("gapSeconds", gap_value_of(row.gap));
    w.observed("lastLapTimeS", lap_time_of(t.last_lap));
    if (row.make) w.text("carMake", *row.make);
    w.flag("outLap", on_out_lap(row.marks));
    write_last_stop(w, row.marks);
}

void write_track(PayloadWriter& w, const std::expected<TrackNeighbours, TrackRelativeReason>& track) {
    w.object("track", [&](PayloadWriter& t) {
        // An error gives an object with just kind and reason. The return is needed because the
        // lines below read the value, which an error does not have.
        if (!track) {
            t.text("kind", "unavailable");
            t.text("reason", track_relative_reason_text(track.error()));
            return;
        }
        t.text("kind", "available");
        t.text("policy", track->policy);
        t.text("scope", track->scope);
        t.text("population", track->population);
        t.freshness("freshness", track->freshness);
        t.coherence("coherence", track->coherence);
        t.observed("trackLengthM", track->track_length_m);
        t.observed("playerLapDistanceM", track->player_lap_distance_m);
        t.array("rows", track->rows, write_neighbour_row);
        t.integer("omittedRows", track->omitted_rows);
        t.integer("excludedRows", track->excluded_rows);
    });
}

void write_session(PayloadWriter& w, const PositionsSession& session) {
    static constexpr std::string_view types[] = {"practice", "qualify", "race", "warmup", "testing", "unknown"};
    w.object("session", [&](PayloadWriter& s) {
        // The enumerator's value picks the name: 0 gives practice, 2 gives race.
        s.text("sessionType", types[static_cast<std::size_t>(session.session_type)]);
        s.remaining("remainingTimeS", session.remaining_time_s, "unknown");
        s.optional_integer("lap", session.lap);
        s.remaining("totalLaps", session.total_laps, "unknown");
    });
}

}  // namespace

void write_native_positions(const NativePositions& positions, std::string& out) {
    // Text already in out is kept, so a caller that wants the payload alone passes an empty
    // string.
    out += '{';
    PayloadWriter w(out);
    w.text("kind", positions.kind == PositionsKind::native_standings ? "nativeStandings" : "nativePositionNeighbors");
    w.text("scope", "overallNativePositions");
    w.text("population", "nativePresentVehiclesWithObservedPositions");
    w.freshness("freshness", positions.freshness);
    w.array("rows", positions.rows, write_position_row);
    w.integer("omittedRows", positions.omitted_rows);
    // Two levels of presence: with no track set the key is missing, while a track that holds an
    // error is still written, with kind unavailable.
    if (positions.track) write_track(w, *positions.track);
    if (positions.session) write_session(w, *positions.session);
    out += '}';
}

// Hands the string version to write_payload_capped as the body writer and passes its error on to
// the caller.
std::expected<void, FrameWriteError> write_native_positions(const NativePositions& positions, FrameBuffer& frame) {
    return write_payload_capped<NativePositions>(positions, frame, write_native_positions);
}

}  // namespace zv::overlays
