#pragma once

// The plan of a practice programme: numbered stints, each with one primary
// objective, up to two conditions and notes, every objective carrying a
// versioned measure of what achieving it means. Plans are plain values,
// copied between the engine, the database and views.

#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::programme_model {

using core::Json;

// The session a plan is meant for: 1 to 10 are "fp1" to "fp10", 11 is "quali".
enum class PracticeType : std::uint8_t {
    fp1 = 1, fp2, fp3, fp4, fp5, fp6, fp7, fp8, fp9, fp10, quali,
};

std::optional<PracticeType> parse_practice_type(std::string_view text);
std::string practice_type_label(PracticeType type);

enum class OnMiss : std::uint8_t { retry = 0, advance = 1 };
std::string_view on_miss_text(OnMiss on_miss);

enum class ObjectiveRole : std::uint8_t { primary, condition };
enum class IdealConditions : std::uint8_t { similar, any };
std::string_view ideal_conditions_text(IdealConditions conditions);

// ---- measures ----

struct LapsParams {
    std::uint8_t min_laps = 1;
    bool consecutive = false;
    friend bool operator==(const LapsParams&, const LapsParams&) = default;
};

struct ConsistencyParams {
    std::uint8_t last_n = 5;
    std::optional<double> max_sigma_pct{};
    std::optional<double> max_sigma_ms{};
    std::optional<double> max_pace_delta_pct{};
    friend bool operator==(const ConsistencyParams&, const ConsistencyParams&) = default;
};

struct IdealHalfway {
    std::optional<double> margin_ms{};
    friend bool operator==(const IdealHalfway&, const IdealHalfway&) = default;
};
struct AverageHalfway {
    double extra_ms = 0;
    friend bool operator==(const AverageHalfway&, const AverageHalfway&) = default;
};
struct PreviousBestMinus {
    double margin_ms = 0;
    friend bool operator==(const PreviousBestMinus&, const PreviousBestMinus&) = default;
};
struct AbsoluteLap {
    double absolute_ms = 0;
    friend bool operator==(const AbsoluteLap&, const AbsoluteLap&) = default;
};
using BestLapMode = std::variant<IdealHalfway, AverageHalfway, PreviousBestMinus, AbsoluteLap>;

struct QualifyingParams {
    std::uint8_t attempts = 1;
    double max_delta_pct = 0;
    IdealConditions ideal_conditions = IdealConditions::similar;
    friend bool operator==(const QualifyingParams&, const QualifyingParams&) = default;
};

// Version 1: written without a version number.
struct LapsV1 {
    LapsParams params{};
    friend bool operator==(const LapsV1&, const LapsV1&) = default;
};
struct ConsistencyV1 {
    ConsistencyParams params{};
    friend bool operator==(const ConsistencyV1&, const ConsistencyV1&) = default;
};
struct BestLapV1 {
    BestLapMode mode{};
    bool any_conditions = false;
    friend bool operator==(const BestLapV1&, const BestLapV1&) = default;
};
// Version 2: the forms stored evidence can be judged again by.
struct LapsV2 {
    LapsParams params{};
    friend bool operator==(const LapsV2&, const LapsV2&) = default;
};
// Always `last_n` 5, `max_sigma_pct` and `max_pace_delta_pct`, never `max_sigma_ms`.
struct ConsistencyV2 {
    ConsistencyParams params{};
    friend bool operator==(const ConsistencyV2&, const ConsistencyV2&) = default;
};
// Mode "idealHalfway" always.
struct BestLapV2 {
    double tolerance_ms = 0;
    IdealConditions ideal_conditions = IdealConditions::similar;
    friend bool operator==(const BestLapV2&, const BestLapV2&) = default;
};
struct QualifyingV2 {
    QualifyingParams params{};
    friend bool operator==(const QualifyingV2&, const QualifyingV2&) = default;
};

using Measure = std::variant<LapsV1, ConsistencyV1, BestLapV1, LapsV2, ConsistencyV2, BestLapV2, QualifyingV2>;

int measure_version(const Measure& measure);
// "laps", "consistency", "bestLap" or "qualifying".
std::string_view measure_kind_text(const Measure& measure);
bool is_v2_qualifying(const Measure& measure);

