#pragma once

// The live engine of one activated practice programme: the plan's stints with
// their runtime objectives, which stint is current and at which attempt, the
// open run of laps with the references frozen when it opened, and the two
// bounded outboxes (events and closed stints) through which the rest of the
// system learns what happened. The live lap machine owns the engine and
// counts laps into the open run; the engine opens, judges, closes, retries,
// advances and completes. It takes no lock: its owner serialises every call.

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/rig_diagnostic.hpp"
#include "programme_model/baseline.hpp"
#include "programme_model/conditions.hpp"
#include "programme_model/ideal_trace.hpp"
#include "programme_model/plan.hpp"
#include "programme_model/view.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zv::programme_model {

// Why a run closed; the codes are the callers' contract and travel with the result.
enum class CloseReason : std::uint8_t {
    attempts_exhausted = 0, pit_road, garage, scope_reset, context_change, suspended, source_lost, repeat, skip,
    deactivated,
};

// ---- runtime objectives ----

enum class RuntimeKind : std::uint8_t { laps, consistency, best_lap, qualifying, pace };

// One planned objective in the engine's form; the pace objective is the
// extra condition a version-1 consistency primary's pace limit becomes.
struct RuntimeObjective {
    std::string item_id{};
    std::string label{};
    StatusRole role = StatusRole::primary;
    RuntimeKind kind = RuntimeKind::laps;
    int version = 1;
    std::uint32_t lap_count = 0;  // laps: minLaps; consistency and pace: lastN; best lap and qualifying: 1
    std::optional<double> pace_limit_pct{};
    // The ideal-conditions choice of a best-lap or qualifying objective that carries one.
    std::optional<IdealConditions> ideal_conditions{};
    std::uint8_t attempts = 0;  // qualifying
    friend bool operator==(const RuntimeObjective&, const RuntimeObjective&) = default;
};

RuntimeObjective build_runtime_objective(const PlannedObjective& planned, bool is_condition);

// One objective's state in a run, kept current by the lap counting.
struct RunObjectiveState {
    bool met = false;
    bool observed = false;
    std::optional<double> value{};
    std::optional<double> target{};
    std::uint32_t count = 0;
    // A laps objective while the stint runs: the count it shows (a consecutive
    // run not yet met shows the run being driven, not the best one) and the
    // break that ended its last run, until the next counted lap.
    std::optional<std::uint32_t> running_count{};
    std::optional<RunBreak> broken_by{};
    friend bool operator==(const RunObjectiveState&, const RunObjectiveState&) = default;
};

struct RunLapRecord {
    std::uint32_t lap = 0;
    std::optional<std::uint32_t> ms{};
    bool valid = false;
    bool clean = false;
    bool excluded = false;
    // The incidents of the lap, and whether the reading covers all of it.
    std::optional<std::uint32_t> incidents{};
    bool incidents_complete = false;
    bool out_lap = false;
    bool in_lap = false;
    friend bool operator==(const RunLapRecord&, const RunLapRecord&) = default;
};

// The baseline a run froze at open.
struct FrozenBaseline {
    std::vector<SectorWinner> winners{};
    std::uint32_t ideal_ms = 0;
    std::uint64_t group_laps = 0;
    std::optional<std::uint32_t> best_ms{};
    friend bool operator==(const FrozenBaseline&, const FrozenBaseline&) = default;
};

struct ProgrammeRun {
    std::uint8_t stint_index = 0;  // plan position, from 0
    std::uint8_t attempt = 1;
    std::uint32_t run = 0;
    bool by_action = false;
    std::uint32_t clean_laps = 0;
    std::uint32_t laps_driven = 0;
    std::vector<RunLapRecord> laps{};
    // One per runtime objective of the stint, same order.
    std::vector<RunObjectiveState> objectives{};
    ConditionsTracker conditions{};
    std::optional<FrozenIdeal> ideal{};
    std::optional<FrozenBaseline> baseline{};
    // The best lap to beat without a frozen population: own conditions, else the session's.
    std::optional<std::uint32_t> best_lap_reference_ms{};
    double opened_at_s = 0;
    bool native_validity = true;
    bool v2_evidence = false;
    bool reference_missing = false;
    std::vector<QualifyingAttempt> qualifying_attempts{};
    // The lap being driven, as the live lap machine last saw it, and its
    // elapsed time against the frozen ideal trace at the same fraction (ms).
    std::optional<CurrentLap> current_lap{};
    std::optional<std::int64_t> live_ideal_diff_ms{};
};

