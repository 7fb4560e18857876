#pragma once

// The share action: a share, suggestion, receipt or retirement of a cloud
// session against the backend function "desktop-historical-share-action".
// A receipt changes nothing at the backend, so it never raises the
// dispatched mark, yet each of its failures is "uncertain": it asks about
// an action whose fate is not known.

#include "core/async.hpp"
#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "sync/backend/read_race.hpp"
#include "sync/service.hpp"
#include "telemetry/read_budget.hpp"
#include "workspace/calendar_records.hpp"
#include "workspace/share_records.hpp"

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv::sync {

inline constexpr std::string_view kShareActionPath = "/functions/v1/desktop-historical-share-action";
inline constexpr std::string_view kShareActionContract = "divuved-history-share-action-v1";
inline constexpr std::size_t kMaxShareActionBodyBytes = 8256;

// {"mode", "request"}, the keys of every object in ascending order.
std::string share_action_body(const workspace::ShareActionRequest& request, workspace::ShareMode mode);

// Schema 1, the contract, the scope's owner, the request's ids, simulator
// and operation (still valid), and the status of its kind: approved for a
// share, pending for a suggestion.
bool share_reply_answers(const workspace::HistoricalShareReply& reply, const core::OwnerScope& scope,
                         const workspace::ShareActionRequest& request);

using ShareActionResult = std::expected<workspace::HistoricalShareReply, workspace::CalendarFailure>;

core::async::Task<std::optional<ShareActionResult>> run_share_action(
    std::shared_ptr<SyncService> service, core::OwnerScope scope, core::Uuid workspace,
    workspace::ShareActionRequest request, workspace::ShareMode mode, telemetry::ReadBudget budget,
    std::shared_ptr<std::atomic<bool>> dispatched, RaceOver over);

}  // namespace zv::sync
