#pragma once

// The request of one historical exercise as the intentions journal keeps it
// and the exercise service receives it: its strict reading, its one compact
// text (which the journal hashes) and its validation.

#include "core/json.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zv::workspace {

inline constexpr std::size_t kExerciseWireMaxBytes = 8'192;
// The highest braking zone index an exercise may name.
inline constexpr std::uint32_t kExerciseMaxZoneIndex = 511;

enum class ExerciseAction : std::uint8_t { create, status };

struct ExerciseZoneExpectation {
    double start_dist_pct = 0;
    double end_dist_pct = 0;
};

struct ExerciseWireRequest {
    std::uint8_t schema_version = 1;
    ExerciseAction action = ExerciseAction::create;
    core::Uuid operation_id;
    core::Uuid session_id;
    core::Uuid lap_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    std::string expected_metadata_revision;
    std::string compressed_sha256;
    std::string decoded_sha256;
    std::uint32_t zone_index = 0;
    ExerciseZoneExpectation expected_zone;
    std::string name;
    double duration = 0;
    double tolerance = 0;
};

// Exactly the fourteen keys (and the zone's two), each of its JSON type;
// UUIDs only in their strict canonical text. The error names what failed.
std::expected<ExerciseWireRequest, std::string> exercise_wire_from_json(std::string_view text);
// The same reading of a value already parsed (a record being built).
std::expected<ExerciseWireRequest, std::string> exercise_wire_from_value(const core::Json& value);
// {"startDistPct", "endDistPct"}, both any JSON number; nothing else.
std::expected<ExerciseZoneExpectation, core::JsonError> read_exercise_zone(const core::Json& value);
// Compact, keys in declaration order, floats in their shortest form (a
// non-finite one as null, which validation refuses).
std::string exercise_wire_to_json(const ExerciseWireRequest& request);
// Every rule of a request that may be kept or sent; no reason is given.
bool validate_exercise_wire_request(const ExerciseWireRequest& request);
// Equal in every field but the action and the operation id: a new request
// for the lap, zone and settings of a kept one asks for the same exercise.
bool is_same_exercise(const ExerciseWireRequest& a, const ExerciseWireRequest& b);

}  // namespace zv::workspace
