/*
 * Turns timing-line crossings into a lap-to-lap trend of a class gap. bin_gap_sample stores each
 * accepted sample in the current lap's table, compares it with the same line one lap earlier, and
 * keeps the last three changes in a ring from which form_trend takes the median. Samples must
 * arrive in time order: one that steps back or contradicts the last clears the tables. gap_trend
 * works apart from the tables and recomputes a trend from three stored readings, so that an alert
 * can be checked later against its own evidence.
 */
#include "callouts/gap_alert_trend.hpp"

#include <algorithm>
#include <cmath>

namespace zv::callouts {

namespace {

// A hair under a quarter of a second, so a span of 0.25 s that rounding leaves slightly short
// still passes.
constexpr double kMinTrendSpanS = 0.249999999;
constexpr double kGapAgreement = 1e-7;

bool finite(double x) { return std::isfinite(x); }

}  // namespace

void sort_gap_readings(std::array<GapLineReading, 3>& readings) {
    std::ranges::sort(readings, [](const GapLineReading& a, const GapLineReading& b) {
        // A total order gives NaN a place too, which keeps the sort well defined before
        // median_lap_change has rejected such values.
        return std::strong_order(a.next_follow, b.next_follow) < 0;
    });
}

std::optional<double> median_lap_change(std::array<GapLineReading, 3> readings) {
    // Sorted first so that the last minus the first entry is the whole span. Changes of 0.4, 0.2
    // and 0.6 give 0.4; with -0.1 among them there is no trend, and a change of exactly zero fits
    // neither sign.
    sort_gap_readings(readings);
    std::array<double, 3> changes{};
    for (std::size_t i = 0; i < 3; ++i) {
        changes[i] = readings[i].change();
        if (!finite(changes[i]) || !finite(readings[i].next_follow)) return std::nullopt;
    }
    const bool growing = std::ranges::all_of(changes, [](double c) { return c > 0.0; });
    const bool closing = std::ranges::all_of(changes, [](double c) { return c < 0.0; });
    if (!growing && !closing) return std::nullopt;
    if (!(readings[2].next_follow - readings[0].next_follow >= kMinTrendSpanS)) return std::nullopt;
    std::ranges::sort(changes);
    return changes[1];
}

std::optional<double> gap_trend(const GapTrendState& state, const GapTrendContext& context) {
    if (!(context.key == state.key) || !finite(state.base_time)) return std::nullopt;
    const double now = context.current_time;
    for (std::size_t i = 0; i < 3; ++i) {
        const GapLineReading& r = state.readings[i];
        if (r.row >= kGapLines || r.next_row != r.row) return std::nullopt;
        if (!finite(r.lead) || !finite(r.follow) || !finite(r.next_lead) || !finite(r.next_follow)) {
            return std::nullopt;
        }
        if (r.follow < r.lead || r.next_follow < r.next_lead || r.lead < state.base_time ||
            r.next_lead < state.base_time) {
            return std::nullopt;
        }
        // The largest lap number is refused before adding one, which would wrap to zero.
        if (r.lap == UINT32_MAX || r.next_lap != r.lap + 1 || !(r.next_follow > r.follow)) return std::nullopt;
        if (!(r.next_follow <= now) || !(now - r.next_follow <= kTrendWindowS)) return std::nullopt;
        for (std::size_t j = 0; j < i; ++j) {
            const GapLineReading& e = state.readings[j];
            // Two readings of one line must be stored with the older lap first.
            if (e.row == r.row && e.next_lap > r.next_lap) return std::nullopt;
        }
    }
    return median_lap_change(state.readings);
}

void LapBinTable::clear() {
    if (any_filled) bins.fill(LapBin{});
    lap.reset();
    any_filled = false;
}

void LapBinTable::fill(std::uint32_t line, const LapBin& bin) {
    bins[line] = bin;
    any_filled = true;
}

void GapLapBins::clear() {
    current.clear();
    previous.reset();
    last.reset();
    changes = {};
    next = 0;
    trend.reset();
}

bool sample_times_consistent(const ClassGapReading& r, double reference_time) {
    if (!finite(reference_time) || !finite(r.sample_time_s) || !finite(r.current_time_s)) return false;
    if (r.sample_time_s < 0.0 || r.sample_time_s > r.current_time_s || r.bin >= kGapLines) return false;
    if (!finite(r.lead_time_s) || !finite(r.trail_time_s)) return false;
    // Both crossings must lie between the reference time and the sample time, leader first. For
    // crossings at 100.0 and 101.5 the gap must then be 1.5 within the tolerance below.
    if (r.lead_time_s < reference_time || r.trail_time_s < r.lead_time_s || r.trail_time_s > r.sample_time_s) {
        return false;
    }
    return r.current_time_s - r.trail_time_s <= kTrendWindowS &&
           std::abs(r.gap_s - (r.trail_time_s - r.lead_time_s)) <= kGapAgreement;
}

namespace {

// The sample may follow the last binned one: a new line later in the lap
// (or on a later lap), every time moving forward.
bool follows(const ClassGapReading& last, const ClassGapReading& r) {
    if (r.lap_number < last.lap_number) return false;
    if (!(r.sample_time_s > last.sample_time_s) || !(r.lead_time_s > last.lead_time_s) ||
        !(r.trail_time_s > last.trail_time_s)) {
        return false;
    }
    return r.lap_number != last.lap_number || r.bin > last.bin;
}

void form_trend(GapLapBins& bins) {
    std::array<GapLineReading, 3> entries{};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!bins.changes[i]) return;
        entries[i] = *bins.changes[i];
    }
    if (const auto median = median_lap_change(entries)) {
        // median_lap_change sorted its own copy, so the entries are still in ring order here;
        // current_gap_trend relies on the earliest being first.
        sort_gap_readings(entries);
        bins.trend = GapTrend{entries, *median};
    }
}

}  // namespace

