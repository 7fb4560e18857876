/*
 * Watches the class gaps ahead and behind during a race and raises call-outs when a gap falls
 * under the set distance, shows a trend over laps, or is due for a regular update. On each tick
 * run_gap_alerts feeds both sides through run_side, whose trackers yield events, and the best
 * event may become the one pending alert and a candidate for the scheduler. Later ticks check that
 * alert against the new view and refresh or drop it. note_gap_alert_delivered closes the loop: it
 * starts the cooldown and resets what the next alert must exceed. The GapAlert functions
 * separately check an alert against the evidence it carries.
 */
#include "callouts/gap_alerts.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fmt/format.h>

#include "callouts/call_ids.hpp"
#include "callouts/scheduler.hpp"
#include "readout/frame/runtime_gaps.hpp"

namespace zv::callouts {

namespace {

constexpr double kGapLimitS = 60.0;
// This and the quarter second below sit just under the round figure, so samples spaced exactly
// 0.05 s or 0.25 s apart are not lost to rounding.
constexpr double kSampleSpacingS = 0.049999999;
constexpr double kSmoothingSpanS = 1.0;
constexpr double kQuarterSecond = 0.249999999;
constexpr double kLatchMarginS = 0.5;
constexpr double kMaxSampleStepS = 0.2;
constexpr std::uint64_t kContinuityMs = 200;
// Serves twice: as the longest time a threshold crossing may take to be confirmed, and as the age
// at which an event is too old to be raised.
constexpr std::uint64_t kCaptureMs = 2'000;
constexpr std::uint64_t kAlertLifeMs = 8'000;
constexpr double kMaxCatchLaps = 8.0;
constexpr double kGrowingRate = 0.5;
constexpr double kGrowingResetRate = 0.25;
constexpr double kGrowingResetGap = 5.0;
constexpr double kMaxPreviousGap = 10.0;

// Shared by the whole process, so alerts of separate GapAlertState objects draw their ids from one
// sequence.
std::atomic<std::uint64_t> gap_alert_ids{0};

// The order of the trackers and the neighbour labels; kSides follows it as well.
std::size_t index_of(GapSide side) { return side == GapSide::ahead ? 0 : 1; }
// The enum value is itself the bit in a watched mask, so an update can combine both sides with an
// or.
std::uint8_t mask_of(GapSide side) { return static_cast<std::uint8_t>(side); }
constexpr std::array<GapSide, 2> kSides{GapSide::ahead, GapSide::behind};

std::uint8_t kind_of(GapAlertFamily family) {
    switch (family) {
        case GapAlertFamily::threshold: return kind_byte(CalloutKind::GAP_THRESHOLD);
        case GapAlertFamily::trend: return kind_byte(CalloutKind::GAP_TREND);
        case GapAlertFamily::update: break;
    }
    return kind_byte(CalloutKind::GAP_UPDATE);
}

const std::optional<ClassGapReading>& slot_of(const ClassGapView& view, GapSide side) {
    return side == GapSide::ahead ? view.ahead : view.behind;
}
std::optional<ClassGapReading>& slot_of(ClassGapView& view, GapSide side) {
    return side == GapSide::ahead ? view.ahead : view.behind;
}

// The key also holds the addressing, which is not compared: a change of it alone does not end a
// pending alert.
bool same_session(const CalloutSessionKey& key, const TriggerContext& context) {
    return key.identity == context.identity && key.session_type == context.session_type;
}

// The minimum-change rule: a new alert needs the gap to have moved this far
// since the last gap call-out the driver heard.
bool moved_enough(const GapSideTracker& t, const CalloutSettings& settings, double moved) {
    // A setting of 500 asks for a move of 0.5 s. Until a gap call-out has been delivered for this
    // neighbour, min_max is false and there is nothing to measure from, so the rule lets the alert
    // pass.
    const std::uint32_t min_change = settings.gap_alerts.min_change_ms;
    return min_change == 0 || !t.min_max || moved >= min_change / 1000.0;
}

// A growing gap is believed only from sane gaps on the earlier lap.
bool previous_gaps_sane(const std::array<GapLineReading, 3>& lines) {
    return std::ranges::all_of(lines, [](const GapLineReading& e) {
        const double gap = e.follow - e.lead;
        return std::isfinite(gap) && gap >= 0.0 && gap <= kMaxPreviousGap;
    });
}

struct TickEvent {
    GapAlertFamily family = GapAlertFamily::update;
    GapSide side = GapSide::ahead;
    std::optional<GapThresholdDetail> threshold;
    std::optional<GapTrendVerdict> trend;
    std::uint64_t event_ms = 0;
};

}  // namespace

// ---- the view ----------------------------------------------------------------------

const ClassGapReading* class_gap_side_reading(const ClassGapView& view, GapSide side) {
    // A stale reading counts as none here, whereas slot_of still returns it. Callers that must
    // tell an empty side from a stale one look at both.
    const auto& slot = slot_of(view, side);
    return slot && !slot->stale ? &*slot : nullptr;
}

bool class_gap_view_valid(const ClassGapView& view) {
    for (const GapSide side : kSides) {
        const auto& slot = slot_of(view, side);
        // Written as a negated comparison so that a NaN time makes the view invalid.
        if (slot && (slot->side != side || !(slot->sample_time_s <= slot->current_time_s))) return false;
    }
    return view.start_ms <= view.deadline_ms && view.deadline_ms <= view.expiry_ms;
}

// Only the neighbour is compared, so the same car appearing on the other side passes; run_side
// compares the side itself.
bool same_gap_reading_identity(const ClassGapReading& a, const ClassGapReading& b) {
    return a.neighbour == b.neighbour;
}

// Both sides must be filled or empty alike. Gaining or losing a neighbour on one side is therefore
// a new subject, and run_gap_alerts then restarts the trackers of both.
bool class_gap_views_same_subject(const ClassGapView& stored, const ClassGapView& next) {
    if (stored.session_generation != next.session_generation || stored.session_counter != next.session_counter ||
        stored.session_key != next.session_key) {
        return false;
    }
    for (const GapSide side : kSides) {
        const auto& a = slot_of(stored, side);
        const auto& b = slot_of(next, side);
        if (a.has_value() != b.has_value() || (a && !same_gap_reading_identity(*a, *b))) return false;
    }
    return true;
}

bool gap_within_alert_range(const ClassGapView& view, const ClassGapReading& reading, double laps_to_catch) {
    const auto& slot = slot_of(view, reading.side);
    // The reading must equal the one in the view, so a projection made from an older sample cannot
    // be judged against this view's remaining laps.
    if (!slot || !(*slot == reading) || !std::isfinite(view.laps_remaining) || !(view.laps_remaining > 0.0)) {
        return false;
    }
    return readout::gap_within_alert_range(readout::GapAlertContext{view.session_key, view.laps_remaining},
                                            view.session_key, laps_to_catch);
}

bool class_gap_trend_consistent(const ClassGapReading& reading, const GapTrend& trend) {
    return std::ranges::all_of(trend.entries, [&](const GapLineReading& e) {
        return e.next_follow <= reading.current_time_s && e.row < kGapLines;
    });
}

bool gap_trend_verdicts_equal(const GapTrendVerdict& a, const GapTrendVerdict& b) { return a == b; }

// ---- the alert a spoken gap call-out rests on ----------------------------------

namespace {

// The reading an alert is checked on: ahead, else behind.
const ClassGapReading* first_side_reading(const ClassGapView& view) {
    const ClassGapReading* r = class_gap_side_reading(view, GapSide::ahead);
    return r ? r : class_gap_side_reading(view, GapSide::behind);
}

// Ties an alert to the view: its side must have a fresh reading with the same counters, and the
// alert's time must not lie ahead of that reading.
template <typename Alert>
bool alert_of_view(const Alert& alert, const ClassGapView& view) {
    const ClassGapReading* r = class_gap_side_reading(view, alert.side);
    return r && r->view_counters == alert.view_counters && std::isfinite(alert.time) &&
           alert.time <= r->current_time_s;
}

// Compares the stored bits, so a NaN matches itself while 0.0 and -0.0 differ.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// One lap's half of a line reading: a line within the table, the leader crossing first, and
// neither crossing before the given time.
bool half_valid(std::uint64_t row, double lead, double follow, double time) {
    return row < kGapLines && std::isfinite(lead) && std::isfinite(follow) && follow >= lead && lead >= time &&
           follow >= time;
}

bool trend_holds(const GapTrendAlert& a, const ClassGapView& view) {
    const ClassGapReading* r = first_side_reading(view);
    if (!r || !a.state) return false;
    const GapTrendState& state = *a.state;
    // The trend is worked out again from the alert's own three readings at the present time, so it
    // fails once one of them is over 15 s old or the neighbour, side or counters have changed.
    const auto now = gap_trend(state, {{r->neighbour, r->side, r->view_counters}, r->current_time_s});
    if (!now || !(std::abs(*now - a.trend) < 0.000001) || state.base_time != a.time) return false;
    // The line the alert quotes must be one of the three readings its trend was computed from.
    if (std::ranges::find(state.readings, a.line) == state.readings.end()) return false;
    const GapLineReading& l = a.line;
    if (!half_valid(l.row, l.lead, l.follow, a.time) || !half_valid(l.next_row, l.next_lead, l.next_follow, a.time) ||
        l.row != l.next_row || l.lap == UINT32_MAX || l.next_lap != l.lap + 1) {
        return false;
    }
    if (!(l.next_follow > l.follow) || !(l.next_follow <= r->current_time_s) ||
        !(r->current_time_s - l.next_follow <= kTrendWindowS) || !std::isfinite(a.trend)) {
        return false;
    }
    // A growing trend needs the minimum rate and believable earlier gaps. A closing one must also
    // still reach the neighbour within the range of the race.
    if (a.growing) {
        return a.trend >= kGrowingRate && previous_gaps_sane(state.readings);
    }
    return a.trend < 0.0 && gap_closing_projection_holds(class_gap_side_reading(view, a.side), a, view);
}

}  // namespace

bool gap_sides_valid(std::span<const GapSide> sides, const ClassGapView& view, double base_time) {
    return std::ranges::all_of(sides, [&](GapSide side) {
        // An empty side passes, but a filled one that is stale fails on the next lines.
        if (!slot_of(view, side)) return true;
        const ClassGapReading* r = class_gap_side_reading(view, side);
        return r && half_valid(r->bin, r->lead_time_s, r->trail_time_s, base_time);
    });
}

bool gap_closing_projection_holds(const ClassGapReading* reading, const GapTrendAlert& alert,
                                  const ClassGapView& view) {
    if (!reading || !alert.projection || !std::isfinite(*alert.projection)) return false;
    // A gap of 3.0 s closing by 0.5 s a lap gives 3.0 / 0.5 = 6 laps. The stored projection must
    // match within a billionth of that figure, or of one lap when fewer are left. Callers pass a
    // negative trend, so the division is by a positive number.
    const double laps = reading->gap_s / -alert.trend;
    if (!(std::abs(*alert.projection - laps) <= std::max(std::abs(laps), 1.0) * 0.000000001)) return false;
    return gap_within_alert_range(view, *reading, laps);
}

bool gap_alert_holds(const GapAlert& alert, const ClassGapView& view, std::uint64_t now_ms) {
    // Such an alert makes no claim about a gap and lasts until the view's deadline.
    if (std::holds_alternative<GapViewOnlyAlert>(alert)) return view.deadline_ms > now_ms;
    if (const auto* t = std::get_if<GapThresholdAlert>(&alert)) {
        if (!alert_of_view(*t, view) || !std::isfinite(t->threshold_s) || !(t->threshold_s > 0.0)) return false;
        const ClassGapReading* r = first_side_reading(view);
        if (!r || !sample_times_consistent(*r, t->time) || !(r->gap_s < t->threshold_s)) return false;
        // The distance must hold on both sides that have a reading, not just on the side the alert
        // names.
        for (const GapSide side : kSides) {
            const auto& slot = slot_of(view, side);
            if (slot && !(slot->gap_s < t->threshold_s)) return false;
        }
        return gap_sides_valid(kSides, view, t->time);
    }
    const auto& trend = std::get<GapTrendAlert>(alert);
    return alert_of_view(trend, view) && trend_holds(trend, view);
}

// The trend figure, the quoted line and the projection are left out, so an alert measured again on
// newer crossings still counts as the same one.
bool same_gap_alert(const GapAlert& a, const GapAlert& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<GapThresholdAlert>(&a)) {
        const auto& y = std::get<GapThresholdAlert>(b);
        return x->side == y.side && x->view_counters == y.view_counters && same_bits(x->time, y.time) &&
               same_bits(x->threshold_s, y.threshold_s);
    }
    if (const auto* x = std::get_if<GapTrendAlert>(&a)) {
        const auto& y = std::get<GapTrendAlert>(b);
        return x->side == y.side && x->view_counters == y.view_counters && same_bits(x->time, y.time) &&
               x->growing == y.growing;
    }
    return true;
}

