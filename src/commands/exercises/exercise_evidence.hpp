#pragma once

// The proof behind a historical exercise: the lap the user picked in the
// history view must be a cloud lap of the signed-in account whose stored
// content is exactly what the user saw. One read of the lap through the lap
// host, under the command's budget, checks that; the exercise request is
// then built from what was read and the user's settings, with a fresh
// operation id.

#include "commands/history/lap_host.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/owner_scope.hpp"
#include "telemetry/host_failure.hpp"
#include "telemetry/read_budget.hpp"
#include "workspace/exercise_wire.hpp"
#include "workspace/imported_save_records.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace zv::commands {

// What the front end asks an exercise for (preparation and the pending
// lookup): the scope and request id of the command, the lap read request of
// the selected lap, the decoded digest the user saw, the braking zone and
// the exercise's settings (checked later, in the exercise request).
struct PrepareHistoricalExerciseRequest {
    std::uint8_t schema_version = 0;
    workspace::PageScopeInput scope;
    std::string request_id;
    core::Json selection;
    std::string expected_decoded_sha256;
    std::uint32_t zone_index = 0;
    workspace::ExerciseZoneExpectation expected_zone;
    std::string name;
    double duration = 0;
    double tolerance = 0;
};

// {"ownerId" (null without one), "environment", "workspaceId",
// "accountEpoch"}: the scope as requests name it and lap reads echo it.
std::optional<core::Json> owner_scope_value(const core::OwnerScope& scope);

// Every key required, nothing else; or the array of the ten values in order.
std::expected<PrepareHistoricalExerciseRequest, core::JsonError> read_prepare_historical_exercise_request(
    const core::Json& value);

// The selection proved by one lap read and the request built from it, valid;
// else "invalidData" (the selection is not a cloud lap read under `scope`, a
// digest that is not lower-case hex, a refused read, a request that does not
// validate), "busy" (the lap reader is taken) or "contentChanged" (the lap is
// not verified, its samples' version is implied, or its decoded digest is not
// the one the user saw).
core::async::Task<std::expected<workspace::ExerciseWireRequest, telemetry::HostFailureKind>>
build_exercise_from_selection(PrepareHistoricalExerciseRequest request, core::OwnerScope scope,
                              telemetry::ReadBudget budget, LapReadServices laps);

}  // namespace zv::commands