// The measure as a JSON value, keys in ascending byte order at every level:
// the form hashed and read again. Version 1: {kind, params}; version 2:
// {kind, params, version 2}.
Json measure_to_value(const Measure& measure);
// The form written inside a plan: version 1 with `kind` first and its
// parameters in their declared order; version 2 as its value.
Json measure_plan_json(const Measure& measure);

// ---- plans ----

struct PlannedObjective {
    std::string item_id{};
    std::string label{};
    Measure measure{};
    friend bool operator==(const PlannedObjective&, const PlannedObjective&) = default;
};

struct PlannedNote {
    std::string item_id{};
    std::string label{};
    bool done = false;
    friend bool operator==(const PlannedNote&, const PlannedNote&) = default;
};

struct PlannedStint {
    std::uint8_t index = 1;
    std::string id{};
    std::string label{};
    PlannedObjective primary{};
    std::vector<PlannedObjective> conditions{};
    std::vector<PlannedNote> notes{};
    friend bool operator==(const PlannedStint&, const PlannedStint&) = default;
};

struct PresetOrigin {
    std::string preset_id{};
    friend bool operator==(const PresetOrigin&, const PresetOrigin&) = default;
};
struct PreparationOrigin {
    std::string preparation_id{};
    std::string race_event_id{};
    std::string phase_id{};
    std::string revision{};
    friend bool operator==(const PreparationOrigin&, const PreparationOrigin&) = default;
};
using PlanOrigin = std::variant<PresetOrigin, PreparationOrigin>;

struct ProgramPlan {
    PlanOrigin origin{};
    std::string title{};
    PracticeType session_type = PracticeType::fp1;
    OnMiss on_miss = OnMiss::retry;
    std::vector<PlannedStint> stints{};
    // Items without a usable measure and the items of dropped stints.
    std::vector<PlannedNote> notes{};
    friend bool operator==(const ProgramPlan&, const ProgramPlan&) = default;
};

inline constexpr std::size_t kMaxStints = 6;
inline constexpr std::size_t kMaxConditions = 2;
inline constexpr std::size_t kMaxStintEntries = 8;
inline constexpr std::size_t kMaxIdChars = 64;
inline constexpr std::size_t kMaxLabelChars = 96;

// ---- what deriving a plan reports ----

struct MeasureRejected {
    std::string item_id{};
    std::string reason{};
    friend bool operator==(const MeasureRejected&, const MeasureRejected&) = default;
};
struct ItemDropped {
    std::size_t index = 0;  // position in the phase, from 0
    std::string reason{};
    friend bool operator==(const ItemDropped&, const ItemDropped&) = default;
};
struct StintDropped {
    std::uint64_t stint = 0;
    std::string reason{};
    friend bool operator==(const StintDropped&, const StintDropped&) = default;
};
struct OnMissDefaulted {
    std::string value{};
    friend bool operator==(const OnMissDefaulted&, const OnMissDefaulted&) = default;
};
using PlanWarning = std::variant<MeasureRejected, ItemDropped, StintDropped, OnMissDefaulted>;

enum class PlanDerivationKind : std::uint8_t {
    not_practice, no_stints, invalid_stints, malformed, invalid, context_unconfirmed, identity_unavailable,
};
std::string_view plan_derivation_kind_text(PlanDerivationKind kind);

struct PlanDerivationError {
    PlanDerivationKind kind = PlanDerivationKind::malformed;
    // notPractice: the session type text found, if any; the others: their message.
    std::optional<std::string> detail{};
    friend bool operator==(const PlanDerivationError&, const PlanDerivationError&) = default;
};

// The display text of a phase shown without a plan.
std::string plan_derivation_message(const PlanDerivationError& error);

// ---- JSON ----

Json planned_note_json(const PlannedNote& note);
Json planned_notes_json(const std::vector<PlannedNote>& notes);
Json plan_origin_json(const PlanOrigin& origin);
Json planned_objective_json(const PlannedObjective& objective);
Json planned_stint_json(const PlannedStint& stint);
Json program_plan_json(const ProgramPlan& plan);
// The "plan" entry: null, or the plan.
Json optional_plan_json(const std::optional<ProgramPlan>& plan);
Json plan_warning_json(const PlanWarning& warning);
Json plan_warnings_json(const std::vector<PlanWarning>& warnings);
// {kind, message}, the message being the display text.
Json plan_derivation_error_json(const PlanDerivationError& error);

}  // namespace zv::programme_model
