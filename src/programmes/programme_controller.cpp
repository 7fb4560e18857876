/*
 * Searches the suggestion cache by key and writes a suggestion as the JSON object the front end
 * reads.
 */
#include "programmes/programme_controller.hpp"

namespace zv::programmes {

// The result points into the cache vector, so use it under the controller lock and drop it before
// entries are added or removed.
SuggestionEntry* SuggestionState::find(const SuggestionKey& key) {
    for (auto& [cached_key, entry] : cache) {
        if (suggestion_key_equals(cached_key, key)) return &entry;
    }
    return nullptr;
}

core::Json programme_suggestion_json(const ProgrammeSuggestion& suggestion) {
    // Stays JSON null without a phase, so the "phase" key is present either way.
    core::Json phase = nullptr;
    if (suggestion.phase) {
        phase = core::Json{{"id", suggestion.phase->id},
                           {"name", suggestion.phase->name},
                           {"sessionType", core::optional_json(suggestion.phase->session_type)}};
    }
    return core::Json{{"raceEventId", suggestion.race_event_id},
                      {"raceTitle", suggestion.race_title},
                      {"phase", std::move(phase)},
                      {"plan", programme_model::optional_plan_json(suggestion.plan)},
                      {"warnings", programme_model::plan_warnings_json(suggestion.warnings)},
                      {"phases", suggestion.phases}};
}

}  // namespace zv::programmes
