#pragma once

// The calendar action: one link or unlink of a cloud session against the
// backend function "desktop-historical-calendar-action". A refusal is
// passed on as the backend gave it when its code goes with the status; a
// success is taken only when it answers this request in every identifying
// member.

#include "core/async.hpp"
#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "sync/backend/read_race.hpp"
#include "sync/service.hpp"
#include "telemetry/read_budget.hpp"
#include "workspace/calendar_records.hpp"

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace zv::sync {

inline constexpr std::string_view kCalendarActionPath = "/functions/v1/desktop-historical-calendar-action";
inline constexpr std::string_view kCalendarActionContract = "divuved-history-calendar-action-v1";

// Schema 1, the contract, the scope's owner, the request's ids, simulator
// and operation, and the link the operation leaves.
bool calendar_reply_answers(const workspace::HistoricalCalendarReply& reply, const core::OwnerScope& scope,
                            const workspace::CalendarActionRequest& request);

using CalendarActionResult = std::expected<workspace::HistoricalCalendarReply, workspace::CalendarFailure>;

// The action under `scope`; a failure made here is "uncertain" once
// `dispatched` is raised, else "notApplied". None once `over` is raised.
core::async::Task<std::optional<CalendarActionResult>> run_calendar_action(
    std::shared_ptr<SyncService> service, core::OwnerScope scope, core::Uuid workspace,
    workspace::CalendarActionRequest request, telemetry::ReadBudget budget,
    std::shared_ptr<std::atomic<bool>> dispatched, RaceOver over);

}  // namespace zv::sync