// ---- what the engine tells the rest of the system ----

struct ObjectiveResultRecord {
    std::string item_id{};
    StatusRole role = StatusRole::primary;
    RuntimeKind kind = RuntimeKind::laps;
    bool met = false;
    bool observed = false;
    std::optional<double> value{};
    std::optional<double> target{};
    friend bool operator==(const ObjectiveResultRecord&, const ObjectiveResultRecord&) = default;
};

// What a version-2 verdict needs to be judged again from the stored result.
struct EvidenceInputs {
    std::string policy_version{};
    Json combo{};
    Json ideal{};  // {"digest", "idealDigest", "coverage", "points"} or null
    std::optional<FrozenBaseline> baseline{};
    bool any_conditions = false;
    std::uint32_t qualifying_attempts = 0;
    friend bool operator==(const EvidenceInputs&, const EvidenceInputs&) = default;
};

inline constexpr std::uint8_t kNoVerdictRating = 3;

struct ClosedStintRecord {
    std::uint8_t stint_number = 1;  // 1-based
    std::string stint_id{};
    std::uint8_t attempt = 1;
    std::uint32_t run = 0;
    CloseReason reason = CloseReason::deactivated;
    std::uint8_t rating = kNoVerdictRating;  // 0 perfect, 1 partial, 2 missed, 3 no verdict
    std::uint8_t met = 0;
    std::uint8_t total = 0;
    std::uint32_t clean_laps = 0;
    std::uint32_t laps_driven = 0;
    RuntimeKind primary_kind = RuntimeKind::laps;
    std::optional<double> primary_value{};
    std::optional<double> primary_target{};
    bool primary_met = false;
    std::vector<ObjectiveResultRecord> objectives{};
    StintConditions conditions_open{};
    ClosedConditions conditions_close{};
    std::optional<FrozenIdeal> ideal{};
    std::optional<FrozenBaseline> baseline{};
    std::optional<EvidenceInputs> evidence{};
    std::vector<std::string> plan_items{};
    std::vector<RunLapRecord> laps{};
    double opened_at_s = 0;
    double closed_at_s = 0;
};

struct RunOpenedEvent {
    std::string stint_id{};
    std::string label{};
    std::uint8_t stint = 0;
    std::uint8_t attempt = 1;
    std::uint32_t run = 0;
    ObjectiveStatus primary{};
};
struct ObjectiveMetEvent {
    std::string item_id{};
    double progress = 0;
};
struct StintVerdictEvent {
    std::uint8_t stint = 0;
    VerdictRating rating = VerdictRating::missed;
    VerdictNext next = VerdictNext::retry;
    std::uint8_t met = 0;
    std::uint8_t total = 0;
    std::optional<std::string> closest{};
};
struct ProgrammeCompleteEvent {
    VerdictRating rating = VerdictRating::missed;
    std::uint8_t met = 0;
    std::uint8_t total = 0;
    std::optional<std::string> closest{};
};
struct StintClosedEvent {
    ClosedStintRecord record{};
};
using ProgrammeEvent =
    std::variant<RunOpenedEvent, ObjectiveMetEvent, StintVerdictEvent, ProgrammeCompleteEvent, StintClosedEvent>;

inline constexpr std::size_t kOutboxLimit = 256;

// The activation's item outcomes already stored: 0 perfect, 1 partial, 2 unrated.
struct StoredItemOutcome {
    std::string item_id{};
    std::uint8_t outcome = 0;
};

struct ProgrammeActivation {
    std::string activation_id{};
    std::optional<std::string> car_key{};
    // The activation's combo {"sim", "carId", "trackId", "layoutId"}; null when unknown.
    Json combo{};
    ProgramPlan plan{};
    PlanSync plan_sync{};
    std::vector<StoredItemOutcome> stored{};
    std::vector<HistoryLap> laps{};
    std::vector<LapTrace> traces{};
    LiveConditionsReading conditions{};
};

// What closing a run left on its stint, for completion and the view.
struct StintCloseMarks {
    std::optional<VerdictRating> rating{};
    std::optional<std::string> closest{};
    double closest_ratio = -1.0 / 0.0;
};

