#pragma once

// The stored result of one closed practice-programme stint attempt: the
// record built from the closed run (plan snapshot, outcome, sector splits and
// conditions as JSON texts) and its idempotent store, which restamps the
// outcome's evidence into the owned version-2 form the cloud verifies.

#include "core/clock.hpp"
#include "core/json.hpp"
#include "programme_model/plan.hpp"
#include "storage/connection.hpp"
#include "storage/time_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zv::storage {

// ---- the closed run as the live kernel hands it over ----
// Enumerations keep the order in which the run numbers them from 0.

enum class ProgramOutcome : std::uint8_t { perfect, partial, missed, interrupted };
enum class ProgramCloseReason : std::uint8_t {
    attempts_exhausted, pit_road, garage, scope_reset, context_change, suspended, source_lost, repeat, skip, deactivated,
};
enum class ObjectiveKind : std::uint8_t {
    qualifying, laps, best_lap, consistency, long_run, pace_window, fuel_range, degradation, braking_consistency,
    incident_free, manual,
};
enum class ObjectiveRole : std::uint8_t { primary, condition, note };
enum class ObjectiveUnit : std::uint8_t { laps, lap_time, seconds, litres_per_lap, seconds_per_lap, metres };
enum class ValidityReason : std::uint8_t {
    observed_invalidation, track_limits_exceeded, native_count_rejected, start_not_observed, coverage_unavailable,
    native_closure_unattributed, native_closure_confirmed, time_withheld, limits_not_policed,
};
enum class TrackSurface : std::uint8_t { dry, wet, mixed };
enum class ConditionChangeReason : std::uint8_t { wetness, precipitation, track_temp, declared_wet };

std::string_view program_outcome_text(ProgramOutcome outcome);
std::string_view program_close_reason_text(ProgramCloseReason reason);

// The closed run and its plan are the programme's own records.
using programme_model::IdealConditions;
using programme_model::PlanOrigin;
using programme_model::ProgramPlan;

struct ObjectiveResult {
    std::string item_id;
    ObjectiveKind kind = ObjectiveKind::laps;
    ObjectiveRole role = ObjectiveRole::primary;
    ObjectiveUnit unit = ObjectiveUnit::laps;
    std::optional<double> value;
    std::optional<double> target;
    bool met = false;
    bool judged = false;
};

struct NativeLmuValidity {
    std::string policy;
    std::int64_t lap = 0;
    double lap_start_s = 0;
    double lap_end_s = 0;
    std::uint8_t validity = 0;  // 0 valid, 1 invalid, anything else unknown
    ValidityReason reason = ValidityReason::observed_invalidation;
    std::optional<std::int64_t> native_time_ms;
    std::string off_track;
};

struct EvidenceLap {
    std::string lap_id;
    std::int64_t ordinal = 0;
    std::string continuity_id;
    bool complete = false;
    bool outlap = false;
    bool inlap = false;
    std::optional<std::int64_t> time_ms;
    std::optional<bool> valid;
    std::string off_track;
    std::optional<std::int64_t> incidents_delta;
    std::string incidents_coverage;
    std::optional<NativeLmuValidity> native_lmu_validity;
};

struct IdealWinner {
    std::int64_t sector = 0;
    std::string session_id;
    std::optional<std::int64_t> lap;
};
struct EvidenceIdeal {
    std::int64_t ms = 0;
    std::vector<IdealWinner> winners;
    std::int64_t laps = 0;
    std::int64_t best_lap_ms = 0;
};

// The run's evidence in the kernel's native form. `combo` is the run's combo
// value ({"sim","carId","trackId","layoutId"}) and `ideal_trace` its ideal
// trace, both copied unchanged; null when the run has none.
struct RunEvidence {
    std::int64_t version = 1;
    std::string policy_version;
    bool complete = false;
    std::int64_t qualifying_attempts = 0;
    bool pit_exit_observed = false;
    IdealConditions ideal_conditions = IdealConditions::similar;
    std::optional<std::int64_t> frozen_best_ms;
    core::Json combo;
    core::Json ideal_trace;
    std::optional<EvidenceIdeal> ideal;
    std::vector<EvidenceLap> laps;
};

