/*
 * Sends one setup operation and turns what comes back into a checked reply or a failure with a
 * code and an uncertain flag. Control runs in one line: check the request, prepare the POST, raise
 * the shared dispatched mark if the operation may change something, send, then judge the answer.
 * The answer is judged from the outside in: headers, size, account epoch, status, nesting, and
 * last its content against the request. The place where the mark is raised matters, since every
 * local failure reads it to say whether the outcome is known.
 */
#include "sync/historical/historical_setup.hpp"

#include "core/async_impl.hpp"
#include "sync/historical/historical_exchange.hpp"
#include "sync/backend/read_transport.hpp"
#include "telemetry/historical_native.hpp"
#include "workspace/setup_request_rules.hpp"

#include <utility>

namespace zv::sync {

core::async::Task<std::optional<SetupTransportResult>> send_historical_setup_request(
    std::shared_ptr<SyncService> service, core::OwnerScope scope, workspace::SetupWireRequest request,
    telemetry::ReadBudget budget, std::shared_ptr<std::atomic<bool>> dispatched, RaceOver over) {
    using telemetry::HostFailureKind;
    // Reads the mark when the failure is built, not when the lambda is made, so the same kind can
    // be certain before the send and uncertain after it.
    auto failed = [&dispatched](HostFailureKind kind) {
        return SetupTransportResult(std::unexpected(workspace::SetupFailure{
            .code = std::string(telemetry::host_failure_text(kind)), .uncertain = dispatched->load()}));
    };
    if (!core::is_valid_owner_scope(scope) || !scope.owner_id || !workspace::validate_setup_wire_request(request)) {
        co_return failed(HostFailureKind::invalid_data);
    }
    // The recheck stays empty because the reply is checked below. fetch_historical_body would
    // reduce any status but 200 to a bare kind and lose the backend's own refusal.
    HistoricalExchangeRequest exchange{.path = kHistoricalSetupPath,
                                       .body = workspace::setup_wire_request_text(request),
                                       .extra_headers = {},
                                       .max_bytes = kMaxSetupReplyBytes,
                                       .max_depth = kMaxSetupReplyDepth,
                                       .recheck = {}};
    auto post = co_await prepare_historical_post(service, scope, std::move(exchange));
    if (!post) co_return failed(post.error());
    // Raised after preparation, so a missing token or bad URL leaves the mark as it was, and
    // before the send, so a lost answer to a write counts as uncertain. Raising it after the send
    // would report such a write as certainly not done.
    if (workspace::setup_operation_may_change(request.operation)) dispatched->store(true);
    auto sent = co_await send_historical_post(std::move(*post), budget, over);
    // The race is already over, so no failure is built; a raised mark stays raised for whoever
    // shares it.
    if (!sent) co_return std::nullopt;
    if (!*sent) co_return failed(sent->error());
    HttpResponse& response = **sent;
    if (!single_media_type_is(response.headers, "application/json")) co_return failed(HostFailureKind::invalid_data);
    // The body must be the bytes the backend wrote: an encoded one is not a
    // reply this program reads, whatever its size.
    if (find_header(response.headers, "Content-Encoding")) co_return failed(HostFailureKind::invalid_data);
    if (response.body_too_large || response.body.size() > kMaxSetupReplyBytes) {
        co_return failed(HostFailureKind::too_large);
    }
    if (response.body_error) co_return failed(HostFailureKind::unavailable);
    // Looked at before a body of any status is read, so a refusal meant for an earlier account is
    // not passed on either.
    if (service->backend.account_epoch.load() != scope.account_epoch) co_return failed(HostFailureKind::scope_changed);
    if (response.status != 200) {
        auto refusal = workspace::read_setup_failure(response.body);
        if (!refusal) co_return failed(HostFailureKind::unavailable);
        // The refusal goes out as it was read, without consulting the dispatched mark.
        co_return SetupTransportResult(std::unexpected(std::move(*refusal)));
    }
    if (!telemetry::check_json_limits(response.body, kMaxSetupReplyBytes, kMaxSetupReplyDepth)) {
        co_return failed(HostFailureKind::too_large);
    }
    auto reply = workspace::read_historical_setup_reply(response.body);
    if (!reply || !workspace::check_setup_reply(*reply, request, scope)) co_return failed(HostFailureKind::invalid_data);
    // Even a write answered with 200 can fail here, and it is then reported as uncertain because
    // its mark is up.
    if (auto finished = finish_historical_exchange(*service, scope, budget); !finished) {
        co_return failed(finished.error());
    }
    co_return SetupTransportResult(std::move(*reply));
}

}  // namespace zv::sync
