#pragma once

// The one picture of a running programme that the front end's programme card
// and plan page read: where the plan comes from, the state of every stage and
// its objectives, the run being driven with its laps and the last verdict.
// The live engine fills a `ProgrammeEngineState`; the view is computed from
// it without changing it, and written as the programme view JSON.

#include "programme_model/plan.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zv::programme_model {

// Enumerations keep their stored order: the first text is value 0.
enum class ProgrammeRunState : std::uint8_t { active, suspended, paused, complete };
enum class SuspendReason : std::uint8_t { session_type, car_or_track };
enum class StageState : std::uint8_t { pending, active, interrupted, done };
enum class CarriedRating : std::uint8_t { perfect, partial, unrated };
enum class StatusRole : std::uint8_t { primary, condition, note };
enum class ObjectiveKind : std::uint8_t {
    qualifying, laps, best_lap, consistency, long_run, pace_window, fuel_range, degradation, braking_consistency,
    incident_free, manual,
};
enum class ObjectiveState : std::uint8_t { pending, in_progress, met, missed, broken, unmeasurable, manual };
enum class MeasureUnit : std::uint8_t { laps, lap_time, seconds, litres_per_lap, seconds_per_lap, metres };
enum class MeasureComparator : std::uint8_t { at_most, at_least, within };
enum class RunBreak : std::uint8_t { pit, off_track, caution, incident, contact };
enum class DeltaAvailability : std::uint8_t { lap, continuous, unavailable };
enum class VerdictScope : std::uint8_t { stint, stage, program };
enum class VerdictRating : std::uint8_t { perfect, partial, missed };
enum class VerdictNext : std::uint8_t { retry, advance, done };
enum class HoldAction : std::uint8_t { repeat, skip };
enum class LapMark : std::uint8_t { clean, broken, neutral };
enum class LapPhase : std::uint8_t { out_lap, partial, flying };

struct ProgressCount {
    std::uint32_t done = 0;
    std::uint32_t required = 0;
    friend bool operator==(const ProgressCount&, const ProgressCount&) = default;
};

struct ObjectiveProgress {
    MeasureUnit unit = MeasureUnit::laps;
    MeasureComparator comparator = MeasureComparator::at_least;
    double target = 0;
    std::optional<double> target_high{};
    std::optional<double> value{};
    std::optional<ProgressCount> count{};
    friend bool operator==(const ObjectiveProgress&, const ObjectiveProgress&) = default;
};

// One objective of a stage as the engine's objective operations give it.
struct ObjectiveStatus {
    std::string id{};
    StatusRole role = StatusRole::primary;
    ObjectiveKind kind = ObjectiveKind::laps;
    std::string label{};
    ObjectiveState state = ObjectiveState::pending;
    std::optional<bool> on_target{};
    std::optional<ObjectiveProgress> measure{};
    std::optional<RunBreak> broken_by{};
    bool personal_best = false;
    bool ticked = false;
    friend bool operator==(const ObjectiveStatus&, const ObjectiveStatus&) = default;
};

struct StageView {
    std::string id{};
    std::string label{};
    StageState state = StageState::pending;
    std::uint8_t attempt = 0;
    std::vector<ObjectiveStatus> objectives{};
    // The outcome carried over from a stored result of the stint.
    std::optional<CarriedRating> carried{};
    friend bool operator==(const StageView&, const StageView&) = default;
};

struct QualifyingRun {
    std::uint8_t attempt = 0;
    std::uint8_t attempts = 0;
    std::optional<bool> last_valid{};
    std::optional<std::int64_t> delta_ms{};
    DeltaAvailability delta_availability = DeltaAvailability::unavailable;
    bool calibrating = false;
    friend bool operator==(const QualifyingRun&, const QualifyingRun&) = default;
};

struct RunCounters {
    std::uint32_t stint = 0;
    std::uint32_t laps = 0;
    std::optional<QualifyingRun> qualifying{};
    friend bool operator==(const RunCounters&, const RunCounters&) = default;
};

struct StintVerdict {
    VerdictScope scope = VerdictScope::stint;
    std::uint8_t met = 0;
    std::uint8_t total = 0;
    VerdictRating rating = VerdictRating::missed;
    std::optional<std::string> highlight_id{};
    VerdictNext next = VerdictNext::retry;
    friend bool operator==(const StintVerdict&, const StintVerdict&) = default;
};

// How long a bound programme button has been held (at most 1).
struct HoldProgress {
    HoldAction action = HoldAction::repeat;
    double progress = 0;
    friend bool operator==(const HoldProgress&, const HoldProgress&) = default;
};

struct RunLap {
    std::optional<std::uint32_t> ms{};
    LapMark mark = LapMark::neutral;
    bool counting = false;
    bool in_window = false;
    bool closing = false;
    friend bool operator==(const RunLap&, const RunLap&) = default;
};

struct CurrentLap {
    LapPhase phase = LapPhase::out_lap;
    std::optional<RunBreak> broken_by{};
    friend bool operator==(const CurrentLap&, const CurrentLap&) = default;
};

