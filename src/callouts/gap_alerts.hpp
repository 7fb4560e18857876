#pragma once

// The gap call-outs about the driver's two class neighbours: the gaps every
// few laps (GAP_UPDATE), a neighbour just come within the alert distance
// (GAP_THRESHOLD), and a gap steadily growing or closing fast enough to be
// caught within a few laps (GAP_TREND). The tick builds the gap view; this
// decides when a gap is worth saying, and keeps the one alert raised until
// it reaches the driver or stops being true.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "callouts/gap_alert_trend.hpp"
#include "callouts/triggers.hpp"

namespace zv::callouts {

// ---- the view and its readings ---------------------------------------------------

// The side's reading, or none when the view has none or it is marked stale.
const ClassGapReading* class_gap_side_reading(const ClassGapView& view, GapSide side);
// The view may be used on this tick: every reading on its own side, its
// times ordered, its window in order.
bool class_gap_view_valid(const ClassGapView& view);
// Both views name the same neighbours in the same session.
bool class_gap_views_same_subject(const ClassGapView& stored, const ClassGapView& next);
bool same_gap_reading_identity(const ClassGapReading& a, const ClassGapReading& b);
// The view still holds the same neighbour, has laps left, and the neighbour
// would be caught in more than 0 and at most 8 laps, before the end.
bool gap_within_alert_range(const ClassGapView& view, const ClassGapReading& reading, double laps_to_catch);
// A trend may be judged on the reading: it is of the trend's neighbour and
// side and none of the trend's crossings lies after it.
bool class_gap_trend_consistent(const ClassGapReading& reading, const GapTrend& trend);
bool gap_trend_verdicts_equal(const GapTrendVerdict& a, const GapTrendVerdict& b);

// ---- the alert a spoken gap call-out rests on ----------------------------------

// An alert resting on the view alone.
struct GapViewOnlyAlert {};

struct GapThresholdAlert {
    double threshold_s = 0.0;
    GapSide side = GapSide::ahead;
    std::array<std::uint64_t, 2> view_counters{};
    double time = 0.0;  // session seconds
};

struct GapTrendAlert {
    double trend = 0.0;  // seconds per lap
    bool growing = false;
    std::optional<double> projection;  // laps to catch, for a closing gap
    double time = 0.0;
    GapLineReading line;
    GapSide side = GapSide::ahead;
    std::array<std::uint64_t, 2> view_counters{};
    std::shared_ptr<const GapTrendState> state;
};

using GapAlert = std::variant<GapViewOnlyAlert, GapThresholdAlert, GapTrendAlert>;

// Whether the alert still holds of the view at `now_ms`: a view-only alert
// while the view is inside its deadline; a threshold while every neighbour
// shown is strictly inside it; a trend while it computes again to the
// value stored, from the very crossings it was made of.
bool gap_alert_holds(const GapAlert& alert, const ClassGapView& view, std::uint64_t now_ms);
// The same form, side, counters and time (compared bit for bit); for a
// threshold also the distance, for a trend the direction, not its value.
bool same_gap_alert(const GapAlert& a, const GapAlert& b);
// The laps to catch stored with a closing alert are those of the gap now,
// and within the alert range.
bool gap_closing_projection_holds(const ClassGapReading* reading, const GapTrendAlert& alert,
                                  const ClassGapView& view);
// Every listed side the view shows has a reading with clean crossings at or
// after `base_time`.
bool gap_sides_valid(std::span<const GapSide> sides, const ClassGapView& view, double base_time);
// The neighbours' gaps as labels with one decimal; nothing for a side not shown.
std::array<std::optional<std::string>, 2> gap_neighbour_labels(const ClassGapView& view);

// ---- one side's memory -----------------------------------------------------------

struct GapSample {
    double time = 0.0;
    double gap = 0.0;

    bool operator==(const GapSample&) const = default;
};

// At most 8 samples at least 0.05 s apart.
struct GapWindow {
    std::array<GapSample, 8> samples{};
    std::size_t count = 0;

