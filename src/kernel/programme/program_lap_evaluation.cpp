/*
 * Decides how one closed lap counts and judges a stint evaluation against its objectives. Laps
 * objectives are updated lap by lap from the class that count_lap_class gives. The consistency and
 * qualifying kinds are judged afterwards over the laps already counted: each is first turned into
 * a Measurement, from the evaluation's own last five laps or from the caller's pace window, and
 * apply_measurement then folds it into the objective's progress and raises events. Laps must
 * therefore be counted before they are judged. Progress entries pair with objectives by index, and
 * an objective once met stays met.
 */
#include "kernel/programme/program_lap_evaluation.hpp"

#include <algorithm>
#include <cmath>

#include "live/counters.hpp"

namespace zv::kernel {

namespace {

// Kind 3 is left out because it measures the evaluation's own laps. The target, the outlier marks
// and the judging all rely on this one test, so a new window kind has to be added here.
bool judged_by_pace_window(std::uint8_t kind) { return kind == 0 || kind == 1 || kind == 7 || kind == 8; }

// One objective's measurement over the counted laps, before its progress is updated.
struct Measurement {
    // A count below this may still come with a value to show, but that value cannot become the
    // best.
    std::uint32_t required = 0;
    std::uint32_t count = 0;
    // Lower is better for each kind: a spread or a mean lap time, in seconds. Empty means not
    // measurable yet, and then neither best nor met can change.
    std::optional<double> value;
    std::optional<double> target;
    bool met = false;
    std::optional<ObjectiveWindow> window;
};

// Kind 3: the evaluation's own last five clean laps, spread divided by 5.
Measurement measure_last_five(const StintEvaluation& evaluation, const ProgrammeObjective& objective) {
    Measurement m;
    m.required = kLastFiveLaps;
    m.count = static_cast<std::uint32_t>(evaluation.last_five.size());
    // Below five laps only the count is given, so an emptied window also clears the value shown
    // before.
    if (evaluation.last_five.size() != kLastFiveLaps) return m;
    double sum = 0;
    for (const auto& lap : evaluation.last_five) sum += lap.second;
    const double mean = sum / kLastFiveLaps;
    double squares = 0;
    for (const auto& lap : evaluation.last_five) squares += (lap.second - mean) * (lap.second - mean);
    const double spread = std::sqrt(squares / kLastFiveLaps);
    m.value = spread / 1000.0;
    ObjectiveWindow window{.run_lap_indexes = {}, .spread_s = spread / 1000.0, .mean_s = mean / 1000.0};
    for (const auto& lap : evaluation.last_five) window.run_lap_indexes.push_back(lap.first);
    m.window = std::move(window);
    // Without a frozen baseline the spread is shown but has no target and cannot be met. With a
    // baseline of 90,000 ms, a sigma limit of 0.5 % allows 450 ms of spread and a pace limit of 1
    // % allows a mean of up to 90,900 ms.
    if (const auto baseline = evaluation.frozen_baseline_ms) {
        const double b = *baseline;
        const double allowed_spread = objective.max_sigma_pct * b / 100.0;
        m.target = allowed_spread / 1000.0;
        // The plan always gives this measure its pace limit; without one nothing is met.
        m.met = objective.max_pace_delta_pct && spread <= allowed_spread &&
                mean <= (1.0 + *objective.max_pace_delta_pct / 100.0) * b;
    }
    return m;
}

// The run lap indexes of a pace window's laps, found from the newest counted lap back.
std::vector<std::uint32_t> run_lap_indexes_of(const StintEvaluation& evaluation,
                                              const std::vector<std::uint32_t>& lap_numbers) {
    std::vector<std::uint32_t> indexes;
    // Searching backwards picks the newest record if a lap number occurs twice. A number with no
    // record, for instance one dropped from the full list, is passed over, so the result can be
    // shorter than the input.
    for (const std::uint32_t lap_number : lap_numbers) {
        const auto found = std::find_if(evaluation.clean_laps.rbegin(), evaluation.clean_laps.rend(),
                                        [&](const CleanLap& lap) { return lap.lap_number == lap_number; });
        if (found != evaluation.clean_laps.rend()) indexes.push_back(found->run_lap_index);
    }
    return indexes;
}

}  // namespace

std::optional<double> pace_window_target(const StintEvaluation& evaluation, const ProgrammeObjective& objective,
                                         std::optional<std::uint32_t> run_baseline_ms) {
    if (!judged_by_pace_window(objective.kind)) return std::nullopt;
    const std::optional<double> baseline_s =
        run_baseline_ms ? std::optional<double>(*run_baseline_ms / 1000.0) : std::nullopt;
    // Qualifying is measured against a mean lap time, not a spread: a baseline of 90,000 ms and a
    // limit of 2 % give 91.8 s.
    if (objective.kind == 8) {
        if (!baseline_s) return std::nullopt;
        return (1.0 + objective.max_delta_pct / 100.0) * *baseline_s;
    }
    if (objective.kind == 0) return objective.max_sigma_ms / 1000.0;
    // For kinds 1 and 7 the best clean lap comes before the run baseline, so the target tightens
    // as the driver gets faster: 0.5 % of a 90,000 ms lap is 0.45 s.
    if (evaluation.best_clean_lap_ms) return objective.max_sigma_pct / 100.0 * (*evaluation.best_clean_lap_ms / 1000.0);
    if (baseline_s) return objective.max_sigma_pct / 100.0 * *baseline_s;
    return std::nullopt;
}

namespace {

// Kinds 0, 1, 7 (consistency) and 8 (qualifying) over the lap machine's pace window.
Measurement measure_pace_window(const StintEvaluation& evaluation, const ProgrammeObjective& objective,
                                std::optional<std::uint32_t> run_baseline_ms, const ProgrammePaceInput& pace) {
    Measurement m;
    const bool qualifying = objective.kind == 8;
    m.required = qualifying ? objective.attempts : objective.last_n;
    // The window function has to be set whenever such an objective exists; calling an empty
    // std::function throws.
    const ProgrammePaceWindow stats = pace.window(m.required, evaluation.first_lap_gate);
    m.count = stats.count;
    const std::optional<double> baseline_s =
        run_baseline_ms ? std::optional<double>(*run_baseline_ms / 1000.0) : std::nullopt;
    m.target = pace_window_target(evaluation, objective, run_baseline_ms);
    // Qualifying needs enough laps and a mean at or under the target; the spread plays no part in
    // it.
    if (qualifying) {
        m.value = stats.mean_s;
        m.met = m.count >= m.required && stats.mean_s && m.target && *stats.mean_s <= *m.target;
    } else {
        m.value = stats.spread_s;
        // The pace limit compares with the run baseline only, never the best clean lap.
        const bool pace_holds = !objective.max_pace_delta_pct ||
                                (stats.mean_s && baseline_s &&
                                 *stats.mean_s <= (1.0 + *objective.max_pace_delta_pct / 100.0) * *baseline_s);
        // A window that is too short, or a missing spread or target, leaves the objective unmet. A
        // pace limit without a run baseline also fails here.
        m.met = pace_holds && m.count >= m.required && stats.spread_s && m.target && *stats.spread_s <= *m.target;
    }
    if (stats.mean_s) {
        m.window = ObjectiveWindow{.run_lap_indexes = run_lap_indexes_of(evaluation, stats.lap_numbers),
                                   .spread_s = stats.spread_s,
                                   .mean_s = stats.mean_s};
    }
    return m;
}

void apply_measurement(ObjectiveProgress& progress, const ProgrammeObjective& objective, std::size_t index,
                       Measurement m, std::vector<ObjectiveEvent>& events) {
    // The live fields are overwritten even with empty values, so they describe the latest window;
    // best and met_record keep what was reached before.
    progress.value = m.value;
    progress.target = m.target;
    progress.count = m.count;
    progress.window = m.window;
    // Only a full window may set the best; a short one could look better by chance. A stored NaN
    // is replaced, as no comparison with it would ever be true.
    if (m.count >= m.required && m.value) {
        const bool improves = !progress.best || std::isnan(*progress.best) || *m.value < *progress.best;
        if (improves) {
            progress.best = m.value;
            progress.best_window = m.window;
        }
    }
    // The first time raises the event and freezes the record. Later windows replace the record
    // only if they also meet the objective with a lower value, and they raise nothing.
    if (m.value && m.met) {
        if (!progress.met) {
            progress.met = true;
            progress.met_record = ObjectiveMetRecord{*m.value, m.target, m.window};
            events.push_back({.kind = ObjectiveEvent::Kind::met, .objective = index});
        } else if (progress.met_record && *m.value < progress.met_record->value) {
            progress.met_record = ObjectiveMetRecord{*m.value, m.target, m.window};
        }
    }
    // Only primary objectives report progress, and only past the highest count reported so far. If
    // 3 was reported and the window is then emptied, counts 1 to 3 stay silent and 4 reports
    // again. It runs after the met step, so the meeting lap gives no progress event.
    if (!progress.met && objective.role == 0 && m.count > progress.reported_count) {
        progress.reported_count = m.count;
        events.push_back(
            {.kind = ObjectiveEvent::Kind::progress, .objective = index, .count = m.count, .required = m.required});
    }
}

void mark_pace_outliers(StintEvaluation& evaluation, const ProgrammePaceInput& pace) {
    const auto gate = evaluation.first_lap_gate;
    for (CleanLap& lap : evaluation.clean_laps) {
        // The mark is worked out anew for each lap on each pass, so it also disappears when the
        // pace records no longer call the lap an outlier. Unclean laps, laps without a number and
        // laps before the gate are never marked.
        lap.outlier = lap.status == 0 && lap.lap_number &&
                      std::any_of(pace.outlier_laps.begin(), pace.outlier_laps.end(), [&](std::uint32_t outlier) {
                          return outlier == *lap.lap_number && (!gate || outlier >= *gate);
                      });
    }
}

}  // namespace

LapCountClass count_lap_class(bool incident_rule, bool judged_counting, const ClosedLapRecord& lap, bool judged_clean) {
    const LapRecorderFlags& flags = lap.flags;
    const bool incident = lap.incidents_at_line && *lap.incidents_at_line > 0;
    const bool sim_clean = !lap.official_flagged;
    LapCountClass c;

    const bool clean_by_class = classify_closed_lap(lap) == LapClass::clean && !(incident_rule && incident);
    if (clean_by_class) {
        // A missing or untrustworthy reading does not pass for zero incidents.
        const bool no_incidents = lap.incidents && lap.incidents_trustworthy && *lap.incidents == 0;
        c.clean = !judged_counting || (judged_clean && (!incident_rule || no_incidents));
    }

    if (judged_counting) {
        const bool complete = flags.started_at_line && !flags.trace_broken && !flags.incomplete &&
                              lap.trace.size() >= 2 && lap.trace.size() <= 65'535;
        // Under judged counting an incomplete lap, a pit lane visit or a steward's verdict against
        // the lap excludes it outright.
        if (!complete || flags.pit_lane_seen || !judged_clean) {
            c.excluded = true;
        } else if (incident_rule && !(lap.incidents && lap.incidents_trustworthy)) {
            // With the incident rule on and no reliable reading, the lap is excluded only if
            // nothing else speaks against it. If it was flagged, had an impact, or ran off track
            // or under caution, it stays an ordinary unclean lap.
            c.excluded = sim_clean && lap.impact_count == 0 && !flags.caution_held && !flags.off_track_held;
        }
    }

    // The reason is set for clean laps too, so callers look at clean first. Order matters: a pit
    // lane lap reports only an incident or impact, and otherwise off track hides caution, which
    // hides incidents, which hide impacts.
    if (flags.pit_lane_seen) {
        c.reason = incident ? 3 : lap.impact_count > 0 ? 4 : kLapReasonNone;
    } else if (flags.off_track_held) {
        c.reason = 1;
    } else if (flags.caution_held) {
        c.reason = 2;
    } else if (!sim_clean || incident) {
        c.reason = 3;
    } else if (lap.impact_count > 0) {
        c.reason = 4;
    } else {
        c.reason = kLapReasonNone;
    }
    return c;
}

std::optional<ObjectiveEvent> update_laps_objective(ObjectiveProgress& progress, std::size_t objective,
                                                    std::uint8_t role, std::uint32_t min_laps, bool consecutive,
                                                    std::uint32_t run_lap_index, const LapCountClass& lap) {
    if (lap.clean) {
        live::bump(progress.clean_laps);
        live::bump(progress.current_run);
        progress.longest_run = std::max(progress.longest_run, progress.current_run);
        progress.last_lap_index = run_lap_index;
        progress.last_break.reset();
        // With min_laps of 3, the first two clean laps report progress 1 and 2 for a primary
        // objective and the third raises met instead.
        const std::uint32_t counted = consecutive ? progress.current_run : progress.clean_laps;
        if (!progress.met && counted >= min_laps) {
            progress.met = true;
            return ObjectiveEvent{.kind = ObjectiveEvent::Kind::met, .objective = objective};
        }
        if (!progress.met && role == 0 && counted > progress.reported_count) {
            progress.reported_count = counted;
            return ObjectiveEvent{
                .kind = ObjectiveEvent::Kind::progress, .objective = objective, .count = counted, .required = min_laps};
        }
        return std::nullopt;
    }
    // Reason 5 breaks nothing, so a plain pit lane lap leaves the run standing. Objectives that
    // are not consecutive ignore unclean laps altogether.
    if (consecutive && lap.reason >= 1 && lap.reason <= 4) {
        const std::uint32_t broken = progress.current_run;
        progress.current_run = 0;
        // After the objective is met the run still restarts, but no break is recorded or reported.
        if (progress.met) return std::nullopt;
        // The run starts over, and so does its reported progress.
        progress.last_break = lap.reason;
        progress.reported_count = 0;
        return ObjectiveEvent{
            .kind = ObjectiveEvent::Kind::run_broken, .objective = objective, .reason = lap.reason, .run_length = broken};
    }
    return std::nullopt;
}

std::vector<ObjectiveEvent> judge_counted_laps(StintEvaluation& evaluation,
                                               const std::vector<ProgrammeObjective>& objectives,
                                               std::optional<std::uint32_t> run_baseline_ms,
                                               const ProgrammePaceInput& pace) {
    std::vector<ObjectiveEvent> events;
    if (evaluation.stint_index == kPlaceholderStint) return events;
    // Marking is needed only when a pace window kind is present; kind 3 never reads the pace
    // input.
    if (std::any_of(objectives.begin(), objectives.end(),
                    [](const ProgrammeObjective& o) { return judged_by_pace_window(o.kind); })) {
        mark_pace_outliers(evaluation, pace);
    }
    // The shorter list sets the limit, so an evaluation whose progress list does not match the
    // plan is not read past its end.
    const std::size_t judged = std::min(objectives.size(), evaluation.progress.size());
    for (std::size_t i = 0; i < judged; ++i) {
        const ProgrammeObjective& objective = objectives[i];
        if (objective.kind == 3) {
            apply_measurement(evaluation.progress[i], objective, i, measure_last_five(evaluation, objective), events);
        } else if (judged_by_pace_window(objective.kind)) {
            apply_measurement(evaluation.progress[i], objective, i,
                              measure_pace_window(evaluation, objective, run_baseline_ms, pace), events);
        }
    }
    return events;
}

}  // namespace zv::kernel
