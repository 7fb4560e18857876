#pragma once

// The one exchange of a historical exercise with the remote engineer server:
// the request ("create" or "status", by its action) sent under the account's
// grant and the server's reply checked field by field against it. The
// account's live scope must still be the exercise's, the scope's grant vault
// is opened through the engineer connection, and the whole exchange holds
// the scope's owner lock, so it never overlaps a turn's remote calls.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/owner_scope.hpp"
#include "engineer/engineer_connection.hpp"
#include "engineer/historical_exercise_reply.hpp"
#include "sync/backend/read_race.hpp"
#include "sync/service.hpp"
#include "workspace/calendar_records.hpp"
#include "workspace/exercise_wire.hpp"

#include <atomic>
#include <expected>
#include <memory>
#include <string_view>

namespace zv::engineer {

inline constexpr std::string_view kHistoricalExercisePath = "/api/v1/historical-exercise";
inline constexpr std::string_view kHistoricalExerciseStatusPath = "/api/v1/historical-exercise/status";

// The server path of an action.
std::string_view historical_exercise_path(workspace::ExerciseAction action);

using ExerciseExchangeResult = std::expected<HistoricalExerciseReply, workspace::CalendarFailure>;

// Sends `request` (its action picks the endpoint and the scope word the
// grant must hold) for `scope`, which must be the account's live scope with
// an owner, and answers the checked reply. `deadline` is on the clock of the
// connection's vault host. `sent` is raised just before the request is handed
// to the HTTP client and never lowered; a failure is "uncertain" exactly when
// it was raised by then, and a 200 reply that fails its checks always is. A
// refusal of the server answers its own code; a grant replaced while the
// request was out answers "scopeChanged". Raising `over` (the caller has
// stopped waiting) ends every wait at once; the answer is then not used.
core::async::Task<ExerciseExchangeResult> request_historical_exercise(
    EngineerConnection connection, std::shared_ptr<const sync::SyncService> sync, core::OwnerScope scope,
    workspace::ExerciseWireRequest request, core::MonotonicTime deadline, std::shared_ptr<std::atomic<bool>> sent,
    sync::RaceOver over = {});

}  // namespace zv::engineer
