/*
 * Runs one setup operation through the historical command frame and turns the frame's answer into
 * either the reply or a failure object. The frame can carry a single JSON value or a host failure,
 * so the work packs the transport's outcome under "reply" or "refusal" and the outer command
 * unpacks it once the frame has ended. A flag shared by command, work and transport outlives the
 * race and decides whether a failure is reported as uncertain.
 */
#include "commands/historical/historical_setup.hpp"

#include "core/async_impl.hpp"
#include "core/owner_scope.hpp"
#include "core/try.hpp"
#include "sync/account/auth.hpp"
#include "sync/historical/historical_setup.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace zv::commands {

namespace {

// The work hands its own end through the frame as a value, so that the
// frame's cancel, deadline and account change still win over it.
core::Json setup_reply_answer(const workspace::HistoricalSetupReply& reply) {
    return core::Json{{"reply", workspace::setup_reply_json(reply)}};
}
core::Json setup_refusal_answer(const workspace::SetupFailure& failure) {
    return core::Json{{"refusal", workspace::setup_failure_json(failure)}};
}

// Inverse of the two wrappers above: {"refusal": X} becomes the error X and {"reply": Y} becomes
// the value Y. A frame failure has no such object, so one is built from the failure's text and the
// dispatched flag.
HistoricalSetupAnswer unwrap_setup_answer(const HistoricalAnswer& answer, bool dispatched) {
    if (!answer) {
        return std::unexpected(workspace::setup_failure_json(
            {.code = std::string(telemetry::host_failure_text(answer.error())), .uncertain = dispatched}));
    }
    if (const auto refusal = answer->find("refusal"); refusal != answer->end()) return std::unexpected(*refusal);
    return answer->at("reply");
}

// The scope with an owner and the request's own rules; invalidData otherwise.
std::expected<void, HostFailureKind> setup_request_holds(const workspace::HistoricalSetupRequest& request) {
    const core::OwnerScope scope = ZV_TRY(workspace::owner_scope_from_input(request.scope));
    // A scope can parse and still have no owner, so that is tested separately from the wire rules.
    if (!scope.owner_id || !workspace::validate_setup_wire_request(request.wire)) {
        return std::unexpected(HostFailureKind::invalid_data);
    }
    return {};
}

core::async::Task<HistoricalAnswer> run_setup_work(workspace::SetupWireRequest wire,
                                                   std::shared_ptr<std::atomic<bool>> dispatched, HistoricalWork work) {
    auto result = co_await sync::send_historical_setup_request(work.sync, work.scope, std::move(wire), work.budget,
                                                               dispatched, work.over);
    // The race is over: the frame's own end is the answer.
    if (!result) co_return std::unexpected(HostFailureKind::cancelled);
    // A refusal travels as a successful frame value, so its own code and outcome are kept instead
    // of being reduced to a host failure kind.
    if (!*result) co_return setup_refusal_answer(result->error());
    // The account may have changed during the exchange, so a reply is released only if the live
    // scope still equals the one the work began with.
    const core::OwnerScope live = co_await sync::current_owner_scope(*work.sync, work.workspace);
    if (live != work.scope) co_return std::unexpected(HostFailureKind::scope_changed);
    co_return setup_reply_answer(**result);
}

}  // namespace

core::async::Task<HistoricalSetupAnswer> get_historical_setup(workspace::HistoricalSetupRequest request,
                                                              std::string window_label, HistoricalServices services) {
    auto dispatched = std::make_shared<std::atomic<bool>>(false);
    auto wire = std::make_shared<const workspace::SetupWireRequest>(request.wire);
    HistoricalCommand command{
        .window_label = std::move(window_label),
        .scope = request.scope,
        .request_id = request.request_id,
        .further_ids = {},
        .checks = [&request]() { return setup_request_holds(request); },
        .work = [wire, dispatched](HistoricalWork work) { return run_setup_work(*wire, dispatched, std::move(work)); },
    };
    const HistoricalAnswer answer = co_await run_historical_command(std::move(services), std::move(command));
    // The flag is read only after the frame has ended, whichever way it ended.
    co_return unwrap_setup_answer(answer, dispatched->load());
}

}  // namespace zv::commands
