#pragma once

// Programme lap evaluation: how the practice programme sees a closed lap
// (clean, excluded, and why not clean), the laps objective's count per lap,
// and the judging of a stint attempt's counted laps against its consistency
// and qualifying objectives over the lap machine's pace window. Pure state
// changes of one evaluation; the caller holds the kernel lock.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/lap/frame_analysis.hpp"

namespace zv::kernel {

// ---- a closed lap as the programme counts it --------------------------------------

// Why a lap is not clean: 1 off track or a steward mark, 2 caution, 3 incident
// or not sim clean, 4 impact, 5 none.
inline constexpr std::uint8_t kLapReasonNone = 5;

struct LapCountClass {
    bool clean = false;
    bool excluded = false;
    std::uint8_t reason = kLapReasonNone;

    friend bool operator==(const LapCountClass&, const LapCountClass&) = default;
};

// `judged_clean` is the steward's verdict of the lap; read only with judged counting.
LapCountClass count_lap_class(bool incident_rule, bool judged_counting, const ClosedLapRecord& lap, bool judged_clean);

// ---- objectives and their live counters ------------------------------------------

struct ProgrammeObjective {
    // 0 consistency (ms), 1 and 7 consistency (% of baseline), 2 and 6 laps,
    // 3 consistency over the last five, 4 and 5 best lap, 8 qualifying,
    // 9 best lap against a target set by the first clean lap, 10 other.
    std::uint8_t kind = 10;
    std::uint8_t last_n = 0;
    double max_sigma_ms = 0;
    double max_sigma_pct = 0;
    std::optional<double> max_pace_delta_pct{};
    std::uint32_t min_laps = 0;
    bool consecutive = false;
    std::uint8_t attempts = 0;
    double max_delta_pct = 0;
    std::string item_id{};
    std::string label{};
    std::uint8_t role = 0;  // 0 primary, otherwise a condition
    // Kind 5: the attempts a stint may take.
    std::uint8_t attempt_limit = 0;
    // Kind 9: how the first clean lap sets the target (modes 0 to 4), in ms.
    std::uint8_t target_mode = 0;
    double target_value_ms = 0;
};

// The laps of a measured window, as run lap indexes, with its spread and mean (s).
struct ObjectiveWindow {
    std::vector<std::uint32_t> run_lap_indexes{};
    std::optional<double> spread_s{};
    std::optional<double> mean_s{};

    friend bool operator==(const ObjectiveWindow&, const ObjectiveWindow&) = default;
};

struct ObjectiveMetRecord {
    double value = 0;
    std::optional<double> target{};
    std::optional<ObjectiveWindow> window{};
};

struct ObjectiveProgress {
    std::optional<double> value{};
    std::optional<double> target{};
    std::uint32_t count = 0;
    std::optional<ObjectiveWindow> window{};
    std::optional<double> best{};
    std::optional<ObjectiveWindow> best_window{};
    bool met = false;
    std::optional<ObjectiveMetRecord> met_record{};
    std::uint32_t reported_count = 0;
    // Laps objectives (kinds 2 and 6).
    std::uint32_t clean_laps = 0;
    std::uint32_t current_run = 0;
    std::uint32_t longest_run = 0;
    std::optional<std::uint32_t> last_lap_index{};
    // The reason (1 to 4) of the lap that last broke a consecutive run not yet
    // met; cleared by the next counted lap.
    std::optional<std::uint8_t> last_break{};
    // Best-lap objectives (kinds 4, 5 and 9): the fastest clean lap and the time to beat.
    std::optional<std::uint32_t> best_lap_ms{};
    std::optional<double> lap_target_ms{};
    std::optional<std::uint32_t> lap_target_from{};
};

struct ObjectiveEvent {
    enum class Kind : std::uint8_t { met, run_broken, progress };
    Kind kind = Kind::met;
    std::size_t objective = 0;
    std::uint8_t reason = 0;        // run broken: the breaking lap's reason code
    std::uint32_t run_length = 0;   // run broken
    std::uint32_t count = 0;        // progress
    std::uint32_t required = 0;     // progress