std::array<std::optional<std::string>, 2> gap_neighbour_labels(const ClassGapView& view) {
    std::array<std::optional<std::string>, 2> labels;
    for (const GapSide side : kSides) {
        // One decimal, so 2.34 s reads 2.3. A stale gap is labelled too, since the slot is read
        // directly.
        if (const auto& slot = slot_of(view, side)) labels[index_of(side)] = fmt::format("{:.1f}", slot->gap_s);
    }
    return labels;
}

// ---- windows and trackers --------------------------------------------------------

bool GapWindow::push(GapSample sample) {
    // A sample closer than the spacing to the last one kept is dropped; that keeps the times
    // rising, which drop_older_than needs. When the window is full the oldest sample makes room.
    if (count > 0 && !(sample.time - samples[count - 1].time >= kSampleSpacingS)) return false;
    if (count == samples.size()) {
        std::shift_left(samples.begin(), samples.end(), 1);
        --count;
    }
    samples[count++] = sample;
    return true;
}

void GapWindow::drop_older_than(double time) {
    // Stops at the first sample new enough, and one exactly at the limit stays.
    std::size_t keep = 0;
    while (keep < count && samples[keep].time < time) ++keep;
    std::shift_left(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(count),
                    static_cast<std::ptrdiff_t>(keep));
    count -= keep;
}

