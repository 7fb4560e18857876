/*
 * Runs one calendar action over the shared history exchange and decides what its answer means. A
 * 200 is parsed and compared with the request, and any other status is read as a refusal. Failures
 * found on this side take their uncertainty from the dispatched mark, which the exchange raises as
 * the request leaves.
 */
#include "sync/historical/historical_calendar.hpp"

#include "core/async_impl.hpp"
#include "sync/historical/historical_action.hpp"
#include "telemetry/historical_native.hpp"

#include <utility>

namespace zv::sync {

// The owner is tested before it is dereferenced, so a scope without one matches no reply. The link
// is compared with the one implied by the operation asked for.
bool calendar_reply_answers(const workspace::HistoricalCalendarReply& reply, const core::OwnerScope& scope,
                            const workspace::CalendarActionRequest& request) {
    return reply.schema_version == 1 && reply.contract == kCalendarActionContract && scope.owner_id &&
           reply.owner_id == *scope.owner_id && reply.operation_id == request.operation_id &&
           reply.session_id == request.session_id && reply.sim == request.sim &&
           !workspace::calendar_operations_differ(reply.operation, request.operation) &&
           !workspace::calendar_links_differ(reply.link, workspace::implied_calendar_link(request.operation));
}

core::async::Task<std::optional<CalendarActionResult>> run_calendar_action(
    std::shared_ptr<SyncService> service, core::OwnerScope scope, core::Uuid workspace,
    workspace::CalendarActionRequest request, telemetry::ReadBudget budget,
    std::shared_ptr<std::atomic<bool>> dispatched, RaceOver over) {
    using telemetry::HostFailureKind;
    // The mark is loaded when a failure is built, not when the lambda is made, so the same helper
    // gives false before the send and true after it. The pointer must not be null.
    auto failed = [&dispatched](HostFailureKind kind) {
        return CalendarActionResult(std::unexpected(workspace::CalendarFailure{
            .error = std::string(telemetry::host_failure_text(kind)), .uncertain = dispatched->load()}));
    };
    HistoricalActionPost post{.path = kCalendarActionPath,
                              .body = workspace::write_calendar_action_request(request),
                              .max_body_bytes = workspace::kMaxCalendarActionBytes,
                              .dispatched = dispatched};
    auto answer = co_await exchange_historical_action(service, scope, workspace, std::move(post), budget, over);
    if (!answer) co_return std::nullopt;
    if (!*answer) co_return failed(answer->error());
    if ((*answer)->status != 200) {
        // With false, a 409 carrying "operationRetired" is not accepted and ends as unavailable.
        auto refusal = read_action_refusal((*answer)->body, (*answer)->status, false);
        if (!refusal) co_return failed(HostFailureKind::unavailable);
        // The backend's own record is passed on unchanged, including its uncertain member.
        co_return CalendarActionResult(std::unexpected(std::move(*refusal)));
    }
    if (!telemetry::check_json_limits((*answer)->body, kMaxActionAnswerBytes, kMaxActionAnswerDepth)) {
        co_return failed(HostFailureKind::too_large);
    }
    auto reply = workspace::read_historical_calendar_reply((*answer)->body);
    // A well-formed reply to some other request is refused like an unreadable one, and is
    // uncertain because the request had left.
    if (!reply || !calendar_reply_answers(*reply, scope, request)) co_return failed(HostFailureKind::invalid_data);
    co_return CalendarActionResult(std::move(*reply));
}

}  // namespace zv::sync
