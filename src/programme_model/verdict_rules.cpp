/*
 * Judges a stint's primary objective from its evidence laps, with one rule per kind. Each rule
 * sorts laps through classify_evidence_lap, and the streak and window rules also ask is_next_lap
 * whether two neighbours were driven back to back, so laps must be listed in driving order. The
 * rules share no state: each takes the whole evidence and returns a word, a reason, the figures
 * behind it and, when met, the proving laps. Rules that need a baseline or an ideal time give up
 * before looking at laps when it is absent.
 */
#include "programme_model/verdict_rules.hpp"

#include <cmath>
#include <deque>
#include <limits>

namespace zv::programme_model {

namespace {

constexpr std::size_t kWindow = 5;

// JSON has no NaN or infinity, so such a figure is stored as null.
Json number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Leaves the proving laps empty; a rule that reaches "met" fills them in afterwards.
EvidenceVerdict verdict(VerdictWord word, std::string_view reason, Json details = Json::object()) {
    return EvidenceVerdict{.laps = {}, .details = std::move(details), .verdict = word, .reason = std::string(reason)};
}

}  // namespace

std::string_view verdict_word_text(VerdictWord word) {
    switch (word) {
        case VerdictWord::met: return "met";
        case VerdictWord::missed: return "missed";
        case VerdictWord::insufficient_evidence: return "insufficient_evidence";
    }
    // Reached only by a value outside the enum, which gets the word that claims least.
    return "insufficient_evidence";
}

Json evidence_verdict_json(const EvidenceVerdict& v) {
    return Json{{"laps", v.laps}, {"details", v.details}, {"verdict", verdict_word_text(v.verdict)}, {"reason", v.reason}};
}

// The order of the tests decides. Out and in laps drop out first, an incomplete lap is unknown
// whatever else it shows, and proof of dirt comes before doubt: a lap with unknown cleanliness but
// a "dirty" off-track word is dirty.
LapClass classify_evidence_lap(const EvidenceLap& lap, std::string_view sim) {
    const bool iracing = sim == "iracing";
    if (lap.outlap || lap.inlap) return LapClass::excluded;
    if (!lap.complete) return LapClass::unknown;
    if (lap.clean == OwnClean::no) return LapClass::dirty;
    if (lap.off_track == "dirty") return LapClass::dirty;
    // A positive count condemns the lap even when coverage is partial; a zero needs complete
    // coverage to prove anything, as the last line demands.
    if (iracing && lap.incidents && *lap.incidents > 0) return LapClass::dirty;
    if (lap.clean == OwnClean::unknown) return LapClass::unknown;
    if (lap.off_track == "unknown") return LapClass::unknown;
    if (!iracing) return LapClass::clean;
    // An absent count does not equal zero, so it ends as unknown.
    return lap.incidents_coverage == "complete" && lap.incidents == 0U ? LapClass::clean : LapClass::unknown;
}

bool is_next_lap(const EvidenceLap* previous, const EvidenceLap& lap) {
    if (previous == nullptr) return true;
    if (previous->continuity_id != lap.continuity_id) return false;
    // Adding one to the largest ordinal would wrap to 0 and make a lap numbered 0 look like the
    // successor.
    if (previous->ordinal == std::numeric_limits<std::uint64_t>::max()) return false;
    return lap.ordinal == previous->ordinal + 1;
}

// Any lap that is not clean ends the streak, but only an unknown one turns a shortfall into
// missing evidence. Clean, clean, dirty, clean counts 3 clean laps and a streak of 2, so a target
// of 3 is met unless the laps must be consecutive.
EvidenceVerdict reevaluate_clean_laps(std::uint32_t min_laps, bool consecutive, const RuleEvidence& evidence) {
    std::vector<std::string> clean;
    std::vector<std::string> current;
    std::vector<std::string> longest;
    bool unknown_seen = false;
    const EvidenceLap* previous = nullptr;
    for (const auto& lap : evidence.laps) {
        if (!is_next_lap(previous, lap)) current.clear();
        previous = &lap;
        const LapClass c = classify_evidence_lap(lap, evidence.sim);
        if (c == LapClass::clean) {
            clean.push_back(lap.lap_id);
            current.push_back(lap.lap_id);
            // The strict comparison keeps the earliest of equally long streaks.
            if (current.size() > longest.size()) longest = current;
            continue;
        }
        current.clear();
        if (c == LapClass::unknown) unknown_seen = true;
    }
    Json details{{"cleanLaps", clean.size()}, {"maxConsecutiveCleanLaps", longest.size()}};
    const auto& proving = consecutive ? longest : clean;
    if (proving.size() < min_laps) {
        return unknown_seen ? verdict(VerdictWord::insufficient_evidence, "cleanliness_unavailable", std::move(details))
                            : verdict(VerdictWord::missed, "clean_lap_target_not_met", std::move(details));
    }
    auto met = verdict(VerdictWord::met, "clean_laps_proven", std::move(details));
    // The size check above guarantees that this many laps exist; surplus laps are not listed.
    met.laps.assign(proving.begin(), proving.begin() + min_laps);
    return met;
}

EvidenceVerdict reevaluate_best_lap(double tolerance_ms, std::optional<double> baseline_best_ms,
                                 std::optional<double> baseline_ideal_ms, const RuleEvidence& evidence) {
    if (!baseline_best_ms || !baseline_ideal_ms) return verdict(VerdictWord::insufficient_evidence, "calibrating");
    const double best = *baseline_best_ms;
    // The target lies midway between best and ideal, plus the tolerance, but never slower than the
    // best. Best 90000, ideal 89000 and tolerance 200 give 89700; a tolerance of 800 would give
    // 90300 and is cut to 90000.
    const double halfway = tolerance_ms + (best + *baseline_ideal_ms) * 0.5;
    const double target = std::isnan(best) ? halfway : std::min(halfway, best);

    const EvidenceLap* fastest = nullptr;
    for (const auto& lap : evidence.laps) {
        if (!lap.time_ms || classify_evidence_lap(lap, evidence.sim) != LapClass::clean) continue;
        if (fastest == nullptr || *lap.time_ms < *fastest->time_ms) fastest = &lap;
    }
    if (fastest == nullptr) {
        return verdict(VerdictWord::insufficient_evidence, "valid_lap_time_required", Json{{"targetMs", number(target)}});
    }
    Json details{{"targetMs", number(target)}, {"bestLapMs", number(*fastest->time_ms)}};
    // Written as a negation so that a NaN target is a miss instead of slipping through; an equal
    // time meets the target.
    if (!(target >= *fastest->time_ms)) return verdict(VerdictWord::missed, "fast_lap_target_not_met", std::move(details));
    auto met = verdict(VerdictWord::met, "fast_lap_proven", std::move(details));
    met.laps = {fastest->lap_id};
    return met;
}

// Slides a window of five clean, timed laps along the run and asks one and the same window to
// satisfy both spread and pace.
EvidenceVerdict reevaluate_consistency(double max_sigma_pct, double max_pace_delta_pct, bool baseline_present,
                                    double baseline_best_ms, const RuleEvidence& evidence) {
    if (!baseline_present) return verdict(VerdictWord::insufficient_evidence, "best_baseline_required");
    const double pace_ceiling = baseline_best_ms * (1.0 + max_pace_delta_pct / 100.0);

    std::deque<const EvidenceLap*> window;
    std::optional<Json> last_details;
    const EvidenceLap* previous = nullptr;
    for (const auto& lap : evidence.laps) {
        if (!is_next_lap(previous, lap)) window.clear();
        previous = &lap;
        const LapClass c = classify_evidence_lap(lap, evidence.sim);
        // A dirty lap is left out without emptying the window. Because it has already become the
        // previous lap, the next one still follows on, and five clean laps may span it.
        if (c == LapClass::dirty) continue;
        if (c != LapClass::clean || !lap.time_ms) {
            window.clear();
            continue;
        }
        if (window.size() == kWindow) window.pop_front();
        window.push_back(&lap);
        if (window.size() < kWindow) continue;

        double sum = 0;
        for (const auto* l : window) sum += *l->time_ms;
        const double mean = sum / static_cast<double>(kWindow);
        double squares = 0;
        for (const auto* l : window) squares += (*l->time_ms - mean) * (*l->time_ms - mean);
        // Divides by all five laps and relates the spread to the baseline, not to the window's
        // mean. Times 90000, 90100, 90200, 90300 and 90400 against a baseline of 90000 give a
        // sigma of about 141.4 ms, or 0.157 percent.
        const double sigma_pct = std::sqrt(squares / static_cast<double>(kWindow)) / baseline_best_ms * 100.0;
        Json details{{"meanMs", number(mean)}, {"sigmaPct", number(sigma_pct)}};
        if (sigma_pct <= max_sigma_pct && mean <= pace_ceiling) {
            auto met = verdict(VerdictWord::met, "joint_window_proven", std::move(details));
            for (const auto* l : window) met.laps.push_back(l->lap_id);
            return met;
        }
        last_details = std::move(details);
    }
    // One full window is enough to call it a miss; without any, the evidence is too thin to judge.
    if (last_details) return verdict(VerdictWord::missed, "joint_window_not_met", std::move(*last_details));
    return verdict(VerdictWord::insufficient_evidence, "five_clean_times_required");
}

EvidenceVerdict reevaluate_qualifying(double max_delta_pct, std::uint8_t attempts, bool ideal_present,
                                   double ideal_lap_ms, const RuleEvidence& evidence) {
    if (!ideal_present) return verdict(VerdictWord::insufficient_evidence, "calibrating");
    const auto& block = evidence.qualifying;
    if (!block || !block->pit_exit_observed || !block->outlap_observed) {
        return verdict(VerdictWord::insufficient_evidence, "qualifying_start_not_observed");
    }
    // An ideal of 90000 with 0.5 percent allowed gives 90450.
    const double target = ideal_lap_ms * (1.0 + max_delta_pct / 100.0);

    std::size_t matched = 0;
    bool incomplete = false;
    const std::size_t considered = std::min<std::size_t>(attempts, block->attempt_laps.size());
    for (std::size_t i = 0; i < considered; ++i) {
        const EvidenceLap* lap = nullptr;
        for (const auto& l : evidence.laps) {
            if (l.lap_id == block->attempt_laps[i]) {
                lap = &l;
                break;
            }
        }
        // An attempt whose lap is not in the evidence is not counted as matched, so it cannot help
        // to complete the set that a miss requires.
        if (lap == nullptr) continue;
        ++matched;
        const LapClass c = classify_evidence_lap(*lap, evidence.sim);
        if (c == LapClass::clean && lap->time_ms && *lap->time_ms <= target) {
            auto met = verdict(VerdictWord::met, "qualifying_attempt_proven",
                               Json{{"targetMs", number(target)}, {"bestLapMs", number(*lap->time_ms)}});
            met.laps = {lap->lap_id};
            return met;
        }
        // Only noted here, because a later attempt may still prove the objective.
        if (c == LapClass::unknown || !lap->time_ms) incomplete = true;
    }
    Json details{{"targetMs", number(target)}};
    if (incomplete) return verdict(VerdictWord::insufficient_evidence, "attempt_evidence_incomplete", std::move(details));
    // With three attempts allowed and two failed, an open block could still succeed, so the result
    // below carries the same reason but not the word "missed".
    if (block->closed || matched == attempts) {
        return verdict(VerdictWord::missed, "qualifying_target_not_met", std::move(details));
    }
    return verdict(VerdictWord::insufficient_evidence, "qualifying_target_not_met", std::move(details));
}

}  // namespace zv::programme_model
