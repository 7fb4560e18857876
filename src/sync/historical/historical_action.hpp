#pragma once

// The part the history browser's action exchanges (calendar and share)
// have in common: the POST prepared under the signed-in account, the live
// scope, the cancel flag and the deadline looked at before it leaves and
// again once its answer is in, the dispatched mark raised as it leaves, and
// an answer of any status taken only when it is JSON within 16 KiB. What an
// answer means is each action's own.

#include "core/async.hpp"
#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "sync/backend/read_race.hpp"
#include "sync/service.hpp"
#include "telemetry/host_failure.hpp"
#include "telemetry/read_budget.hpp"
#include "workspace/calendar_records.hpp"

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv::sync {

inline constexpr std::size_t kMaxActionAnswerBytes = 16384;
inline constexpr std::size_t kMaxActionAnswerDepth = 8;

struct HistoricalActionAnswer {
    long status = 0;
    std::string body;
};

struct HistoricalActionPost {
    std::string_view path;
    std::string body;
    std::size_t max_body_bytes = 0;
    // Raised just before the request is sent; none when the action cannot
    // change anything at the backend.
    std::shared_ptr<std::atomic<bool>> dispatched;
};

// Failures are the exchange's kinds: scopeChanged, denied, unavailable,
// tooLarge (a body over its limit or an answer over 16 KiB), cancelled,
// deadline, invalidData (an answer not labelled JSON, whatever its status).
// None once `over` is raised.
core::async::Task<std::optional<std::expected<HistoricalActionAnswer, telemetry::HostFailureKind>>>
exchange_historical_action(std::shared_ptr<SyncService> service, core::OwnerScope scope, core::Uuid workspace,
                           HistoricalActionPost post, telemetry::ReadBudget budget, RaceOver over);

// A non-200 answer as the backend's refusal: within the limits, a failure
// record whose code goes with the status (409: "busy", "conflict",
// "resetPending", "contentChanged", and with `retired_code` also
// "operationRetired"; 403 "denied"; 401 "authRequired"; 413 "tooLarge"; 504
// "deadline"; 408 "cancelled"; 400 "invalidData"; 503 "unavailable"; 404
// "resourceMissing"); none otherwise.
std::optional<workspace::CalendarFailure> read_action_refusal(std::string_view body, long status, bool retired_code);

}  // namespace zv::sync