bool GapWindow::spans_quarter_second() const {
    // Two samples far apart are not enough: at least three must cover the span.
    return count >= 3 && samples[count - 1].time - samples[0].time >= kQuarterSecond;
}

// As a tracker just made, member by member: a fresh one built and assigned
// wrote both lap tables (25 KB) twice on every tick the view was unusable.
void clear_gap_tracker(GapSideTracker& tracker) {
    tracker.reading.reset();
    tracker.reference_time.reset();
    tracker.last_gap = 0.0;
    tracker.has_previous = false;
    tracker.smoothing = GapWindow{};
    tracker.outside = GapWindow{};
    tracker.outside_confirmed = false;
    tracker.threshold_latch = false;
    tracker.growing_raised = false;
    tracker.growing_spoken = false;
    tracker.min_max = false;
    tracker.minimum = 0.0;
    tracker.maximum = 0.0;
    tracker.capture.reset();
    tracker.bins.clear();
    // LapBins' clear keeps the context, so it is reset separately to match a new tracker.
    tracker.bins.context.reset();
    tracker.bins.reference_time = 0.0;
    tracker.closing_raised.reset();
    tracker.closing_spoken.reset();
}

namespace {

// The sample time becomes the reference time, and sample_times_consistent refuses crossings before
// it. Lines crossed before the neighbour was taken up thus never enter the tables or the threshold
// watch.
void seat(GapSideTracker& t, const ClassGapReading& r) {
    clear_gap_tracker(t);
    t.reading = r;
    t.reference_time = r.sample_time_s;
}

std::optional<GapTrendVerdict> judge_gap_trend(const GapSideTracker& t, const ClassGapReading& r,
                                               const ClassGapView& view) {
    // The smoothing window serves as proof of continuity: without three recent samples over a
    // quarter of a second no trend is judged, even if the lap tables hold one.
    if (!t.bins.trend || !t.reference_time || !t.smoothing.spans_quarter_second() || r.bin >= kGapLines) {
        return std::nullopt;
    }
    if (!(r.lead_time_s > *t.reference_time) || !(r.trail_time_s > *t.reference_time)) return std::nullopt;
    const GapTrend& trend = *t.bins.trend;
    if (!class_gap_trend_consistent(r, trend)) return std::nullopt;
    // A median of 0.6 s a lap is growing and one of 0.3 gives no verdict. With a gap of 3.0 s, a
    // median of -0.5 is closing in 6 laps, provided the race lasts long enough.
    if (trend.median >= kGrowingRate) {
        if (previous_gaps_sane(trend.entries)) return GapTrendVerdict{GapTrendKind::growing, 0.0, trend.median};
        return std::nullopt;
    }
    if (trend.median < 0.0) {
        const double laps = r.gap_s / -trend.median;
        if (gap_within_alert_range(view, r, laps)) return GapTrendVerdict{GapTrendKind::closing, laps, trend.median};
    }
    return std::nullopt;
}

// Steps of the threshold watch for a sample with a new sample time.
std::optional<TickEvent> watch_threshold(GapSideTracker& t, const ClassGapReading& r, std::uint64_t now_ms,
                                         const CalloutSettings& settings) {
    const double distance = settings.gap_alerts.threshold_ms / 1000.0;
    const double gap = r.gap_s;
    if (t.has_previous && t.reading) {
        const double elapsed = r.sample_time_s - t.reading->sample_time_s;
        // A pause or a leap in the gap breaks the series. After 0.1 s the gap may have moved by 20
        // * 0.1 + 0.25 = 2.25 s at most. The latch is kept, so a leap does not make a second alert
        // possible by itself.
        if (elapsed > kMaxSampleStepS || std::abs(gap - t.last_gap) > 20.0 * elapsed + 0.25) {
            t.smoothing.clear();
            t.outside.clear();
            t.outside_confirmed = false;
            // Without a previous gap this sample cannot count as a crossing below.
            t.has_previous = false;
            t.capture.reset();
        }
    }
    t.smoothing.push({r.sample_time_s, gap});
    t.smoothing.drop_older_than(r.sample_time_s - kSmoothingSpanS);

    // Hysteresis: with a distance of 2.0 s the gap counts as outside from 2.0 on, but once an
    // alert has latched only above 2.5. It must stay there for a quarter of a second before
    // another crossing can be caught.
    const bool outside = t.threshold_latch ? gap > distance + kLatchMarginS : gap >= distance;
    if (outside) {
        t.outside.push({r.sample_time_s, gap});
        if (t.outside.spans_quarter_second()) {
            t.outside_confirmed = true;
            t.threshold_latch = false;
        }
    } else {
        t.outside.clear();
    }
    if (gap >= distance) t.capture.reset();
    // With a distance of 2.0, a last gap of 2.05 and a gap of 1.95 now start a capture. Clearing
    // outside_confirmed uses the crossing up, so a gap hovering around the distance does not start
    // one again.
    if (t.outside_confirmed && gap < distance && t.has_previous && t.last_gap >= distance && t.reading) {
        t.outside_confirmed = false;
        // t.reading is still the previous tick's reading, because run_side replaces it only at its
        // end. It is the reading from before the crossing that the check below needs.
        t.capture = GapCapture{now_ms, *t.reading, {}};
        t.capture->readings.reserve(8);
    }
    if (!t.capture) return std::nullopt;
    GapCapture& capture = *t.capture;
    if (gap >= distance || elapsed_ms(now_ms, capture.start_ms) >= kCaptureMs) {
        t.capture.reset();
        return std::nullopt;
    }
    // The readings kept are spaced like the window samples and capped at eight, so a fast tick
    // cannot fill the capture with near copies.
    if (capture.readings.size() < 8 &&
        (capture.readings.empty() || r.sample_time_s - capture.readings.back().sample_time_s >= kSampleSpacingS)) {
        capture.readings.push_back(r);
    }
    if (capture.readings.size() < 3) return std::nullopt;

    // The crossing is confirmed by the same check the overlay makes of a
    // published gap: the reading before at or above the distance, then the
    // captured readings under it.
    const auto sample_of = [&](const ClassGapReading& c) {
        return readout::ClassGapSample{c.neighbour,     c.gap_s,        c.sample_time_s,
                                        c.current_time_s, c.bin,         c.lead_time_s,
                                        c.trail_time_s,  static_cast<std::uint32_t>(c.view_counters[0]),
                                        static_cast<std::uint32_t>(c.view_counters[1]),
                                        static_cast<std::uint8_t>(c.side == GapSide::ahead ? 1 : 0)};
    };
    readout::ClassGapWindow window{r.neighbour, sample_of(capture.previous), {}, 0, *t.reference_time, distance};
    for (const ClassGapReading& c : capture.readings) window.samples[window.count++] = sample_of(c);
    // A failed check leaves the capture open, so later samples can still confirm it until the two
    // seconds are up.
    if (!readout::check_class_gap_reading(window, sample_of(r), *t.reference_time, distance)) return std::nullopt;

    // Copied out first, because capture refers into t.capture and is gone after the reset.
    const std::uint64_t start = capture.start_ms;
    t.capture.reset();
    // Latched before the settings are consulted: a crossing that the settings or the minimum
    // change turn down is spent and is not announced later.
    t.threshold_latch = true;
    if (!gap_kind_allowed(settings, kind_byte(CalloutKind::GAP_THRESHOLD))) return std::nullopt;
    // For a shrinking gap the move is measured down from the largest gap since the last delivered
    // call-out.
    if (!moved_enough(t, settings, t.maximum - gap)) return std::nullopt;
    TickEvent event{GapAlertFamily::threshold, r.side, {}, {}, start};
    event.threshold = GapThresholdDetail{distance, *t.reference_time, r.view_counters, r.stale, start};
    return event;
}

std::optional<TickEvent> judge_side_trend(GapSideTracker& t, const ClassGapReading& r, const ClassGapView& view,
                                          std::uint64_t now_ms, const CalloutSettings& settings) {
    if (!t.bins.trend || !current_gap_trend(*t.bins.trend, r.current_time_s)) return std::nullopt;
    // The growing alert can be raised again only after the gap is back under 5 s and the trend has
    // eased to 0.25 s a lap or less. This is tested before the verdict, as such a trend often
    // yields none.
    if (r.gap_s < kGrowingResetGap && t.bins.trend->median <= kGrowingResetRate) {
        t.growing_raised = false;
        t.growing_spoken = false;
    }
    const auto verdict = judge_gap_trend(t, r, view);
    if (!verdict) return std::nullopt;
    if (verdict->kind == GapTrendKind::closing) {
        // Each closing alert halves the bound for the next one. The first needs 8 laps or fewer to
        // the catch; raised at 6, it leaves a bound of 3, so the next one waits until the catch is
        // 3 laps away.
        double bound = kMaxCatchLaps;
        if (t.closing_raised && t.closing_raised->laps < bound) bound = t.closing_raised->laps;
        if (t.closing_spoken) bound = std::min(bound, t.closing_spoken->laps);
        if (!(verdict->laps_to_catch <= bound) || !moved_enough(t, settings, t.maximum - r.gap_s)) return std::nullopt;
    } else if (t.growing_raised || !moved_enough(t, settings, r.gap_s - t.minimum)) {
        return std::nullopt;
    }
    // Asked before the marks below are set, so a trend that occurs while the kind is switched off
    // does not use up its alert.
    if (!gap_kind_allowed(settings, kind_byte(CalloutKind::GAP_TREND))) return std::nullopt;
    if (verdict->kind == GapTrendKind::growing) {
        t.growing_raised = true;
    } else {
        t.closing_raised = ClosingBound{verdict->laps_to_catch * 0.5};
    }
    return TickEvent{GapAlertFamily::trend, r.side, {}, verdict, now_ms};
}

// One side's steps; the events of the side go to `events`.
void run_side(GapSideTracker& t, const ClassGapReading* reading, const ClassGapView& view, std::uint64_t now_ms,
              const CalloutSettings& settings, std::vector<TickEvent>& events) {
    // A missing or stale side, a negative gap or one of 60 s and more discards the side's whole
    // history, the bounds and latches included.
    if (!reading || !std::isfinite(reading->gap_s) || reading->gap_s < 0.0 || !(reading->gap_s < kGapLimitS)) {
        clear_gap_tracker(t);
        return;
    }
    const ClassGapReading& r = *reading;
    bool new_sample = true;
    // A first reading, another neighbour or a change of side starts the tracker anew, and the
    // sample then goes through the steps below.
    if (!t.reading || !t.reference_time || !same_gap_reading_identity(*t.reading, r) || t.reading->side != r.side) {
        seat(t, r);
    } else {
        const ClassGapReading& previous = *t.reading;
        // Rounded up to whole milliseconds: a step of 0.1995 s counts as 200 and is already too
        // long. Such a break, or time running backwards, starts the tracker anew and ends the
        // side's work for this tick.
        const double step_ms = std::ceil((r.sample_time_s - previous.sample_time_s) * 1000.0);
        if (r.sample_time_s < previous.sample_time_s || r.current_time_s < previous.current_time_s ||
            !(step_ms < static_cast<double>(kContinuityMs))) {
            seat(t, r);
            return;
        }
        // The view can show the same sample on several ticks; a repeat must not enter the
        // threshold watch twice.
        new_sample = r.sample_time_s > previous.sample_time_s;
    }
    if (t.min_max) {
        t.minimum = std::min(t.minimum, r.gap_s);
        t.maximum = std::max(t.maximum, r.gap_s);
    }
    const bool times_consistent = sample_times_consistent(r, *t.reference_time);
    // Called for inconsistent samples as well, because it is what clears the lap tables on one.
    const bool judge = bin_gap_sample(t.bins, r, *t.reference_time);
    if (new_sample && times_consistent) {
        // The threshold watch goes first because it pushes the sample into the smoothing window
        // that the trend judgement reads.
        if (auto event = watch_threshold(t, r, now_ms, settings)) events.push_back(*event);
    }
    if (judge) {
        if (auto event = judge_side_trend(t, r, view, now_ms, settings)) events.push_back(*event);
    }
    if (new_sample && times_consistent) {
        // Set after the watch, which compares the new gap with the last one to find a crossing.
        t.last_gap = r.gap_s;
        t.has_previous = true;
    }
    t.reading = r;
}

bool usable_view(const TriggerContext& context) {
    const ClassRaceInputs& in = context.class_race;
    if (!in.class_gaps || !class_gap_view_valid(*in.class_gaps)) return false;
    if (in.class_gaps->session_generation != context.identity.generation ||
        in.class_gaps->session_counter != context.identity.counter) {
        return false;
    }
    // Session type 2 is a race and location 0 is on track. Missing flags make the view unusable
    // instead of counting as green.
    if (context.session_type != 2 || context.track_location != 0 || !in.driver_flags) return false;
    const RaceFlagReading& f = *in.driver_flags;
    return !f.red && !f.yellow && !f.caution && !f.checkered;
}

bool pending_holds(GapAlertState& state, PendingGapAlert& pending, const ClassGapView& view) {
    const GapAlertEvent& event = *pending.event;
    std::optional<GapAlertEvent> fresh;
    if (event.family == GapAlertFamily::threshold) {
        const GapSide side = event.watched == kWatchBehind ? GapSide::behind : GapSide::ahead;
        const GapSideTracker& t = state.trackers[index_of(side)];
        // The reference time is set anew whenever a tracker is, so a difference means the history
        // behind this alert has been dropped.
        if (!event.threshold || !t.reference_time || *t.reference_time != event.threshold->reference_time_s ||
            !class_gap_alert_confirmed(event, view)) {
            return false;
        }
        fresh = event;
    } else if (event.family == GapAlertFamily::trend) {
        const GapSide side = event.watched == kWatchBehind ? GapSide::behind : GapSide::ahead;
        const GapSideTracker& t = state.trackers[index_of(side)];
        const ClassGapReading* r = class_gap_side_reading(view, side);
        if (!r || !event.trend) return false;
        // The trend is judged again on the new reading, and the alert falls if the verdict is no
        // longer the one it was raised with.
        const auto verdict = judge_gap_trend(t, *r, view);
        if (!verdict || !gap_trend_verdicts_equal(*verdict, *event.trend)) return false;
        fresh = event;
        fresh->trend = verdict;
    } else {
        if (!class_gap_alert_confirmed(event, view)) return false;
        fresh = event;
    }
    auto snapshot = class_gap_snapshot_for_alert(view, event);
    if (!snapshot) return false;
    fresh->snapshot = std::move(*snapshot);
    // A new event replaces the old one instead of being changed in place, so a candidate that
    // shares the old one keeps the snapshot it was raised with.
    pending.event = std::make_shared<const GapAlertEvent>(std::move(*fresh));
    return true;
}

void raise_gap_alert(GapAlertState& state, GapAlertEvent event, std::uint64_t now_ms, const TriggerContext& context,
                     std::vector<CalloutCandidate>& out) {
    const auto id = next_call_id(gap_alert_ids);
    // A threshold event is dated at the start of its capture, so the time spent confirming it
    // counts towards this age.
    if (!id || now_ms >= add_ms(event.event_ms, kCaptureMs)) return;
    const std::uint64_t raised = event.event_ms;
    const std::uint8_t kind = kind_of(event.family);
    auto shared = std::make_shared<const GapAlertEvent>(std::move(event));
    // Takes the place of an alert still held. Both deadlines run from the event and not from this
    // tick: one dated 10000 ms gets 12000 and 18000.
    state.pending = PendingGapAlert{shared,
                                    *id,
                                    raised,
                                    add_ms(raised, kCaptureMs),
                                    add_ms(raised, kAlertLifeMs),
                                    CalloutSessionKey{context.identity, context.session_type, context.addressing},
                                    true};
    out.push_back(make_callout_candidate(context, kind, 3, fmt::format("observed{}", *id), ClassGaps{shared, *id}));
}

bool active_pending(const GapAlertState& state) { return state.pending && state.pending->active; }

}  // namespace