// The view's record is the engine's: what only the engine needs sits here.
struct ProgrammeEngine : ProgrammeEngineState {
    std::string activation_id{};
    std::optional<std::string> car_key{};
    Json combo{};
    // One list per stint, the primary first, then the conditions.
    std::vector<std::vector<RuntimeObjective>> objectives{};
    std::vector<StintCloseMarks> marks{};
    bool has_current = false;
    std::uint8_t current_stint = 0;
    std::uint8_t current_attempt = 1;
    std::uint32_t run_counter = 0;
    std::optional<ProgrammeRun> run{};
    std::optional<ProgrammeRun> last_run{};
    std::vector<HistoryLap> live_laps{};
    std::vector<HistoryLap> supplied_laps{};
    std::optional<ConditionsKey> conditions_key{};
    BaselinePopulation own_population{};
    BaselinePopulation any_population{};
    std::optional<std::uint32_t> session_best_ms{};
    std::optional<std::vector<double>> sector_fractions{};
    std::vector<LapTrace> traces{};
    LiveConditionsReading live_conditions{};
    // Seconds on the session clock the live lap machine advances.
    double session_time_s = 0;
    std::map<std::string, std::uint8_t> stored_outcomes{};
    std::optional<ProgrammeCompleteEvent> last_programme{};
    std::uint32_t verdict_count = 0;
    std::deque<ProgrammeEvent> events{};
    std::deque<ClosedStintRecord> closed{};
    // Throttles the rig diagnostics.
    std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>();
};

// The attempt after `attempt`: it stays at 255 rather than wrap.
std::uint8_t next_stint_attempt(std::uint8_t attempt);

std::expected<ProgrammeEngine, std::string> build_programme_engine(ProgrammeActivation activation);
void restore_stint_progress(ProgrammeEngine& engine);
void refresh_programme_baseline(ProgrammeEngine& engine);
// The laps of this session captured as ideal traces are kept while a baseline
// population's winners name them, and the newest few besides, which may win a
// sector once the session has laps enough; traces supplied with the
// activation are always kept.
inline constexpr std::size_t kUnnamedCapturedTraces = 4;
void keep_named_ideal_traces(ProgrammeEngine& engine);
// Refused (false, nothing changed) while complete, suspended or running, without a
// current stint, or by an action on a qualifying stint.
bool open_programme_stint(ProgrammeEngine& engine, bool by_action);
// Judges and closes the open run; without one nothing happens.
void close_programme_stint(ProgrammeEngine& engine, CloseReason reason);
void complete_programme(ProgrammeEngine& engine);
void record_closed_stint(ProgrammeEngine& engine, ClosedStintRecord record);
void push_programme_event(ProgrammeEngine& engine, ProgrammeEvent event);
core::RigDiagnostic programme_rig_event(const ProgrammeEngine& engine, core::RigBoundary boundary,
                                        core::RigReason reason);
StintRunSummary summarise_stint(const ProgrammeEngine& engine, const ProgrammeRun& run);
// After the lap counting changed the open run: its stint's running statuses, summary and counters.
void refresh_running_stint(ProgrammeEngine& engine);
// The session's latest conditions reading: the open run tracks what changes,
// and a new conditions key (track temperature, wetness class) recomputes the
// baselines, so "similar conditions" are this session's.
void note_live_conditions(ProgrammeEngine& engine, const LiveConditionsReading& reading);
// The live lap machine's picture of the lap being driven in the open run;
// without an open run nothing happens.
void note_live_lap(ProgrammeEngine& engine, std::optional<CurrentLap> lap, std::optional<std::int64_t> ideal_diff_ms);
// The frozen ideal's elapsed time at a lap fraction (ms): the point at the
// fraction, else between it and the point before when they are at most 0.01
// apart; none outside 0..1 or across a wider gap.
std::optional<double> ideal_time_at(const FrozenIdeal& ideal, double fraction);

// The lap a version-2 best lap must beat (ms): the tolerance beyond halfway
// from the ideal lap to the best, never slower than the best itself; none
// unless the ideal is at least 1 ms and no slower than the best.
std::optional<double> halfway_best_lap_target_ms(const BestLapV2& measure, double ideal_ms, double best_ms);

// The display status of one objective, running (with its run state) or pending.
// A final status is met or missed.
ObjectiveStatus objective_status(const RuntimeObjective& objective, const RunObjectiveState* state,
                                 bool final_status = false);

// The two outboxes, emptied oldest first.
std::vector<ProgrammeEvent> drain_programme_events(ProgrammeEngine& engine);
std::vector<ClosedStintRecord> drain_closed_stints(ProgrammeEngine& engine);

}  // namespace zv::programme_model
