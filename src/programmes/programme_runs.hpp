#pragma once

// Numbering the runs of a new activation after the runs already stored for
// the same simulator, car and track, and carrying the attempts and perfect
// results of earlier runs of the same programme into its engine.

#include "programme_model/engine.hpp"
#include "programme_model/plan.hpp"
#include "programme_model/stint_objectives.hpp"
#include "programmes/prior_results.hpp"
#include "storage/programmes/program_activations.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::programmes {

// The engine's input for `plan` under a new random activation id; the caller
// adds the laps, traces, carried outcomes, combo and plan sync it has.
programme_model::ProgrammeActivation new_programme_run(programme_model::ProgramPlan plan);

// The stint's primary and conditions in the form stored runs are compared
// in (conditions in item order); none for a stint no stored run can match.
std::optional<programme_model::StintObjectives> comparable_primary(const programme_model::PlannedStint& stint);

// For the log: "1:{measure}; 2:{measure}+[{condition},{condition}]".
std::string stints_summary_text(std::span<const programme_model::PlannedStint> stints);

// Outcome classes of an earlier run: 0 perfect, 1 partial, 2 missed, 3 anything else.
std::uint8_t outcome_class(std::string_view outcome);

struct PriorRuns {
    std::uint32_t runs_before = 0;
    std::map<std::string, std::uint8_t> next_attempt;  // by primary item id, 1 to 255
    std::set<std::string> perfect_items;

    // One earlier run of `item_id`.
    void add_attempt(const std::string& item_id, std::int64_t attempt, std::int64_t run, std::uint8_t klass);
    void raise_runs_before(std::int64_t run);
};

// Adds the stored runs of the same programme in this session scope that
// match a stint of `plan`. `combo` is the live combo the version-2 evidence
// is judged against (null when unknown).
void add_stored_runs(PriorRuns& prior, const programme_model::ProgramPlan& plan,
                     std::span<const storage::ProgramRunHistoryRow> rows, const core::Json& combo);

// The stints the replaced programme closed: with the same plan each adds the
// attempt of the new stint at its index with an equal primary, and raises
// the run count when its index is in the new plan; otherwise only the run
// count rises.
void add_closed_stints(PriorRuns& prior, const programme_model::ProgramPlan& plan, const programme_model::ProgramPlan& replaced_plan,
                       std::span<const programme_model::ClosedStintRecord> closed, bool same_plan);

// Starts a fresh engine's run counter, stage attempts and carried perfect
// ratings from the prior runs; an engine that already ran is left alone.
// Whether it was seeded.
bool seed_programme_engine(programme_model::ProgrammeEngine& engine, const PriorRuns& prior);

// The carried outcomes of a phase's done primaries: perfect when every
// stored run was, partial when not, unrated when the flag is unknown.
std::vector<programme_model::StoredItemOutcome> done_item_outcomes(std::span<const std::string> done_primaries,
                                                           const std::map<std::string, bool>& perfect);

// The engine's record of a clean lap.
programme_model::HistoryLap history_lap(const CleanLap& lap);

}  // namespace zv::programmes