std::uint8_t gap_event_priority(GapAlertFamily family) {
    // A crossing of the set distance outranks a trend, and a trend outranks a regular update.
    switch (family) {
        case GapAlertFamily::threshold: return 2;
        case GapAlertFamily::trend: return 1;
        case GapAlertFamily::update: break;
    }
    return 0;
}

// Every watched side must still show the same neighbour, and for a threshold alert the same
// counters and a gap under the distance. An empty mask confirms nothing and gives false.
bool class_gap_alert_confirmed(const GapAlertEvent& alert, const ClassGapView& view) {
    bool any = false;
    for (const GapSide side : kSides) {
        if ((alert.watched & mask_of(side)) == 0) continue;
        const ClassGapReading* now = class_gap_side_reading(view, side);
        const auto& then = slot_of(alert.snapshot, side);
        if (!now || !then || !same_gap_reading_identity(*now, *then)) return false;
        if (alert.threshold && (now->view_counters != alert.threshold->view_counters ||
                                !(now->gap_s < alert.threshold->alert_distance_s))) {
            return false;
        }
        any = true;
    }
    return any;
}

// A copy of the view with the unwatched sides blanked, so later comparisons by subject see only
// what the alert speaks of. A watched side that is empty or stale gives no snapshot.
std::optional<ClassGapView> class_gap_snapshot_for_alert(const ClassGapView& view, const GapAlertEvent& alert) {
    ClassGapView snapshot = view;
    bool any = false;
    for (const GapSide side : kSides) {
        auto& slot = slot_of(snapshot, side);
        if ((alert.watched & mask_of(side)) == 0) {
            slot.reset();
        } else if (!class_gap_side_reading(view, side)) {
            return std::nullopt;
        } else {
            any = true;
        }
    }
    if (!any) return std::nullopt;
    return snapshot;
}