    void clear() { count = 0; }
    // False when the sample is too close to the newest.
    bool push(GapSample sample);
    void drop_older_than(double time);
    // At least three samples spanning 0.249999999 s.
    bool spans_quarter_second() const;
    bool operator==(const GapWindow&) const = default;
};

struct GapCapture {
    std::uint64_t start_ms = 0;
    ClassGapReading previous;
    std::vector<ClassGapReading> readings;

    bool operator==(const GapCapture&) const = default;
};

struct ClosingBound {
    double laps = 0.0;

    bool operator==(const ClosingBound&) const = default;
};

struct GapSideTracker {
    std::optional<ClassGapReading> reading;
    std::optional<double> reference_time;
    double last_gap = 0.0;
    bool has_previous = false;
    GapWindow smoothing;
    GapWindow outside;
    bool outside_confirmed = false;
    bool threshold_latch = false;
    bool growing_raised = false;
    bool growing_spoken = false;
    bool min_max = false;
    double minimum = 0.0;
    double maximum = 0.0;
    std::optional<GapCapture> capture;
    GapLapBins bins;
    std::optional<ClosingBound> closing_raised;
    std::optional<ClosingBound> closing_spoken;

    bool operator==(const GapSideTracker&) const = default;
};

// As a tracker just made.
void clear_gap_tracker(GapSideTracker& tracker);

// ---- the alert ---------------------------------------------------------------------

struct PendingGapAlert {
    std::shared_ptr<const GapAlertEvent> event;
    std::uint64_t id = 0;
    std::uint64_t raised_ms = 0;
    std::uint64_t first_deadline_ms = 0;   // raise + 2 s
    std::uint64_t second_deadline_ms = 0;  // raise + 8 s: never delivered after
    CalloutSessionKey session;
    bool active = false;
};

struct GapAlertState {
    std::optional<ClassGapView> view;
    std::array<GapSideTracker, 2> trackers;  // ahead, behind
    std::optional<PendingGapAlert> pending;
    std::optional<std::uint64_t> last_spoken_ms;
    std::uint32_t update_laps = 0;
    bool update_armed = false;
    std::optional<std::uint32_t> last_lap_number;
};

// The gap alert's priority: threshold 2, trend 1, update 0.
std::uint8_t gap_event_priority(GapAlertFamily family);

// The view still supports the alert: the side it watches still has a
// reading, for a threshold the same neighbour still inside the distance.
bool class_gap_alert_confirmed(const GapAlertEvent& alert, const ClassGapView& view);
// The view cut to the sides the alert watches; none when one is missing.
std::optional<ClassGapView> class_gap_snapshot_for_alert(const ClassGapView& view, const GapAlertEvent& alert);

// One tick of the gap call-outs; appends at most one candidate.
void run_gap_alerts(GapAlertState& state, std::uint64_t now_ms, const TriggerContext& context,
                    const CalloutSettings& settings, std::vector<CalloutCandidate>& out);

// A raised gap call-out is still the alert held: active, the same id, the
// same neighbours and the same details.
bool gap_candidate_current(const GapAlertState& state, const ClassGaps& payload);
// The held alert with the numbers of its latest refresh, for the text.
std::optional<ClassGaps> current_gap_alert(const GapAlertState& state, std::uint64_t alert_id);
// The alert `alert_id` is still due at `at_ms`: held, active and before its
// eight-second deadline.
bool callout_due(const GapAlertState& state, std::uint64_t alert_id, std::uint64_t at_ms);

// A current gap call-out reached the driver: the cooldown starts, the
// alert is spent, and the sides it spoke of measure the next change from
// the gap now; a spoken trend raises the bar for the next.
void note_gap_alert_delivered(GapAlertState& state, const ClassGaps& payload, std::uint64_t now_ms);

// The gap settings changed: start over.
void clear_gap_alert_state(GapAlertState& state);

class GapAlertTriggers final : public TriggerFamily {
public:
    GapAlertState state;
    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                  std::vector<CalloutCandidate>& out) override;
    void start_over() override { state = GapAlertState{}; }
    void clear_live() override;
};

}  // namespace zv::callouts
