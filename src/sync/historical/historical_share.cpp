/*
 * Runs a share action in one of its modes and accepts the reply only when it answers exactly the
 * request that was sent. The body is built with the mode beside the request,
 * exchange_historical_action carries it, and the answer becomes a refusal, a failure or a checked
 * reply. Receipt mode runs through the same path with two differences: no dispatched mark is
 * handed to the exchange, and each failure is forced to uncertain.
 */
#include "sync/historical/historical_share.hpp"

#include "core/async_impl.hpp"
#include "sync/historical/historical_action.hpp"
#include "telemetry/historical_native.hpp"

#include <utility>

namespace zv::sync {

std::string share_action_body(const workspace::ShareActionRequest& request, workspace::ShareMode mode) {
    core::Json body = core::Json::object();
    body["mode"] = workspace::share_mode_text(mode);
    body["request"] = workspace::share_action_request_json(request);
    return core::write_json(body, {.keys = core::KeyOrder::Sorted});
}

bool share_reply_answers(const workspace::HistoricalShareReply& reply, const core::OwnerScope& scope,
                         const workspace::ShareActionRequest& request) {
    const auto expected_status = request.operation.kind == workspace::ShareKind::share
                                     ? workspace::ShareStatus::approved
                                     : workspace::ShareStatus::pending;
    // The owner is tested for presence before it is dereferenced, so a scope without one simply
    // gives false. The operation is compared whole with the request's, so a reply about another
    // kind of action on the same session is refused.
    return reply.schema_version == 1 && reply.contract == kShareActionContract && scope.owner_id &&
           reply.owner_id == *scope.owner_id && reply.operation_id == request.operation_id &&
           reply.session_id == request.session_id && reply.sim == request.sim &&
           reply.operation == request.operation && workspace::is_valid_share_operation(reply.operation) &&
           reply.status == expected_status;
}

core::async::Task<std::optional<ShareActionResult>> run_share_action(
    std::shared_ptr<SyncService> service, core::OwnerScope scope, core::Uuid workspace,
    workspace::ShareActionRequest request, workspace::ShareMode mode, telemetry::ReadBudget budget,
    std::shared_ptr<std::atomic<bool>> dispatched, RaceOver over) {
    using telemetry::HostFailureKind;
    const bool receipt = mode == workspace::ShareMode::receipt;
    // For a receipt the flag is true without looking at the mark; otherwise the mark's value at
    // the time of the failure decides.
    auto failed = [&dispatched, receipt](HostFailureKind kind) {
        return ShareActionResult(std::unexpected(workspace::CalendarFailure{
            .error = std::string(telemetry::host_failure_text(kind)), .uncertain = receipt || dispatched->load()}));
    };
    // A receipt passes a null mark, so asking about an earlier action cannot make it look as if a
    // new one had left.
    HistoricalActionPost post{.path = kShareActionPath,
                              .body = share_action_body(request, mode),
                              .max_body_bytes = kMaxShareActionBodyBytes,
                              .dispatched = receipt ? nullptr : dispatched};
    auto answer = co_await exchange_historical_action(service, scope, workspace, std::move(post), budget, over);
    if (!answer) co_return std::nullopt;
    if (!*answer) co_return failed(answer->error());
    // A refusal that can be read keeps the backend's own error; one that cannot becomes
    // unavailable.
    if ((*answer)->status != 200) {
        auto refusal = read_action_refusal((*answer)->body, (*answer)->status, true);
        if (!refusal) co_return failed(HostFailureKind::unavailable);
        // Overrides what the refusal says of itself: a refused question still leaves the fate of
        // the action unknown.
        if (receipt) refusal->uncertain = true;
        co_return ShareActionResult(std::unexpected(std::move(*refusal)));
    }
    // Runs before the reader, so a body beyond the answer limits is not parsed into a reply.
    if (!telemetry::check_json_limits((*answer)->body, kMaxActionAnswerBytes, kMaxActionAnswerDepth)) {
        co_return failed(HostFailureKind::too_large);
    }
    auto reply = workspace::read_historical_share_reply((*answer)->body);
    if (!reply || !share_reply_answers(*reply, scope, request)) co_return failed(HostFailureKind::invalid_data);
    co_return ShareActionResult(std::move(*reply));
}

}  // namespace zv::sync