void run_gap_alerts(GapAlertState& state, std::uint64_t now_ms, const TriggerContext& context,
                    const CalloutSettings& settings, std::vector<CalloutCandidate>& out) {
    const std::optional<std::uint32_t> lap = context.class_race.lap_number;
    const bool lap_rose = lap && state.last_lap_number && *lap > *state.last_lap_number;
    // Stored even when there is no lap number, so the first number after a break is not taken for
    // a risen lap.
    state.last_lap_number = lap;

    const bool usable = usable_view(context);
    std::vector<TickEvent> events;
    if (!usable) {
        // The stored view and the pending alert stay: a short spell under yellow restarts the
        // trackers but does not by itself withdraw the alert.
        for (GapSideTracker& t : state.trackers) clear_gap_tracker(t);
    } else {
        const ClassGapView& view = *context.class_race.class_gaps;
        // Another session or neighbour makes the gathered history meaningless, so the held alert
        // is withdrawn and the count towards the next update starts again.
        if (!state.view || !class_gap_views_same_subject(*state.view, view)) {
            if (state.pending) state.pending->active = false;
            for (GapSideTracker& t : state.trackers) clear_gap_tracker(t);
            state.update_laps = 0;
            state.update_armed = false;
        }
        state.view = view;
        for (const GapSide side : kSides) {
            run_side(state.trackers[index_of(side)], class_gap_side_reading(view, side), view, now_ms, settings,
                     events);
        }
    }

    // The alert held is re-read against this tick's view.
    if (state.pending && state.pending->active) {
        PendingGapAlert& pending = *state.pending;
        // The kind may have been switched off since the alert was raised. Its deadline and session
        // are checked even on a tick without a usable view, whereas the gaps can be compared only
        // with one.
        if (!gap_kind_allowed(settings, kind_of(pending.event->family)) || now_ms >= pending.second_deadline_ms ||
            !same_session(pending.session, context)) {
            pending.active = false;
        } else if (usable && !pending_holds(state, pending, *context.class_race.class_gaps)) {
            pending.active = false;
        }
    }

    // A cooldown of 30 in the settings keeps new alerts back for 30000 ms after the last delivery.
    const bool cooling = state.last_spoken_ms &&
                         elapsed_ms(now_ms, *state.last_spoken_ms) < mul_ms(settings.gap_alerts.cooldown_seconds, 1000);
    // Events found during the cooldown are dropped and not queued; the latches and bounds they set
    // in the trackers remain.
    if (!cooling && !events.empty()) {
        // The highest priority wins; of equals the later, so behind beats ahead.
        const TickEvent* best = &events.front();
        for (const TickEvent& e : events) {
            if (gap_event_priority(e.family) >= gap_event_priority(best->family)) best = &e;
        }
        // A held alert gives way only to a higher priority: a threshold replaces a trend, but a
        // second trend does not replace the first.
        if (!(active_pending(state) && gap_event_priority(state.pending->event->family) >=
                                           gap_event_priority(best->family))) {
            // Events arise only from a usable view, so the view is present here.
            const ClassGapView& view = *context.class_race.class_gaps;
            GapAlertEvent event{view, best->family, mask_of(best->side), best->threshold, best->trend, best->event_ms};
            if (auto snapshot = class_gap_snapshot_for_alert(view, event)) {
                event.snapshot = std::move(*snapshot);
                raise_gap_alert(state, std::move(event), now_ms, context, out);
            }
        }
    }

    const std::uint8_t update = kind_byte(CalloutKind::GAP_UPDATE);
    if (!gap_kind_allowed(settings, update)) {
        state.update_laps = 0;
        state.update_armed = false;
    } else if (!state.update_armed) {
        state.update_armed = true;
    } else if (lap_rose) {
        ++state.update_laps;
        // With an interval of 3 the third risen lap brings the update; an interval of 0 is treated
        // as 1.
        if (state.update_laps >= std::max<std::uint32_t>(settings.gap_update_interval_laps, 1)) {
            // The count restarts even when the update cannot be raised now, so a blocked update
            // waits for a whole new interval.
            state.update_laps = 0;
            if (!cooling && !active_pending(state) && usable) {
                const ClassGapView& view = *context.class_race.class_gaps;
                std::uint8_t watched = 0;
                for (const GapSide side : kSides) {
                    if (class_gap_side_reading(view, side)) watched |= mask_of(side);
                }
                if (watched != 0) {
                    GapAlertEvent event{view, GapAlertFamily::update, watched, {}, {}, now_ms};
                    if (auto snapshot = class_gap_snapshot_for_alert(view, event)) {
                        event.snapshot = std::move(*snapshot);
                        raise_gap_alert(state, std::move(event), now_ms, context, out);
                    }
                }
            }
        }
    }
}

