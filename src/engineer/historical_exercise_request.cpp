/*
 * Runs one exchange as a single coroutine: admission checks that send nothing, then the owner's
 * session and grant, then one POST, then the checks on what came back. A step that fails ends the
 * coroutine with its failure, and the shared `sent` flag, read at that moment, settles whether the
 * server may have acted. A step that can refuse the request without the network therefore belongs
 * before the POST, and the grant check belongs before the reply's content is used.
 */
#include "engineer/historical_exercise_request.hpp"

#include "core/async_impl.hpp"
#include "engineer/engineer_scope.hpp"
#include "engineer/historical_exchange.hpp"
#include "engineer/remote_mcp_endpoint.hpp"
#include "sync/account/auth.hpp"

#include <optional>
#include <string>
#include <utility>

namespace zv::engineer {

namespace {

using core::async::Task;
using workspace::CalendarFailure;
using Failure = std::unexpected<CalendarFailure>;

// The read owns the service it reads, so that a race lost to the budget
// leaves it to finish on its own.
Task<core::OwnerScope> exercise_live_scope(std::shared_ptr<const sync::SyncService> sync, core::Uuid workspace) {
    co_return co_await sync::current_owner_scope(*sync, workspace);
}

}  // namespace

std::string_view historical_exercise_path(workspace::ExerciseAction action) {
    return action == workspace::ExerciseAction::create ? kHistoricalExercisePath : kHistoricalExerciseStatusPath;
}

Task<ExerciseExchangeResult> request_historical_exercise(EngineerConnection connection,
                                                         std::shared_ptr<const sync::SyncService> sync,
                                                         core::OwnerScope scope,
                                                         workspace::ExerciseWireRequest request,
                                                         core::MonotonicTime deadline,
                                                         std::shared_ptr<std::atomic<bool>> sent,
                                                         sync::RaceOver over) {
    // `sent` is loaded when `fail` is called, not when it is made, so the same lambda serves the
    // steps before and after the POST. It needs a non-null pointer, and `sent` must not be moved
    // away while `fail` is still in use.
    const auto fail = [&sent](std::string_view code) { return Failure(historical_failure_of(code, sent->load())); };
    if (!connection.vaults || !sync) co_return fail("unavailable");
    const core::Clock* clock = connection.vaults->clock;

    // Admission: nothing is sent.
    auto live = co_await race_call_budget(call_budget_until(deadline, clock),
                                          exercise_live_scope(sync, scope.workspace_id));
    if (!live) co_return fail(historical_code_for(live.error()));
    // The owner is required here because `*scope.owner_id` is dereferenced twice below without
    // another check.
    if (*live != scope || !scope.owner_id) co_return fail("scopeChanged");
    auto opened = open_historical_vault(connection, scope);
    if (!opened) co_return fail(opened.error());
    const McpGrantVaultHandle& vault = opened->vault;
    if (!workspace::validate_exercise_wire_request(request)) co_return fail("invalidData");
    if (engineer_scopes_differ(vault->scope, opened->scope)) co_return fail("scopeChanged");
    auto begun = begin_remote_call(*vault, deadline, clock);
    if (!begun) co_return fail(historical_code_for(begun.error()));
    const RemoteCallBudget budget = historical_budget_until_over(std::move(*begun), std::move(over));

    // The owner, its session and its grant, held to the end.
    auto held = co_await open_historical_owner(vault, budget, connection.settings, *scope.owner_id,
                                               exercise_scope_word(request.action));
    if (!held) co_return Failure(std::move(held.error()));
    std::string body = workspace::exercise_wire_to_json(request);
    // The size is known only after writing the JSON; a body of exactly the limit still goes out.
    if (body.size() > workspace::kExerciseWireMaxBytes) co_return fail("tooLarge");
    auto url = mcp_endpoint_url(vault->issuer(), historical_exercise_path(request.action));
    if (!url) co_return fail(historical_code_for(url.error()));
    auto client = build_historical_http_client(connection.settings, kMaxExerciseReplyBytes);

    // The request and its reply.
    auto reply = co_await post_historical_request(std::move(client), std::move(*url), std::move(body),
                                                  held->grant.access_token, budget, kMaxExerciseReplyBytes, sent);
    if (!reply) co_return Failure(std::move(reply.error()));
    // Comes before the status and body are looked at, so even a refusal is not reported if the
    // grant has changed meanwhile.
    if (auto changed = check_historical_grant_kept(*held, budget)) co_return Failure(std::move(*changed));
    if (reply->status != 200) {
        // The code must go with the status: "busy" on a 409 is passed on, while "denied" on a 409
        // gives none and becomes "unavailable".
        const auto code = read_historical_error_reply(reply->body, reply->status);
        co_return fail(code ? std::string_view(*code) : std::string_view("unavailable"));
    }
    auto checked = read_historical_exercise_reply(reply->body, *scope.owner_id, request);
    // The server reported success: whatever is wrong with its reply, it may have acted.
    if (!checked) co_return Failure(historical_failure_of(historical_fault_code(checked.error()), true));
    // Even a correct reply is given up once the budget is spent.
    if (auto error = check_remote_call_budget(budget)) co_return fail(historical_code_for(*error));
    co_return std::move(*checked);
}

}  // namespace zv::engineer
