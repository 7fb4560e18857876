#pragma once

// What the programme panel reads in one go about the live session: the
// programme that runs with the live engine's lap ledgers, the preparation
// phase proposed for the session or why there is none, where the car is,
// the session kind and the combo check. The record, its JSON, and the read
// of the controller and the live slot that fills it; the live side is
// reached through the reader the caller hands in, since it lives above.

#include "core/clock.hpp"
#include "core/json.hpp"
#include "live/frame.hpp"
#include "programme_model/plan.hpp"
#include "programme_model/view.hpp"
#include "programmes/programme_controller.hpp"
#include "programmes/programme_error.hpp"
#include "programmes/programme_suggestions.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::programmes {

// One stage's lap ledger as the live engine keeps it.
struct StageLaps {
    std::string stage_id;
    programme_model::StintRunSummary summary;
};

struct ActiveProgrammeStatus {
    programme_model::PlanOrigin source{};
    std::string title;
    programme_model::PracticeType session_type = programme_model::PracticeType::fp1;
    std::optional<PreparedFor> prepare;
    programme_model::ProgrammeObjectiveView view;
    programme_model::PlanSync plan_sync{};
    std::vector<StageLaps> laps;
};

struct ProgrammeStatus {
    std::optional<ActiveProgrammeStatus> active;
    SuggestionFields suggestion;
    // The car location's text; "unknown" while the live engine gives none.
    std::string driving = "unknown";
    std::optional<live::SessionKind> session_kind;
    // What the live session alone would refuse.
    std::optional<ComboRefusal> activation_blocked;
    std::optional<ComboCheck> combo;
};

// What the live slot shows: the installed programme's view and stage
// ledgers (none while nothing is installed) and the car location's text.
struct ProgrammeSlotView {
    std::optional<programme_model::ProgrammeObjectiveView> view{};
    std::vector<StageLaps> laps{};
    std::string driving = "unknown";
};
// Reads the slot under the live kernel's lock; none once the live host is
// shut down or when there is no live host.
using ProgrammeSlotReader = std::function<std::optional<ProgrammeSlotView>()>;

// The live session as the status reads it.
struct StatusLiveSession {
    std::string session_key{};
    live::SessionKind kind{};
    live::SimulatorKind simulator = live::SimulatorKind::iracing;
    std::optional<std::string> car{};
    std::optional<std::string> track{};
    std::optional<std::string> track_config{};
    // The canonical car and track keys, when both are known.
    std::optional<std::pair<std::string, std::string>> combo_keys{};
};

struct ProgrammeStatusBuild {
    ProgrammeStatus status;
    std::optional<SuggestionLookupRequest> lookup;
};

// Under the controller lock, with the slot read inside it: the running
// programme, or the suggestion fields for a practice session of a signed-in
// driver (possibly with a lookup to start). An active programme the live
// engine no longer runs is forgotten here. The combo fields stay empty.
ProgrammeStatusBuild build_programme_status(ProgrammeController& controller, const ProgrammeSlotReader& read_slot,
                                            const std::optional<StatusLiveSession>& session,
                                            const std::optional<ProgrammeAccount>& account, core::MonotonicTime now);

// The key a lookup for this session is cached under (generation 0).
SuggestionKey suggestion_key_of(const StatusLiveSession& session, const ProgrammeAccount& account);

// {stageId, run, attempt, open, laps, current, truncated, window, counting, grade, fast, quali}
core::Json stage_laps_json(const StageLaps& laps);
// {active, suggestion, suggestionPending, noPreparation, driving, sessionKind, activationBlocked, combo}
core::Json programme_status_json(const ProgrammeStatus& status);
// The compact text, or the writer's error text.
std::expected<std::string, std::string> write_programme_status(const ProgrammeStatus& status);

}  // namespace zv::programmes