// The snapshots are compared by session and neighbour, not by gap, because the held one is
// refreshed while the candidate keeps its first. Family, sides and details must be equal.
bool gap_candidate_current(const GapAlertState& state, const ClassGaps& payload) {
    if (!active_pending(state) || !payload.alert || state.pending->id != payload.alert_id) return false;
    const GapAlertEvent& held = *state.pending->event;
    const GapAlertEvent& raised = *payload.alert;
    if (!state.view || !class_gap_views_same_subject(held.snapshot, raised.snapshot)) return false;
    return held.family == raised.family && held.watched == raised.watched && held.threshold == raised.threshold &&
           held.trend == raised.trend;
}

std::optional<ClassGaps> current_gap_alert(const GapAlertState& state, std::uint64_t alert_id) {
    if (!active_pending(state) || state.pending->id != alert_id) return std::nullopt;
    // Carries the refreshed event under the same id, so the call-out can be worded with the latest
    // gaps.
    return ClassGaps{state.pending->event, alert_id};
}

bool callout_due(const GapAlertState& state, std::uint64_t alert_id, std::uint64_t at_ms) {
    // The deadline itself is already too late: an alert dated 10000 ms is due up to 17999.
    return active_pending(state) && state.pending->id == alert_id && at_ms < state.pending->second_deadline_ms;
}