    friend bool operator==(const ObjectiveEvent&, const ObjectiveEvent&) = default;
};

// The laps objective's count of one counted lap; at most one event.
std::optional<ObjectiveEvent> update_laps_objective(ObjectiveProgress& progress, std::size_t objective,
                                                    std::uint8_t role, std::uint32_t min_laps, bool consecutive,
                                                    std::uint32_t run_lap_index, const LapCountClass& lap);

// ---- one stint attempt -------------------------------------------------------------

inline constexpr std::uint64_t kPlaceholderStint = UINT64_MAX;
inline constexpr std::size_t kLastFiveLaps = 5;

struct CleanLap {
    std::optional<std::uint32_t> lap_number{};
    std::optional<std::uint32_t> lap_time_ms{};
    std::uint32_t run_lap_index = 0;
    bool outlier = false;
    std::uint8_t status = 0;  // 0 clean, 1 not clean with a reason, 2 not clean without one
    std::uint8_t detail = 7;
    // What the stored evidence of the lap says: its incidents (with whether the
    // reading covers the whole lap) and whether it was an out or an in lap.
    std::optional<std::uint32_t> incidents{};
    bool incidents_complete = false;
    bool out_lap = false;
    bool in_lap = false;
};

// One counted lap as the stint verdict reads it (with judged counting).
struct LapEvidenceRecord {
    std::string key{};    // "<stint>:<lap>" ("unknown" without a lap number)
    std::string stint{};  // "stint:<stint>"
    std::optional<StewardLapEvidence> verdict{};
    std::optional<std::uint32_t> lap_time_ms{};
    bool complete = false;
    bool clean = false;
};

inline constexpr std::size_t kEvaluationListCapacity = 256;
inline constexpr std::size_t kWaitingLapCapacity = 8;

// A lap closed at the line, known by its lap number, trace point count and
// stint, and the evaluation run it was tied to with its count class.
struct WaitingLap {
    std::optional<std::uint32_t> lap_number{};
    std::size_t points = 0;
    std::uint32_t stint_number = 0;
    bool tied = false;
    std::uint32_t run_number = 0;
    LapCountClass count_class{};
};

// What judging reads and writes of a stint attempt's evaluation.
struct StintEvaluation {
    std::uint64_t stint_index = kPlaceholderStint;
    std::uint32_t run_number = 0;
    // (run lap index, lap time ms) of the last clean timed laps, oldest first.
    std::deque<std::pair<std::uint32_t, std::uint32_t>> last_five{};
    std::vector<CleanLap> clean_laps{};
    std::vector<ObjectiveProgress> progress{};
    std::optional<std::uint32_t> frozen_baseline_ms{};
    std::optional<std::uint32_t> first_lap_gate{};
    std::optional<std::uint32_t> best_clean_lap_ms{};
    // The per-lap bookkeeping of the counted laps.
    std::uint32_t lap_counter = 0;
    std::uint32_t clean_lap_count = 0;
    std::uint8_t attempt_count = 0;
    bool clean_laps_truncated = false;
    bool incident_rule = false;
    bool judged_counting = false;
    std::vector<LapEvidenceRecord> lap_evidence{};
    bool evidence_complete = true;
    // The next lap closed at the line is not counted.
    bool skip_next_lap = false;
    // The lap being driven: its elapsed time against the run's ideal trace at
    // the same fraction (ms), its number, its kind (0 out lap, 1 to be
    // skipped, 2 flying) and why it cannot count as clean so far (the reason
    // codes of `count_lap_class`).
    std::optional<std::int64_t> live_ideal_diff_ms{};
    std::optional<std::uint32_t> current_lap_number{};
    std::uint8_t current_lap_kind = 0;
    std::uint8_t current_lap_reason = kLapReasonNone;
};

// ---- what the lap machine's pace records hand the judging --------------------------

// One pace window: the newest `n` laps of the current stint at or after the
// gate's lap number, as the lap machine's pace state measures them.
struct ProgrammePaceWindow {
    std::uint32_t count = 0;
    std::optional<double> spread_s{};  // present with 3 or more laps
    std::optional<double> mean_s{};
    std::vector<std::uint32_t> lap_numbers{};
};

struct ProgrammePaceInput {
    // Lap numbers of the current stint's pace records marked as outliers.
    std::vector<std::uint32_t> outlier_laps{};
    std::function<ProgrammePaceWindow(std::uint32_t n, std::optional<std::uint32_t> gate)> window;
};

// The threshold of an objective judged over the pace window (kinds 0, 1, 7
// and 8), from what the evaluation and the run baseline give; none for the
// other kinds or without the lap it is taken of.
std::optional<double> pace_window_target(const StintEvaluation& evaluation, const ProgrammeObjective& objective,
                                         std::optional<std::uint32_t> run_baseline_ms);

// Judges the evaluation's counted laps against the stint's objectives (kinds
// 0, 1, 3, 7 and 8; the others are counted per lap) and answers the met and
// progress events, in objective order. A placeholder evaluation gives none.
std::vector<ObjectiveEvent> judge_counted_laps(StintEvaluation& evaluation,
                                               const std::vector<ProgrammeObjective>& objectives,
                                               std::optional<std::uint32_t> run_baseline_ms,
                                               const ProgrammePaceInput& pace);

}  // namespace zv::kernel
