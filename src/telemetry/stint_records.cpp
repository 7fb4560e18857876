/*
 * Turns stint summaries, tyre snapshots and sector times into JSON, either as text or as a JSON
 * value. The writers for wheels, snapshots and sectors are templates over the sink, so one list of
 * keys and fields serves both forms and the two cannot drift apart. The public functions choose
 * the sink, run the writer and finish the object.
 */
#include "telemetry/stint_records.hpp"

#include "telemetry/json_form.hpp"

namespace zv::telemetry {

namespace {

// Tied to the text sink, since a stint summary is written only as text here. The keys are part of
// the stored form, so renaming one also affects whoever reads text stored earlier.
void write_corner_averages(TextObject& s, const StintCornerAverages& c) {
    s.integer("cornerIndex", c.corner_index);
    s.f32("avgEntrySpeed", c.avg_entry_speed);
    s.f32("avgApexSpeed", c.avg_apex_speed);
    s.f32("avgExitSpeed", c.avg_exit_speed);
    s.f32("avgMaxLatG", c.avg_max_lat_g);
    s.f32("avgSteeringCorrections", c.avg_steering_corrections);
    s.f32("brakePointStdDev", c.brake_point_std_dev);
    s.f32("avgPeakBrake", c.avg_peak_brake);
    s.f32("avgTrailBrakeScore", c.avg_trail_brake_score);
    s.f32("avgAbsPct", c.avg_abs_pct);
    // The one optional field goes through the nullable writer, so its key is still written when no
    // lap gave a value.
    nullable_f32(s, "avgTcPct", c.avg_tc_pct);
}

template <class Sink>
void write_wheel(Sink& s, const TireCornerData& w) {
    s.f32("tempL", w.temp_l);
    s.f32("tempM", w.temp_m);
    s.f32("tempR", w.temp_r);
    s.f32("tempCarcass", w.temp_carcass);
    s.f32("pressure", w.pressure);
    s.f32("wearAvg", w.wear_avg);
}

template <class Sink>
void write_snapshot(Sink& s, const TireSnapshot& t) {
    s.f32("lapDistPct", t.lap_dist_pct);
    s.object("lf", [&](Sink& w) { write_wheel(w, t.lf); });
    s.object("rf", [&](Sink& w) { write_wheel(w, t.rf); });
    s.object("lr", [&](Sink& w) { write_wheel(w, t.lr); });
    s.object("rr", [&](Sink& w) { write_wheel(w, t.rr); });
}

template <class Sink>
void write_sector(Sink& s, const SectorTime& t) {
    s.integer("sectorNum", t.sector_num);
    s.integer("timeMs", t.time_ms);
}

}  // namespace

std::string serialize_stint_summary(const StintSummary& summary) {
    std::string out;
    // Only a starting capacity; the text grows past it as corners are added.
    out.reserve(128);
    TextObject s(out);
    s.integer("stintNumber", summary.stint_number);
    s.integer("bestLapMs", summary.best_lap_ms);
    s.integer("avgLapMs", summary.avg_lap_ms);
    s.f32("lapTimeStdDevMs", summary.lap_time_std_dev_ms);
    s.f32("consistencyScore", summary.consistency_score);
    s.f32("improvementTrend", summary.improvement_trend);
    s.object_array("cornerMetrics", summary.corner_metrics, write_corner_averages);
    s.integer("validLapsUsed", summary.valid_laps_used);
    // The sink writes into `out`, so the object has to be finished before `out` is returned.
    s.finish();
    return out;
}

void serialize_tire_corner_data(std::string& out, const TireCornerData& wheel) {
    TextObject s(out);
    write_wheel(s, wheel);
    s.finish();
}

std::string tire_snapshots_to_text(const std::vector<TireSnapshot>& snapshots) {
    std::string out;
    // The sink type is spelled out because the bare name of a function template is not a callable
    // that can be passed on.
    TextObject::append_object_array(out, snapshots, write_snapshot<TextObject>);
    return out;
}

core::Json tire_snapshots_to_json(const std::vector<TireSnapshot>& snapshots) {
    return ValueObject::make_object_array(snapshots, write_snapshot<ValueObject>);
}

std::string sector_times_to_text(const LapSectorTimes& times) {
    std::string out;
    TextObject s(out);
    s.object_array("sectors", times.sectors, [](TextObject& o, const SectorTime& t) { write_sector(o, t); });
    s.finish();
    return out;
}

core::Json sector_times_to_json(const LapSectorTimes& times) {
    ValueObject s;
    s.object_array("sectors", times.sectors, [](ValueObject& o, const SectorTime& t) { write_sector(o, t); });
    return s.finish();
}

}  // namespace zv::telemetry
