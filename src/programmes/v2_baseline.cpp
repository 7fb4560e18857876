/*
 * Freezes the clean laps and reference traces that a programme is measured against. Plans without
 * a version 2 primary measure keep the given laps as they are; for the others each lap must be
 * verified in storage, the fastest sectors are picked across the remaining laps, and the telemetry
 * of the laps behind those sectors is read as traces. Missing or unusable data makes the baseline
 * smaller rather than failing it, while a storage error ends the whole freeze. Trace reading is
 * bounded by a count and a time window.
 */
#include "programmes/v2_baseline.hpp"

#include "core/try.hpp"
#include "history/display_samples.hpp"
#include "programmes/program_combo.hpp"
#include "storage/sessions/clean_lap_reads.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace zv::programmes {

namespace {

using storage::TrackSurface;

// Takes what follows the last colon: "iracing:123" gives "123", and a key without a colon is
// returned whole.
std::string_view last_key_part(std::string_view key) {
    const auto colon = key.rfind(':');
    return colon == std::string_view::npos ? key : key.substr(colon + 1);
}

std::string_view first_key_part(std::string_view key) { return key.substr(0, key.find(':')); }

// A signed 32-bit decimal: an optional sign, then digits only.
std::optional<std::int32_t> key_number(std::string_view text) {
    // from_chars does not accept a leading plus, so it is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text == "-") return std::nullopt;
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: the error covers text that is no number or does not fit 32 bits, the
    // end position refuses trailing characters such as "12a".
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool has_v2_primary(std::span<const programme_model::PlannedStint> stints) {
    return std::any_of(stints.begin(), stints.end(),
                       [](const auto& stint) { return programme_model::measure_version(stint.primary.measure) == 2; });
}

// Builds the ideal lap from the laps that fit the conditions, taking each sector from the lap that
// was fastest there. Laps of 30000/41000, 31000/40000 and 30500/40500 ms give 30000 from the first
// and 40000 from the second.
std::optional<std::vector<IdealSector>> ideal_sectors_of_group(std::span<const CleanLap> laps,
                                                                const TrackConditions& conditions) {
    std::vector<const CleanLap*> eligible;
    std::map<std::size_t, std::size_t> by_count;
    for (const auto& lap : laps) {
        if (lap.sector_times_ms.empty()) continue;
        // A zero sector would win every comparison below, so one such sector excludes the whole
        // lap.
        if (std::any_of(lap.sector_times_ms.begin(), lap.sector_times_ms.end(), [](auto ms) { return ms == 0; })) {
            continue;
        }
        if (!conditions_compatible(lap, conditions, kBaselineToleranceC)) continue;
        eligible.push_back(&lap);
        ++by_count[lap.sector_times_ms.size()];
    }
    // The most laps; on a tie, more sectors (the map runs upwards).
    std::size_t sectors = 0;
    std::size_t most = 0;
    for (const auto& [count, number] : by_count) {
        if (number >= most) {
            most = number;
            sectors = count;
        }
    }
    std::vector<const CleanLap*> kept;
    // Only laps with the same number of sectors can be compared position by position.
    for (const auto* lap : eligible) {
        if (lap->sector_times_ms.size() == sectors) kept.push_back(lap);
    }
    // Also covers the case where no lap was eligible and the chosen sector count is still 0.
    if (kept.size() < 3) return std::nullopt;
    std::vector<IdealSector> ideal;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < sectors; ++i) {
        const CleanLap* best = kept.front();
        for (const auto* lap : kept) {
            // The strict comparison keeps the earlier lap when two are equally fast.
            if (lap->sector_times_ms[i] < best->sector_times_ms[i]) best = lap;
        }
        ideal.push_back(IdealSector{i, best->session_id, best->lap_number, best->sector_times_ms[i]});
        sum += best->sector_times_ms[i];
    }
    if (sum > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    if (std::none_of(kept.begin(), kept.end(), [](const auto* lap) { return clean_lap_time(*lap).has_value(); })) {
        return std::nullopt;
    }
    return ideal;
}

// Turns one stored lap into a trace of track fraction against elapsed time, or nothing if the lap
// lacks telemetry or a usable time. The upper limit on the lap time is what lets the later cast to
// 32 bits keep its value.
std::optional<programme_model::LapTrace> reference_trace(const storage::BaselineLapRow& row, const std::string& session_id,
                                                 std::uint32_t lap_number, const telemetry::ReadBudget& budget) {
    if (!row.telemetry_blob || !row.lap_time_ms || *row.lap_time_ms < 1 ||
        *row.lap_time_ms > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    auto samples = history::decode_display_samples(*row.telemetry_blob, false, budget);
    if (!samples) return std::nullopt;
    std::vector<IdealTracePoint> points;
    points.reserve(samples->samples.size());
    for (const auto& sample : samples->samples) {
        const auto d = sample.find("d");
        const auto ts = sample.find("ts");
        // One sample without a numeric position or time rejects the whole lap; skipping it would
        // leave a gap in the trace.
        if (d == sample.end() || ts == sample.end() || !d->is_number() || !ts->is_number()) return std::nullopt;
        // The stored position is divided down to a fraction: 2500 becomes 0.25.
        points.emplace_back(d->get<double>() / 10000.0, ts->get<double>());
    }
    auto trace = divuved_ideal_trace(session_id, lap_number, static_cast<std::uint32_t>(*row.lap_time_ms),
                                     complete_sector_times(row.sector_times), std::move(points));
    if (!trace) return std::nullopt;
    programme_model::LapTrace out{.session_id = session_id, .lap = lap_number, .sector_ms = trace->sector_times_ms};
    out.points.reserve(trace->points.size());
    for (const auto& [fraction, elapsed] : trace->points) out.points.push_back({fraction, elapsed});
    return out;
}

}  // namespace

// Unknown values mostly count as a match. Temperature decides only when both sides are known and
// finite, and a difference of exactly the tolerance still passes. Empty conditions therefore
// accept every lap.
bool conditions_compatible(const CleanLap& lap, const TrackConditions& conditions, float tolerance_c) {
    if (lap.track_temp_c && conditions.track_temp_c && std::isfinite(*lap.track_temp_c) &&
        std::isfinite(*conditions.track_temp_c) && std::fabs(*lap.track_temp_c - *conditions.track_temp_c) > tolerance_c) {
        return false;
    }
    if (!conditions.surface) return true;
    // A lap of unknown surface is accepted for any wanted surface except wet.
    if (!lap.surface) return *conditions.surface != TrackSurface::wet;
    return *lap.surface == *conditions.surface;
}

// The recorded lap time wins, even if the sectors add up to something else. The sum is made in 64
// bits so that a total too large for the result is refused instead of wrapping.
std::optional<std::uint32_t> clean_lap_time(const CleanLap& lap) {
    if (lap.lap_time_ms) return lap.lap_time_ms;
    if (lap.sector_times_ms.empty()) return std::nullopt;
    std::uint64_t sum = 0;
    for (const auto ms : lap.sector_times_ms) sum += ms;
    if (sum >= (std::uint64_t{1} << 32)) return std::nullopt;
    return static_cast<std::uint32_t>(sum);
}

// Tries all laps as one group first, then the group around each lap's own temperature and surface,
// in input order; the first group that yields sectors is used.
std::optional<std::vector<IdealSector>> find_ideal_sectors(std::span<const CleanLap> laps) {
    if (auto any = ideal_sectors_of_group(laps, TrackConditions{})) return any;
    for (const auto& lap : laps) {
        if (auto own = ideal_sectors_of_group(laps, TrackConditions{lap.track_temp_c, lap.surface})) return own;
    }
    return std::nullopt;
}

storage::Result<FrozenBaseline> freeze_v2_baseline(std::span<const programme_model::PlannedStint> stints,
                                                   std::vector<CleanLap> clean_laps,
                                                   const std::optional<LiveComboKeys>& combo, std::string_view owner,
                                                   std::string_view environment, storage::Connection& connection,
                                                   const core::Clock& clock) {
    FrozenBaseline baseline;
    if (!has_v2_primary(stints)) {
        // Without a version 2 measure the laps pass through unverified, and no traces are read.
        baseline.clean_laps = std::move(clean_laps);
        return baseline;
    }
    // Only iRacing recordings can vouch for a lap: any other simulator's laps are dropped.
    if (!combo || first_key_part(combo->car_key) != "iracing" || first_key_part(combo->track_key) != "iracing") {
        return baseline;
    }
    const auto car_text = last_key_part(combo->car_key);
    const auto track_text = last_key_part(combo->track_key);
    for (auto& lap : clean_laps) {
        // A lap without a number cannot be looked up in storage, so it is left out.
        if (!lap.lap_number) continue;
        const bool verified = ZV_TRY(storage::clean_lap_verified(connection, lap.session_id, *lap.lap_number, owner,
                                                                 environment, car_text, track_text));
        if (verified) baseline.clean_laps.push_back(std::move(lap));
    }
    const auto car_id = key_number(car_text);
    const auto track_id = key_number(track_text);
    // Keys that do not end in numbers still keep the verified laps; only the traces are missing.
    if (!car_id || !track_id) return baseline;
    const auto ideal = find_ideal_sectors(baseline.clean_laps);
    if (!ideal) return baseline;

    // The set reads a lap once even if it holds several of the best sectors. It also fixes the
    // order, by session id and then lap number, which decides who is left out when a limit below
    // is reached.
    std::set<std::pair<std::string, std::uint32_t>> population;
    for (const auto& sector : *ideal) {
        if (sector.lap_number) population.emplace(sector.session_id, *sector.lap_number);
    }
    const auto started = clock.monotonic_now();
    const telemetry::ReadBudget budget{.cancel = {}, .deadline = started + kBaselineTraceReadWindow, .clock = &clock};
    std::size_t read = 0;
    for (const auto& [session_id, lap_number] : population) {
        if (read == kMaxBaselineTraces || clock.monotonic_now() - started >= kBaselineTraceReadWindow) break;
        // Counted before the read, so laps that give no trace use up the limit too.
        ++read;
        const storage::BaselineLapKey key{.session_id = session_id,
                                          .lap_number = lap_number,
                                          .owner = std::string(owner),
                                          .environment = std::string(environment),
                                          .car_id = *car_id,
                                          .track_id = *track_id,
                                          .sim = std::string(first_key_part(combo->track_key))};
        const auto rows = ZV_TRY(storage::baseline_lap_rows(connection, key));
        // The key must name exactly one row; with none or several it is unclear which recording is
        // meant, and the lap is skipped.
        if (rows.size() != 1) continue;
        if (auto trace = reference_trace(rows.front(), session_id, lap_number, budget)) {
            baseline.reference_traces.push_back(std::move(*trace));
        }
    }
    return baseline;
}

}  // namespace zv::programmes
