/*
 * Plain data with no methods, rooted in ProgrammeView, which owns its stages, laps and texts by
 * value, so a copy of the view stands on its own. Optionals keep a missing value apart from a real
 * zero or false. Nothing here ties fields together, so whoever fills a view must keep related ones
 * in step, such as stage_index with stages or suspended_reason with status.
 */
#pragma once

// The practice programme as the session programme card shows it: the stages
// with their objectives and live progress, the current run, a verdict, a
// hold prompt and the laps of the open run. The practice programme engine
// fills it; the card's contract decides whether it may be shown.

#include "storage/program_results.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zv::overlays {

enum class ProgrammeOrigin : std::uint8_t { Preset, Preparation };
enum class ProgrammeRunState : std::uint8_t { Active, Suspended, Paused, Complete };
enum class ProgrammeSuspendedReason : std::uint8_t { SessionType, CarOrTrack };
enum class ProgrammeOnMiss : std::uint8_t { Retry, Advance };
enum class StageState : std::uint8_t { Pending, Active, Interrupted, Done };
enum class CarriedRating : std::uint8_t { Perfect, Partial, Unrated };
// The objective kinds, roles and units are the programme results' own.
using ObjectiveRole = storage::ObjectiveRole;
using ObjectiveKind = storage::ObjectiveKind;
using MeasureUnit = storage::ObjectiveUnit;
enum class ObjectiveState : std::uint8_t { Pending, InProgress, Met, Missed, Broken, Unmeasurable, Manual };
enum class MeasureComparator : std::uint8_t { AtMost, AtLeast, Within };
enum class StintBreakReason : std::uint8_t { Pit, OffTrack, Caution, Incident, Contact };
enum class QualifyingDeltaAvailability : std::uint8_t { Lap, Continuous, Unavailable };
enum class VerdictScope : std::uint8_t { Stint, Stage, Program };
enum class VerdictRating : std::uint8_t { Perfect, Partial, Missed };
enum class VerdictNext : std::uint8_t { Retry, Advance, Done };
enum class HoldAction : std::uint8_t { Repeat, Skip };
enum class RunLapMark : std::uint8_t { Clean, Broken, Neutral };
enum class CurrentLapPhase : std::uint8_t { OutLap, Partial, Flying };

// The plan fetched at a time and kept offline, or synced.
struct OfflinePlan {
    std::uint64_t fetched_at_ms = 0;
};
// Carries no time: fetched_at_ms can be reached only when the variant holds an OfflinePlan.
struct SyncedPlan {};
using PlanSync = std::variant<OfflinePlan, SyncedPlan>;

// required starts at 0, so a reader that divides done by required has to handle 0 first.
struct MeasureCount {
    std::uint32_t done = 0;
    std::uint32_t required = 0;
};

// The defaults read as at least 0 laps, which a value of 0 would already satisfy, so a measure
// needs its real target filled in. An empty value means no reading, not a reading of 0.
struct ObjectiveMeasure {
    MeasureUnit unit = MeasureUnit::laps;
    MeasureComparator comparator = MeasureComparator::AtLeast;
    double target = 0;
    std::optional<double> target_high;
    std::optional<double> value;
    std::optional<MeasureCount> count;
};

struct StageObjective {
    std::string id;
    ObjectiveRole role = ObjectiveRole::primary;
    ObjectiveKind kind = ObjectiveKind::laps;
    std::string label;
    ObjectiveState state = ObjectiveState::Pending;
    // Three states: empty, true and false. A bare test of the optional asks whether there is an
    // answer, not whether it is yes.
    std::optional<bool> on_target;
    std::optional<ObjectiveMeasure> measure;
    std::optional<StintBreakReason> broken_by;
    bool personal_best = false;
    bool ticked = false;
};

struct ProgrammeStage {
    std::string id;
    std::string label;
    StageState state = StageState::Pending;
    std::uint8_t attempt = 1;
    std::vector<StageObjective> objectives;
    std::optional<CarriedRating> carried;
};

struct QualifyingRun {
    std::uint8_t attempt = 1;
    std::uint8_t attempts = 1;
    std::optional<bool> last_valid;
    // Signed, so a delta can lie on either side of zero; empty goes with the default Unavailable
    // below.
    std::optional<std::int64_t> delta_ms;
    QualifyingDeltaAvailability delta_availability = QualifyingDeltaAvailability::Unavailable;
    bool calibrating = false;
};

struct ProgrammeRun {
    std::uint32_t stint = 0;
    std::uint32_t laps = 0;
    std::optional<QualifyingRun> qualifying;
};

struct RunVerdict {
    VerdictScope scope = VerdictScope::Stint;
    std::uint8_t met = 0;
    // Starts at 1, so met over total is 0 of 1 for a fresh verdict and not a division by zero.
    std::uint8_t total = 1;
    VerdictRating rating = VerdictRating::Missed;
    std::optional<std::string> highlight_id;
    VerdictNext next = VerdictNext::Retry;
};

struct HoldPrompt {
    HoldAction action = HoldAction::Repeat;
    double progress = 0;
};

struct RunLap {
    std::optional<std::uint32_t> ms;
    RunLapMark mark = RunLapMark::Neutral;
    bool counting = false;
    bool in_window = false;
    bool closing = false;
};

struct RunCurrentLap {
    CurrentLapPhase phase = CurrentLapPhase::OutLap;
    std::optional<StintBreakReason> broken_by;
};

struct RunLaps {
    bool open = false;
    std::vector<RunLap> laps;
    std::uint32_t driven = 0;
    // In seconds, while a lap's ms is in milliseconds: laps of 90000 and 91000 have a mean of 90.5
    // here.
    std::optional<double> window_mean_s;
    std::optional<RunCurrentLap> current;
};

struct ProgrammeView {
    ProgrammeOrigin origin = ProgrammeOrigin::Preset;
    std::string title;
    std::uint8_t session_type = 1;  // the practice type: 1 to 10 "fp1" to "fp10", 11 "quali"
    // The initialiser matters: a default-built variant holds its first alternative, which would be
    // an OfflinePlan fetched at 0.
    PlanSync plan = SyncedPlan{};
    ProgrammeRunState status = ProgrammeRunState::Active;
    std::optional<ProgrammeSuspendedReason> suspended_reason;
    // The list below starts empty, so even index 0 is valid only once a stage has been added.
    std::uint8_t stage_index = 0;
    std::vector<ProgrammeStage> stages;
    ProgrammeOnMiss on_miss = ProgrammeOnMiss::Retry;
    std::optional<ProgrammeRun> run;
    std::optional<RunVerdict> verdict;
    std::optional<HoldPrompt> hold;
    std::optional<RunLaps> run_laps;
};

}  // namespace zv::overlays
