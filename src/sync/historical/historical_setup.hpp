#pragma once

// One historical setup operation sent to the backend's setup function: the
// request checked again, the POST under the signed-in account, the answer
// taken only as one JSON Content-Type, unencoded, within 2 MiB (status 200)
// and nested at most 36 deep, read and checked against the request, or as
// the backend's own {code, outcome} with any other status. Every failure
// says whether the operation may have reached the backend: the dispatched
// mark, raised just before a write or an abandon leaves, decides it. Runs
// inside the historical command frame, which races it against the cancel
// flag, the deadline and an account change.

#include "core/async.hpp"
#include "core/owner_scope.hpp"
#include "sync/backend/read_race.hpp"
#include "sync/service.hpp"
#include "telemetry/read_budget.hpp"
#include "workspace/setup_history_request.hpp"
#include "workspace/setup_reply.hpp"

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace zv::sync {

inline constexpr std::string_view kHistoricalSetupPath = "/functions/v1/desktop-historical-setup";
inline constexpr std::size_t kMaxSetupReplyBytes = 2'097'152;
inline constexpr std::size_t kMaxSetupReplyDepth = 36;

using SetupTransportResult = std::expected<workspace::HistoricalSetupReply, workspace::SetupFailure>;

// None once `over` is raised.
core::async::Task<std::optional<SetupTransportResult>> send_historical_setup_request(
    std::shared_ptr<SyncService> service, core::OwnerScope scope, workspace::SetupWireRequest request,
    telemetry::ReadBudget budget, std::shared_ptr<std::atomic<bool>> dispatched, RaceOver over);

}  // namespace zv::sync
