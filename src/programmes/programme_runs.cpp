/*
 * Carries earlier progress into a newly activated programme, so run numbers and attempts continue
 * instead of starting over. Stored history rows and the closed stints of a replaced plan are both
 * gathered into a PriorRuns, keyed by the primary objective's item id. That is then seeded into an
 * engine that has not run yet. Stints are matched by comparing normalised objectives, or by
 * is_met_run for version 2 measures. The remaining helpers build activations, summaries and
 * history laps.
 */
#include "programmes/programme_runs.hpp"

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "programme_model/reevaluate.hpp"

#include <algorithm>
#include <utility>

namespace zv::programmes {

namespace {

// A measure that cannot be written becomes "?", so one bad measure does not lose the whole
// summary.
std::string runs_measure_text(const programme_model::Measure& measure) {
    try {
        return core::write_json(programme_model::measure_plan_json(measure));
    } catch (const std::exception&) {
        return "?";
    }
}

bool runs_primary_is_v2(const programme_model::PlannedStint& stint) { return programme_model::measure_version(stint.primary.measure) == 2; }

// Which stint of the new plan a stored run belongs to.
const programme_model::PlannedStint* runs_stint_of_stored_run(const programme_model::ProgramPlan& plan, const core::Json& stored) {
    // The first matching stint in plan order wins. Version 2 stints are judged only by is_met_run
    // and never fall through to the objective comparison.
    const auto stored_objectives = programme_model::stored_stint_objectives(stored);
    for (const programme_model::PlannedStint& stint : plan.stints) {
        if (runs_primary_is_v2(stint)) {
            if (programme_model::is_met_run(stint, stored)) return &stint;
            continue;
        }
        const auto objectives = comparable_primary(stint);
        if (objectives && stored_objectives && *objectives == *stored_objectives) return &stint;
    }
    return nullptr;
}

// Searches by the stint's own index field, which need not equal its position in the list.
const programme_model::PlannedStint* runs_stint_with_index(const programme_model::ProgramPlan& plan, std::uint8_t index) {
    for (const programme_model::PlannedStint& stint : plan.stints) {
        if (stint.index == index) return &stint;
    }
    return nullptr;
}

}  // namespace

programme_model::ProgrammeActivation new_programme_run(programme_model::ProgramPlan plan) {
    programme_model::ProgrammeActivation run;
    // Each call draws a new random id, so activating the same plan twice gives two distinct
    // activations.
    run.activation_id = core::new_uuid_v4().to_string();
    run.combo = nullptr;
    run.plan = std::move(plan);
    return run;
}

// Gathers the primary and all conditions into one normalised value that can be compared with ==.
// An empty result means the stint cannot be compared, and callers treat that as no match.
std::optional<programme_model::StintObjectives> comparable_primary(const programme_model::PlannedStint& stint) {
    programme_model::StintObjectives objectives{{stint.primary.item_id, stint.primary.measure}, {}};
    for (const programme_model::PlannedObjective& condition : stint.conditions) {
        objectives.conditions.push_back({condition.item_id, condition.measure});
    }
    return programme_model::normalize_stint_objectives(std::move(objectives));
}

// Gives text such as "1:A; 2:B+[C,D]", where the letters stand for measure JSON and the brackets
// appear only for a stint with conditions.
std::string stints_summary_text(std::span<const programme_model::PlannedStint> stints) {
    std::string out;
    for (const programme_model::PlannedStint& stint : stints) {
        if (!out.empty()) out += "; ";
        out += std::to_string(stint.index) + ":" + runs_measure_text(stint.primary.measure);
        if (stint.conditions.empty()) continue;
        out += "+[";
        for (std::size_t i = 0; i < stint.conditions.size(); ++i) {
            if (i > 0) out += ",";
            out += runs_measure_text(stint.conditions[i].measure);
        }
        out += "]";
    }
    return out;
}

// Lower is better. Any unknown text falls into class 3, which add_attempt treats as interrupted,
// so the attempt is repeated.
std::uint8_t outcome_class(std::string_view outcome) {
    if (outcome == "perfect") return 0;
    if (outcome == "partial") return 1;
    if (outcome == "missed") return 2;
    return 3;
}

void PriorRuns::raise_runs_before(std::int64_t run) {
    // The count only grows, so rows may come in any order. Comparing in 64 bits ignores negative
    // runs, and larger values are capped before narrowing.
    if (run > static_cast<std::int64_t>(runs_before)) {
        runs_before = static_cast<std::uint32_t>(std::min<std::int64_t>(run, UINT32_MAX));
    }
}

void PriorRuns::add_attempt(const std::string& item_id, std::int64_t attempt, std::int64_t run, std::uint8_t klass) {
    raise_runs_before(run);
    if (klass == 0) perfect_items.insert(item_id);
    // Out-of-range attempts are pulled into 1 to 255, so 0 counts as attempt 1, and 255 stays 255
    // instead of wrapping to 0.
    const auto tried = static_cast<std::uint8_t>(std::clamp<std::int64_t>(attempt, 1, 255));
    // An interrupted run is tried again at the same attempt; any other goes on to the next.
    const std::uint8_t next = klass == 3 ? tried : static_cast<std::uint8_t>(std::min(tried + 1, 255));
    std::uint8_t& kept = next_attempt[item_id];
    // A new entry starts at 0, so the first value is kept; later ones only raise it. A missed
    // attempt 1 gives 2, an interrupted attempt 2 also gives 2, and a partial attempt 2 gives 3.
    kept = std::max(kept, next);
}

void add_stored_runs(PriorRuns& prior, const programme_model::ProgramPlan& plan,
                     std::span<const storage::ProgramRunHistoryRow> rows, const core::Json& combo) {
    for (const storage::ProgramRunHistoryRow& row : rows) {
        auto parsed = core::parse_strict(row.plan_json);
        core::Json stored = parsed ? std::move(*parsed) : core::Json(nullptr);
        // Added before matching, so that is_met_run sees the combo as part of the stored plan.
        if (stored.is_object() && combo.is_object()) stored["_v2Combo"] = combo;
        const programme_model::PlannedStint* stint = runs_stint_of_stored_run(plan, stored);
        if (stint == nullptr) continue;
        // A version 2 stint was matched because is_met_run accepted the row, so it counts as
        // perfect whatever the outcome text says.
        const std::uint8_t klass = runs_primary_is_v2(*stint) ? 0 : outcome_class(row.outcome);
        prior.add_attempt(stint->primary.item_id, row.attempt, row.run, klass);
    }
}

void add_closed_stints(PriorRuns& prior, const programme_model::ProgramPlan& plan, const programme_model::ProgramPlan& replaced_plan,
                       std::span<const programme_model::ClosedStintRecord> closed, bool same_plan) {
    for (const programme_model::ClosedStintRecord& record : closed) {
        const programme_model::PlannedStint* now = runs_stint_with_index(plan, record.stint_number);
        // Under a different plan the stint numbers do not correspond, so only the run count is
        // carried over.
        if (!same_plan) {
            prior.raise_runs_before(record.run);
            continue;
        }
        if (now == nullptr) continue;
        prior.raise_runs_before(record.run);
        const programme_model::PlannedStint* before = runs_stint_with_index(replaced_plan, record.stint_number);
        if (before == nullptr) continue;
        const auto a = comparable_primary(*now);
        const auto b = comparable_primary(*before);
        // The run number was already raised above; the attempt carries over only if the stint
        // still has the same objectives in both plans.
        if (!a || !b || *a != *b) continue;
        // Ratings above 3 are treated as interrupted.
        prior.add_attempt(before->primary.item_id, record.attempt, record.run, std::min<std::uint8_t>(record.rating, 3));
    }
}

bool seed_programme_engine(programme_model::ProgrammeEngine& engine, const PriorRuns& prior) {
    // Seeds only an engine with no run counted or under way, so live progress is never
    // overwritten; false tells the caller nothing was changed.
    if (engine.run_counter != 0 || engine.run) return false;
    engine.run_counter = prior.runs_before;
    for (std::size_t i = 0; i < engine.stints.size() && i < engine.plan.stints.size(); ++i) {
        const auto found = prior.next_attempt.find(engine.plan.stints[i].primary.item_id);
        // Items without history start at attempt 1.
        engine.stints[i].attempt = found == prior.next_attempt.end() ? 1 : std::max<std::uint8_t>(found->second, 1);
    }
    for (const std::string& item : prior.perfect_items) engine.stored_outcomes[item] = 0;
    // Called last, once the run counter, attempts and perfect outcomes are all in place.
    programme_model::restore_stint_progress(engine);
    return true;
}

std::vector<programme_model::StoredItemOutcome> done_item_outcomes(std::span<const std::string> done_primaries,
                                                           const std::map<std::string, bool>& perfect) {
    std::vector<programme_model::StoredItemOutcome> out;
    for (const std::string& item : done_primaries) {
        const auto found = perfect.find(item);
        // Uses the outcome_class scale: an item missing from the map gives 2, true gives 0 and
        // false gives 1.
        const std::uint8_t outcome = found == perfect.end() ? 2 : found->second ? 0 : 1;
        out.push_back({item, outcome});
    }
    return out;
}

programme_model::HistoryLap history_lap(const CleanLap& lap) {
    return programme_model::HistoryLap{
        .session_id = lap.session_id,
        .lap = lap.lap_number,
        .sector_ms = lap.sector_times_ms,
        .lap_ms = lap.lap_time_ms,
        .track_temp_c = lap.track_temp_c,
        .wetness = lap.surface ? static_cast<std::uint8_t>(*lap.surface) : programme_model::kWetnessUnknown,
    };
}

}  // namespace zv::programmes