void note_gap_alert_delivered(GapAlertState& state, const ClassGaps& payload, std::uint64_t now_ms) {
    // An alert that was replaced, withdrawn or outlived its deadline starts no cooldown and
    // changes no bounds.
    if (!gap_candidate_current(state, payload) || now_ms >= state.pending->second_deadline_ms) return;
    state.last_spoken_ms = now_ms;
    state.pending->active = false;
    const GapAlertEvent& event = *state.pending->event;
    for (const GapSide side : kSides) {
        GapSideTracker& t = state.trackers[index_of(side)];
        const auto& spoken = slot_of(event.snapshot, side);
        // The snapshot holds only the watched sides. A side whose tracker has since moved to
        // another neighbour is skipped, as what was said concerned the old one.
        if (!spoken || !t.reading || !same_gap_reading_identity(*t.reading, *spoken)) continue;
        t.min_max = true;
        // The minimum change is measured from the tracker's newest gap from here on; run_side then
        // widens the two as the gap moves.
        t.minimum = t.maximum = t.reading->gap_s;
        if (event.family == GapAlertFamily::trend && event.trend && (event.watched & mask_of(side)) != 0) {
            if (event.trend->kind == GapTrendKind::growing) {
                t.growing_spoken = true;
            } else {
                // Heard at 6 laps to the catch, the next closing alert needs 3 or fewer.
                t.closing_spoken = ClosingBound{event.trend->laps_to_catch * 0.5};
            }
        }
    }
}

// The time of the last delivery stays, so clearing the state does not cut a running cooldown
// short.
void clear_gap_alert_state(GapAlertState& state) {
    for (GapSideTracker& t : state.trackers) clear_gap_tracker(t);
    if (state.pending) state.pending->active = false;
    state.update_laps = 0;
    state.update_armed = false;
}

// Unlike clear_gap_alert_state this keeps the lap count and the arming of the regular update.
void GapAlertTriggers::clear_live() {
    if (state.pending) state.pending->active = false;
    for (GapSideTracker& t : state.trackers) clear_gap_tracker(t);
}

void GapAlertTriggers::evaluate(std::uint64_t now_ms, const TriggerContext& context,
                                const CalloutScheduler& scheduler, std::vector<CalloutCandidate>& out) {
    run_gap_alerts(state, now_ms, context, scheduler.settings, out);
}

}  // namespace zv::callouts
