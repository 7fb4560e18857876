/*
 * Finds the items that local runs have already met and completes them in a cached programme.
 * local_met_marks reads the account's runs, keeps those whose plan plan_matches_phase accepts for
 * the programme as it is now, and returns them as marks. apply_completed_marks then lays the marks
 * over the programme in memory; nothing here writes to the database.
 */
#include "sync/races/programme_marks.hpp"

#include "core/json.hpp"
#include "core/try.hpp"
#include "programme_model/stint_objectives.hpp"
#include "storage/programmes/program_activations.hpp"

#include <algorithm>
#include <utility>

namespace zv::sync {

bool plan_matches_phase(const RacePreparation& programme, std::string_view phase_id, std::string_view item_id,
                        std::string_view plan_text) {
    const auto plan = core::parse_strict(plan_text);
    if (!plan) return false;
    const core::Json& primary = plan->value(core::Json::json_pointer("/stint/primary/itemId"), core::Json(nullptr));
    // The item is compared before the phase search, so a plan whose primary item is missing, not a
    // text or a different one ends here.
    if (!primary.is_string() || primary.get_ref<const std::string&>() != item_id) return false;
    const core::Json copy = set_v2_combo(programme, *plan);
    const auto phase = std::find_if(programme.phases.begin(), programme.phases.end(), [&](const core::Json& document) {
        return build_programme_phase(document).id == phase_id;
    });
    if (phase == programme.phases.end()) return false;
    return programme_model::planned_stint_of_run(*phase, copy).has_value();
}

CachedRaceProgramme apply_completed_marks(CachedRaceProgramme programme, std::span<const CompletionMark> marks) {
    // Without marks the programme goes back as it came, which spares the copy of all phase
    // documents made below.
    if (marks.empty()) return programme;
    programme.preparation.phases = apply_completed_marks(programme.preparation.phases, marks);
    return programme;
}

storage::Result<std::vector<CompletionMark>> local_met_marks(storage::Connection& connection,
                                                              const core::AccountKey& account,
                                                              const RacePreparation& programme) {
    auto runs = ZV_TRY(storage::preparation_unsynced_met_items(connection, programme.id, account.owner_user_id,
                                                               account.environment));
    std::vector<CompletionMark> marks;
    for (const auto& run : runs) {
        // The comparison uses the text returned here, with the run's outcome taken into account,
        // and not the stored plan on its own.
        const auto plan = storage::carry_v2_evidence(run.plan_json, run.outcome_json, account.owner_user_id,
                                                     account.environment);
        if (plan_matches_phase(programme, run.phase_id, run.item_id, plan)) {
            marks.push_back({run.phase_id, run.item_id});
        }
    }
    // std::unique removes only neighbouring duplicates, so the sort has to come first. Two runs
    // that met the same item of the same phase leave one mark.
    std::sort(marks.begin(), marks.end());
    marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
    return marks;
}

}  // namespace zv::sync