bool bin_gap_sample(GapLapBins& bins, const ClassGapReading& r, double reference_time) {
    if (!sample_times_consistent(r, reference_time)) {
        bins.clear();
        return false;
    }
    const GapTrendKey key{r.neighbour, r.side, r.view_counters};
    if (bins.context != key || bins.reference_time != reference_time) {
        bins.clear();
        bins.context = key;
        bins.reference_time = reference_time;
    }
    // A repeat of the same line with equal crossings only refreshes the stored sample. Any other
    // conflict clears the tables and carries on, so this sample becomes the first of a new series.
    if (bins.last) {
        const ClassGapReading& last = *bins.last;
        if (r.current_time_s < last.current_time_s || r.sample_time_s < last.sample_time_s) {
            bins.clear();
        } else if (r.bin == last.bin && r.lap_number == last.lap_number) {
            if (r.lead_time_s == last.lead_time_s && r.trail_time_s == last.trail_time_s && r.gap_s == last.gap_s) {
                bins.last = r;
                return false;
            }
            bins.clear();
        } else if (!follows(last, r)) {
            bins.clear();
        }
    }
    // The finished table is kept only for the very next lap: lap 12 is compared with 11, while a
    // jump from 10 to 12 leaves nothing to compare. Dropping the changes means the three behind a
    // trend come from one pair of laps.
    if (bins.current.lap != r.lap_number) {
        if (bins.current.lap && r.lap_number > 0 && *bins.current.lap == r.lap_number - 1) {
            bins.previous = bins.current;
        } else {
            bins.previous.reset();
        }
        bins.current.clear();
        bins.current.lap = r.lap_number;
        bins.changes = {};
        bins.next = 0;
        bins.trend.reset();
    }
    bins.last = r;
    if (bins.current.bins[r.bin].filled) return false;
    bins.current.fill(r.bin, LapBin{true, r.lead_time_s, r.trail_time_s, r.lap_number});
    if (!bins.previous) return false;
    const LapBin& before = bins.previous->bins[r.bin];
    if (!before.filled || !finite(before.lead) || !finite(before.trail) || before.lead > before.trail ||
        before.lead < reference_time || before.lap + 1 != r.lap_number || !(r.lead_time_s > before.lead) ||
        !(r.trail_time_s > before.trail)) {
        return false;
    }
    // The ring index runs 0, 1, 2, 0, so a fourth change overwrites the oldest.
    bins.changes[bins.next] =
        GapLineReading{r.bin, before.lead, before.trail, before.lap, r.bin, r.lead_time_s, r.trail_time_s, r.lap_number};
    bins.next = (bins.next + 1) % 3;
    // The old trend goes first because form_trend leaves the field alone when the three changes no
    // longer agree.
    bins.trend.reset();
    form_trend(bins);
    return true;
}

bool current_gap_trend(const GapTrend& trend, double current_time) {
    if (!finite(current_time) || current_time < trend.entries[0].next_follow) return false;
    return std::ranges::all_of(trend.entries,
                               [&](const GapLineReading& e) { return current_time - e.next_follow <= kTrendWindowS; });
}

}  // namespace zv::callouts