struct SectorSplit {
    std::optional<std::int64_t> lap;
    std::optional<std::int64_t> lap_ms;
    bool clean = false;
    std::vector<std::optional<std::int64_t>> sector_ms;
};

struct ConditionsSnapshot {
    std::optional<double> track_temp_c;
    std::optional<double> track_temp_crew_c;
    std::optional<double> air_temp_c;
    std::optional<std::int64_t> wetness;
    std::optional<bool> wet;
    std::optional<bool> declared_wet;
    std::optional<double> precipitation_pct;
    std::optional<std::int64_t> skies;
    std::optional<double> wind_speed_mps;
    std::optional<double> wind_dir_deg;
    std::optional<double> humidity_pct;
    std::optional<double> fog_pct;
    std::optional<double> time_of_day_s;
    std::optional<std::string> rubber;
    std::optional<bool> dynamic_track;
    std::optional<double> fuel_l;
    std::optional<std::string> tyre_compound;
};

struct RunConditions {
    std::int64_t version = 1;
    std::optional<TrackSurface> surface;
    bool changed = false;
    std::vector<ConditionChangeReason> changed_reasons;
    ConditionsSnapshot start;
    ConditionsSnapshot end;
};

struct ClosedProgramRun {
    PlanOrigin origin;
    std::string stage_id;
    ProgramOutcome outcome = ProgramOutcome::interrupted;
    ProgramCloseReason close_reason = ProgramCloseReason::deactivated;
    std::uint8_t stint_index = 1;
    std::uint16_t attempt = 1;
    std::uint32_t run = 1;
    // Session clock (seconds) when the attempt opened and closed.
    double open_session_s = 0;
    double close_session_s = 0;
    std::vector<ObjectiveResult> objectives;
    std::int64_t laps = 0;
    std::int64_t laps_driven = 0;
    std::optional<RunEvidence> evidence;
    std::optional<std::int64_t> ideal_lap_ms;
    std::vector<SectorSplit> sector_splits;
    std::optional<RunConditions> conditions;
};

struct ProgramResultContext {
    std::string live_session_id;
    std::string sim;  // "iracing" or "lmu"
    std::optional<std::string> car_name;
    std::optional<std::string> track_name;
    core::WallTime closed_at;
    std::optional<float> track_surface_temp_c;
};

// ---- the stored row ----

// One value per column of `program_results`, in the insert's column order.
struct ProgramResultRecord {
    std::string id;
    std::optional<std::string> session_id;
    std::string live_session_id;
    std::string sim;
    std::optional<std::string> car_name;
    std::optional<std::string> track_name;
    core::WallTime opened_at;
    core::WallTime closed_at;
    std::optional<std::string> race_event_id;
    std::optional<std::string> preparation_id;
    std::optional<std::string> phase_id;
    std::uint8_t stint_index = 1;
    std::uint16_t attempt = 1;
    std::uint32_t run = 1;
    std::string origin;
    std::string outcome;
    std::string close_reason;
    std::string plan_json;
    std::string outcome_json;
    std::optional<std::string> sector_splits_json;
    std::optional<double> track_surface_temp_c;
    std::int64_t is_synced = 0;
    std::optional<std::string> sync_rejected;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> conditions_json;

    friend bool operator==(const ProgramResultRecord&, const ProgramResultRecord&) = default;
};

// SHA-256 (lower-case hex) of the value's canonical text: compact, keys in
// ascending byte order at every level.
std::string json_sha256_hex(const core::Json& value);

// Pure: no database. `clock` stamps created_at and updated_at.
ProgramResultRecord build_program_result_record(const ClosedProgramRun& run, const ProgramPlan& plan,
                                                const ProgramResultContext& context,
                                                const core::Clock& clock = system_clock());

// Stores the record in one write transaction: the same live run always lands
// in the same row; an unchanged re-store leaves its upload state alone, a
// changed one queues it again unless its session was removed in the cloud.
// Returns the stored row's id (the existing row's when it replaced one).
Result<std::string> write_program_result(Connection& connection, const ProgramResultRecord& record);

}  // namespace zv::storage
