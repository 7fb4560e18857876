#pragma once

// A cached race programme as the front end shows it: one runnable plan per
// practice phase (or why there is none), the progress of every phase, and
// the checklist of the phases that are not practice sessions.

#include "core/json.hpp"
#include "programme_model/plan.hpp"
#include "sync/races/programme_cache.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::sync {

struct PracticePhaseView {
    std::string id;
    std::string name;
    std::optional<std::string> session_type;
    std::optional<std::string> on_miss;
    bool done = false;
    std::optional<std::string> status;
    std::optional<std::int64_t> completed_at;
    std::uint64_t stints = 0;
    std::uint64_t stints_done = 0;
    std::optional<std::int64_t> stints_done_at;
    std::optional<programme_model::ProgramPlan> plan;
    std::optional<programme_model::PlanDerivationError> error;
    std::vector<programme_model::PlanWarning> warnings;
    std::optional<std::string> description;
    std::optional<std::string> purpose;
    std::optional<std::string> notes;
    bool is_optional = false;
};

struct ChecklistItem {
    std::string id;
    std::string label;
    bool completed = false;
};

struct OtherPhaseView {
    std::string id;
    std::string name;
    std::optional<std::string> session_type;
    std::optional<std::string> status;
    std::optional<std::int64_t> completed_at;
    std::uint64_t items_total = 0;
    std::uint64_t items_done = 0;
    std::optional<std::string> description;
    std::optional<std::string> purpose;
    std::optional<std::string> notes;
    bool is_optional = false;
    std::vector<ChecklistItem> items;
};

struct RaceProgrammeView {
    std::string preparation_id;
    std::string race_event_id;
    std::string updated_at;
    core::WallTime fetched_at;
    bool stale = false;
    std::vector<PracticePhaseView> phases;
    std::vector<OtherPhaseView> other_phases;
    std::uint64_t items_total = 0;
    std::uint64_t items_done = 0;
};

inline constexpr std::string_view kContextUnconfirmedMessage =
    "Confirm the updated preparation in Zarnel before activating it.";
inline constexpr std::string_view kIdentityUnavailableMessage =
    "The preparation needs a verified simulator car and circuit identity.";

// Practice phases in view order, each with its derived plan; a phase of the
// newer form (or with version-2 measures) keeps no plan until its race's
// identity is confirmed.
RaceProgrammeView build_race_programme_view(const CachedRaceProgramme& programme);

// Keys in their fixed order, absent values as null.
core::Json race_programme_view_json(const RaceProgrammeView& view);
core::Json practice_phase_view_json(const PracticePhaseView& phase);

}  // namespace zv::sync
