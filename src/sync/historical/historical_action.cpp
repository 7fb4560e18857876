/*
 * Carries a history action through a single POST and hands back the raw answer for the action to
 * interpret. The request passes a size check, preparation and a scope, cancel and deadline check
 * before it leaves; the answer passes its format checks and then that same check again. The outer
 * optional is empty when the race is over, while the inner expected holds an answer or a failure
 * kind. Callers give a non-200 body to read_action_refusal, which accepts it only as a known pair
 * of code and status.
 */
#include "sync/historical/historical_action.hpp"

#include "core/async_impl.hpp"
#include "sync/account/auth.hpp"
#include "sync/historical/historical_exchange.hpp"
#include "sync/backend/read_transport.hpp"
#include "telemetry/historical_native.hpp"

#include <array>
#include <utility>

namespace zv::sync {

namespace {

using telemetry::HostFailureKind;
using Answer = std::expected<HistoricalActionAnswer, HostFailureKind>;

// A refusal counts only when both members match the answer.
struct RefusalPair {
    std::string_view code;
    long status;
};

// Five codes share 409, so the status alone cannot tell them apart. The size is spelled out: when
// adding a pair, raise it too, or the list no longer compiles.
constexpr std::array<RefusalPair, 13> kRefusalPairs{{{"busy", 409},
                                                    {"conflict", 409},
                                                    {"resetPending", 409},
                                                    {"contentChanged", 409},
                                                    {"operationRetired", 409},
                                                    {"denied", 403},
                                                    {"authRequired", 401},
                                                    {"tooLarge", 413},
                                                    {"deadline", 504},
                                                    {"cancelled", 408},
                                                    {"invalidData", 400},
                                                    {"unavailable", 503},
                                                    {"resourceMissing", 404}}};

// The live scope still the request's, then the flag, then the deadline.
core::async::Task<std::expected<void, HostFailureKind>> still_in_scope_and_time(const SyncService& service,
                                                                                const core::OwnerScope& scope,
                                                                                core::Uuid workspace,
                                                                                const telemetry::ReadBudget& budget) {
    // The scope is read anew at each call because the account may change while a request is
    // awaited. It is compared first, so a changed scope is reported even when the action is also
    // cancelled or late.
    const core::OwnerScope live = co_await current_owner_scope(service, workspace);
    if (live != scope) co_return std::unexpected(HostFailureKind::scope_changed);
    if (budget.cancel.cancelled()) co_return std::unexpected(HostFailureKind::cancelled);
    // Reaching the deadline exactly already counts as late.
    if (telemetry::read_budget_now(budget) >= budget.deadline) co_return std::unexpected(HostFailureKind::deadline);
    co_return std::expected<void, HostFailureKind>{};
}

}  // namespace

// Parameters are taken by value so that the coroutine owns them across its suspensions; the shared
// pointer keeps the service alive meanwhile.
core::async::Task<std::optional<Answer>> exchange_historical_action(std::shared_ptr<SyncService> service,
                                                                    core::OwnerScope scope, core::Uuid workspace,
                                                                    HistoricalActionPost post,
                                                                    telemetry::ReadBudget budget, RaceOver over) {
    // A body of exactly the limit passes. This and the other failures before sending leave the
    // dispatched mark untouched.
    if (post.body.size() > post.max_body_bytes) co_return Answer(std::unexpected(HostFailureKind::too_large));
    HistoricalExchangeRequest request{.path = post.path,
                                      .body = std::move(post.body),
                                      .extra_headers = {},
                                      .max_bytes = kMaxActionAnswerBytes,
                                      .max_depth = kMaxActionAnswerDepth,
                                      .recheck = {}};
    auto prepared = co_await prepare_historical_post(service, scope, std::move(request));
    if (!prepared) co_return Answer(std::unexpected(prepared.error()));
    if (auto ready = co_await still_in_scope_and_time(*service, scope, workspace, budget); !ready) {
        co_return Answer(std::unexpected(ready.error()));
    }
    // Raised before the send, not after, because from here on a failure no longer proves that the
    // backend did nothing. Raising it later would let a broken connection pass for an action that
    // never left.
    if (post.dispatched) post.dispatched->store(true);
    auto sent = co_await send_historical_post(std::move(*prepared), budget, over);
    if (!sent) co_return std::nullopt;
    if (!*sent) co_return Answer(std::unexpected(sent->error()));
    HttpResponse& response = **sent;
    if (!single_media_type_is(response.headers, "application/json")) {
        co_return Answer(std::unexpected(HostFailureKind::invalid_data));
    }
    // Size is judged before body_error, so an answer cut off for its length is reported as too
    // large and not as unavailable. 16,384 bytes pass, 16,385 do not.
    if (response.body_too_large || response.body.size() > kMaxActionAnswerBytes) {
        co_return Answer(std::unexpected(HostFailureKind::too_large));
    }
    if (response.body_error) co_return Answer(std::unexpected(HostFailureKind::unavailable));
    // The wait may have outlasted the sign-in or the deadline. The answer is then dropped, but the
    // dispatched mark stays raised.
    if (auto still = co_await still_in_scope_and_time(*service, scope, workspace, budget); !still) {
        co_return Answer(std::unexpected(still.error()));
    }
    co_return HistoricalActionAnswer{.status = response.status, .body = std::move(response.body)};
}

std::optional<workspace::CalendarFailure> read_action_refusal(std::string_view body, long status, bool retired_code) {
    // Size and nesting are checked before the parser sees the text.
    if (!telemetry::check_json_limits(body, kMaxActionAnswerBytes, kMaxActionAnswerDepth)) return std::nullopt;
    auto failure = workspace::parse_calendar_failure(body);
    if (!failure) return std::nullopt;
    // The table holds this code for 409, so callers that do not know it must be screened here,
    // before the lookup.
    if (failure->error == "operationRetired" && !retired_code) return std::nullopt;
    for (const RefusalPair& pair : kRefusalPairs) {
        // "busy" with 409 is returned as a refusal; "busy" with 503 matches no pair and gives
        // none, as does an unknown code.
        if (pair.code == failure->error && pair.status == status) return std::move(*failure);
    }
    return std::nullopt;
}

}  // namespace zv::sync