struct RunLapLedger {
    bool open = false;
    std::vector<RunLap> laps{};
    std::uint32_t driven = 0;
    std::optional<double> window_mean_s{};
    std::optional<CurrentLap> current{};
    friend bool operator==(const RunLapLedger&, const RunLapLedger&) = default;
};

// The plan is the synced cloud copy, or the local copy fetched at that time.
struct PlanSync {
    std::optional<std::uint64_t> offline_fetched_at_ms{};
    friend bool operator==(const PlanSync&, const PlanSync&) = default;
};

// The in-memory form of the programme view JSON.
struct ProgrammeObjectiveView {
    PlanSync plan{};
    bool preset = true;  // the plan's origin: a preset, else a preparation
    std::string title{};
    PracticeType session_type = PracticeType::fp1;
    ProgrammeRunState status = ProgrammeRunState::active;
    std::optional<SuspendReason> suspended_reason{};
    std::uint8_t stage_index = 0;
    std::vector<StageView> stages{};
    OnMiss on_miss = OnMiss::retry;
    std::optional<RunCounters> run{};
    std::optional<StintVerdict> verdict{};
    std::optional<HoldProgress> hold{};
    std::optional<RunLapLedger> run_laps{};
    friend bool operator==(const ProgrammeObjectiveView&, const ProgrammeObjectiveView&) = default;
};

// ---- what the engine holds, as far as the view reads it ----

// One lap of a stint's run summary.
struct SummaryLap {
    std::uint32_t lap = 0;  // the lap number
    std::optional<std::uint32_t> ms{};
    LapMark mark = LapMark::neutral;
    bool closing = false;
};

// The summary of one stint: its open or last closed run, else its stored summary.
struct StintRunSummary {
    bool open = false;
    // The run the summary is of, and its attempt at the stint.
    std::uint32_t run = 0;
    std::uint8_t attempt = 1;
    // Oldest first; the laps still waiting for their validity verdict are already in.
    std::vector<SummaryLap> laps{};
    std::uint32_t driven = 0;
    std::optional<double> window_mean_s{};
    std::optional<CurrentLap> current{};
    // Lap numbers the primary counted, and those in its current window.
    std::set<std::uint32_t> counted{};
    std::set<std::uint32_t> window{};
};

struct QualifyingAttempt {
    std::optional<std::uint32_t> lap_ms{};
    std::optional<bool> valid{};
    bool excluded = false;
};

struct EngineQualifying {
    std::uint8_t limit = 1;
    // Completed attempts, oldest first.
    std::vector<QualifyingAttempt> attempts{};
    std::optional<std::uint32_t> frozen_ideal_ms{};
    // Continuous: the lap being driven against the frozen ideal trace, shown
    // as the delta; lap: the latest attempt against the frozen ideal lap.
    DeltaAvailability delta_availability = DeltaAvailability::unavailable;
    std::optional<std::int64_t> live_delta_ms{};
    bool reference_missing = false;
};

struct EngineOpenRun {
    std::uint8_t stint = 1;  // the plan index of the stint being driven
    std::uint64_t clean_laps_counted = 0;
    // Laps waiting for their validity verdict that count.
    std::uint64_t pending_laps_counting = 0;
    std::optional<EngineQualifying> qualifying{};
};

struct EngineStint {
    StageState state = StageState::pending;
    std::uint8_t attempt = 0;
    // The outcome restored from a stored result: 0 perfect, 1 partial, 2 unrated.
    std::optional<CarriedRating> restored{};
    // The objectives' statuses: running (a snapshot with the waiting laps
    // applied), frozen at close (in this session or restored), and pending
    // against the engine's own-conditions baselines.
    std::vector<ObjectiveStatus> running{};
    std::optional<std::vector<ObjectiveStatus>> frozen{};
    std::vector<ObjectiveStatus> pending{};
    std::optional<StintRunSummary> summary{};
};

struct ProgrammeEngineState {
    ProgramPlan plan{};
    PlanSync plan_sync{};
    bool paused = false;
    bool suspended = false;
    bool complete = false;
    SuspendReason suspend_reason = SuspendReason::session_type;
    std::uint8_t stage_index = 0;
    // One per stint of the plan, in plan order.
    std::vector<EngineStint> stints{};
    std::optional<EngineOpenRun> open_run{};
    // The plan index of the stint of the last closed run.
    std::optional<std::uint8_t> last_closed_stint{};
    // None once a run opened after it.
    std::optional<StintVerdict> last_verdict{};
};

inline constexpr std::size_t kRunLapsShown = 20;

ProgrammeObjectiveView build_programme_objective_view(const ProgrammeEngineState& engine);

// {"state": "synced"}, or {"state": "offline", "fetchedAtMs"}.
Json plan_sync_json(const PlanSync& sync);

// The programme view JSON, keys in their fixed order.
Json programme_view_json(const ProgrammeObjectiveView& view);
std::string write_programme_view(const ProgrammeObjectiveView& view);

}  // namespace zv::programme_model
