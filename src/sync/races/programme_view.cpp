/*
 * Turns a cached race preparation into view structs, and those structs into JSON. The builder goes
 * over the phases twice: once over the raw documents to add up item totals and collect phases
 * without a practice type, then over the list from practice_phases to derive a plan for each
 * practice phase. Small readers take members out of phase documents and treat a missing or
 * mistyped one as absent. The JSON writers copy finished views and decide nothing, so a change in
 * what is shown belongs in the builder.
 */
#include "sync/races/programme_view.hpp"

#include "core/utf8.hpp"
#include "programme_model/measure_read.hpp"
#include "programme_model/phase_plan.hpp"
#include "storage/time_text.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace zv::sync {

namespace {

// An empty string still counts as present; only a missing member, a member that is not text or a
// document that is not an object gives none.
std::optional<std::string> view_text_member(const core::Json& document, const char* key) {
    if (!document.is_object()) return std::nullopt;
    const auto found = document.find(key);
    if (found == document.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Only a boolean true counts: a missing member, the text "true" or the number 1 all read as false.
bool view_is_optional(const core::Json& document) {
    if (!document.is_object()) return false;
    const auto found = document.find("isOptional");
    return found != document.end() && found->is_boolean() && found->get<bool>();
}

// Serves both the stint count and the checklist, so an item reads as completed under the same rule
// in each.
bool view_item_completed(const core::Json& item) {
    if (!item.is_object()) return false;
    const auto found = item.find("completed");
    return found != item.end() && found->is_boolean() && found->get<bool>();
}

// Version-2 measures and the newer phase form run against the race's
// verified identity, so they wait for it to be confirmed.
bool needs_confirmed_context(const ProgrammePhase& phase) {
    // The mere presence of "purpose" marks the newer form, whatever its value, so even a null one
    // makes the phase wait.
    if (phase.document.is_object() && phase.document.contains("purpose")) return true;
    const auto items = phase_items(phase);
    // One version-2 measure among the items is enough to hold back the whole phase.
    return std::any_of(items.begin(), items.end(), [](const core::Json& item) {
        if (!item.is_object()) return false;
        const auto measure = item.find("measure");
        if (measure == item.end() || !measure->is_object()) return false;
        const auto version = measure->find("version");
        return version != measure->end() && programme_model::is_integer_value(*version, 2);
    });
}

// Groups the items by stint number and judges each stint by its first primary item. Say stint 1
// has a completed primary item and stint 2 only a non-primary one: stints becomes 2, stints_done
// 1, and stints_done_at stays empty because the counts differ.
void fill_stints(PracticePhaseView& view, const ProgrammePhase& phase) {
    // Stint number to its first primary item, when it has one.
    std::map<std::uint64_t, const core::Json*> primaries;
    for (const auto& item : phase_items(phase)) {
        if (!item.is_object()) continue;
        const auto measure = item.find("measure");
        if (measure == item.end()) continue;
        const auto stint = programme_model::read_stint_number(*measure);
        if (!stint) continue;
        // try_emplace keeps an existing entry, so a later item of the same stint sees the primary
        // already chosen. The entry is made before the role is looked at, which is why a stint
        // without a primary item still counts.
        auto& primary = primaries.try_emplace(*stint, nullptr).first->second;
        const auto role = programme_model::read_role(*measure);
        if (primary == nullptr && role == programme_model::ObjectiveRole::primary) primary = &item;
    }
    view.stints = primaries.size();
    std::optional<std::int64_t> latest;
    bool every_time = true;
    for (const auto& [stint, primary] : primaries) {
        // A stint whose primary is null can never be done, so it keeps stints_done below stints.
        if (primary == nullptr || !view_item_completed(*primary)) continue;
        ++view.stints_done;
        const auto at = primary->find("completedAt");
        const auto time = completion_timestamp_of(at == primary->end() ? nullptr : &*at);
        // A completed stint without a readable time could be the last one to finish, so the latest
        // of the other times cannot stand for the whole phase.
        if (!time) every_time = false;
        else latest = std::max(latest.value_or(*time), *time);
    }
    // With no stints the counts match at 0, but latest is empty, so no time is reported.
    if (view.stints_done == view.stints && every_time) view.stints_done_at = latest;
}

// Derives the plan before looking at the race context, so a derivation error takes precedence over
// a context error. Either plan or error is set, not both.
PracticePhaseView practice_phase_view(const RacePreparation& preparation, const ProgrammePhase& phase) {
    PracticePhaseView view;
    view.id = phase.id;
    view.name = phase.name;
    view.session_type = phase.session_type;
    view.on_miss = phase.on_miss;
    std::string title;
    // The trimmed text only decides whether the name is blank; the title keeps the name as
    // written. A blank name falls back to the session type, then to empty text.
    if (!core::trim_white_space(phase.name).empty()) title = phase.name;
    else title = phase.session_type.value_or("");
    auto derived = programme_model::plan_from_phase(phase.document, preparation.id, preparation.race_id,
                                            preparation.updated_at, title);
    if (!derived) {
        view.error = std::move(derived.error());
    } else if (needs_confirmed_context(phase) && !is_context_confirmed(preparation)) {
        // Only the exact state "needs_confirmation" asks the user to confirm. Any other
        // unconfirmed case, including a confirmed state without a combo, is reported as a missing
        // identity.
        const bool unconfirmed = preparation.context_state == "needs_confirmation";
        view.error = programme_model::PlanDerivationError{
            unconfirmed ? programme_model::PlanDerivationKind::context_unconfirmed
                        : programme_model::PlanDerivationKind::identity_unavailable,
            std::string(unconfirmed ? kContextUnconfirmedMessage : kIdentityUnavailableMessage)};
        // The derived plan is dropped here, but its warnings are kept beside the error.
        view.warnings = std::move(derived->warnings);
    } else {
        view.plan = std::move(derived->plan);
        view.warnings = std::move(derived->warnings);
    }
    // From here on the fields are filled whether or not a plan came out, so a phase with an error
    // still shows its progress.
    fill_stints(view, phase);
    view.done = !phase_has_open_primary(phase);
    view.status = phase_status(phase);
    view.completed_at = phase_completed_at(phase);
    view.description = view_text_member(phase.document, "description");
    view.purpose = view_text_member(phase.document, "purpose");
    view.notes = view_text_member(phase.document, "notes");
    view.is_optional = view_is_optional(phase.document);
    return view;
}

OtherPhaseView other_phase_view(const ProgrammePhase& phase) {
    OtherPhaseView view;
    view.id = phase.id;
    view.name = phase.name;
    view.session_type = phase.session_type;
    view.status = phase_status(phase);
    view.completed_at = phase_completed_at(phase);
    const auto progress = phase_item_progress(phase);
    view.items_total = progress.total;
    view.items_done = progress.done;
    view.description = view_text_member(phase.document, "description");
    view.purpose = view_text_member(phase.document, "purpose");
    view.notes = view_text_member(phase.document, "notes");
    view.is_optional = view_is_optional(phase.document);
    // A missing id or label becomes empty text instead of dropping the row, so the checklist keeps
    // one row for each item.
    for (const auto& item : phase_items(phase)) {
        view.items.push_back({view_text_member(item, "id").value_or(""), view_text_member(item, "label").value_or(""),
                              view_item_completed(item)});
    }
    return view;
}

}  // namespace

RaceProgrammeView build_race_programme_view(const CachedRaceProgramme& programme) {
    const auto& preparation = programme.preparation;
    RaceProgrammeView view;
    view.preparation_id = preparation.id;
    view.race_event_id = preparation.race_id;
    view.updated_at = preparation.updated_at;
    view.fetched_at = programme.fetched_at;
    view.stale = programme.stale;
    // The totals cover practice phases as well as the others, so they can exceed the sum over
    // other_phases.
    for (const auto& document : preparation.phases) {
        const auto phase = build_programme_phase(document);
        const auto progress = phase_item_progress(phase);
        view.items_total += progress.total;
        view.items_done += progress.done;
        // These phases keep the order of the preparation, while the practice phases below take the
        // order practice_phases gives them.
        if (!phase_practice_type(phase)) view.other_phases.push_back(other_phase_view(phase));
    }
    for (const auto& [phase, type] : practice_phases(preparation.phases)) {
        view.phases.push_back(practice_phase_view(preparation, phase));
    }
    return view;
}

// Writes plan and error side by side, so a reader tells the two outcomes apart by which one is
// null.
core::Json practice_phase_view_json(const PracticePhaseView& phase) {
    core::Json out = core::Json::object();
    out["id"] = phase.id;
    out["name"] = phase.name;
    out["sessionType"] = core::optional_json(phase.session_type);
    out["onMiss"] = core::optional_json(phase.on_miss);
    out["done"] = phase.done;
    out["status"] = core::optional_json(phase.status);
    out["completedAt"] = core::optional_json(phase.completed_at);
    out["stints"] = phase.stints;
    out["stintsDone"] = phase.stints_done;
    out["stintsDoneAt"] = core::optional_json(phase.stints_done_at);
    out["plan"] = programme_model::optional_plan_json(phase.plan);
    out["error"] = phase.error ? programme_model::plan_derivation_error_json(*phase.error) : core::Json(nullptr);
    out["warnings"] = programme_model::plan_warnings_json(phase.warnings);
    out["description"] = core::optional_json(phase.description);
    out["purpose"] = core::optional_json(phase.purpose);
    out["notes"] = core::optional_json(phase.notes);
    out["isOptional"] = phase.is_optional;
    return out;
}

core::Json race_programme_view_json(const RaceProgrammeView& view) {
    core::Json phases = core::Json::array();
    for (const auto& phase : view.phases) phases.push_back(practice_phase_view_json(phase));
    core::Json others = core::Json::array();
    for (const auto& phase : view.other_phases) {
        core::Json items = core::Json::array();
        for (const auto& item : phase.items) {
            items.push_back(core::Json{{"id", item.id}, {"label", item.label}, {"completed", item.completed}});
        }
        core::Json out = core::Json::object();
        out["id"] = phase.id;
        out["name"] = phase.name;
        out["sessionType"] = core::optional_json(phase.session_type);
        out["status"] = core::optional_json(phase.status);
        out["completedAt"] = core::optional_json(phase.completed_at);
        out["itemsTotal"] = phase.items_total;
        out["itemsDone"] = phase.items_done;
        out["description"] = core::optional_json(phase.description);
        out["purpose"] = core::optional_json(phase.purpose);
        out["notes"] = core::optional_json(phase.notes);
        out["isOptional"] = phase.is_optional;
        out["items"] = std::move(items);
        others.push_back(std::move(out));
    }
    core::Json out = core::Json::object();
    out["preparationId"] = view.preparation_id;
    out["raceEventId"] = view.race_event_id;
    out["updatedAt"] = view.updated_at;
    // The fetch time is a clock value and has to be formatted, whereas updated_at is already text
    // and is passed on as it stands.
    out["fetchedAt"] = storage::rfc3339_text(view.fetched_at);
    out["stale"] = view.stale;
    out["phases"] = std::move(phases);
    out["otherPhases"] = std::move(others);
    out["itemsTotal"] = view.items_total;
    out["itemsDone"] = view.items_done;
    return out;
}

}  // namespace zv::sync
