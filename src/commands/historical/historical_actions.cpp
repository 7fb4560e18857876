/*
 * Runs the two action commands through one shared path: each public command supplies a builder
 * that turns its request into an action record and an act step that sends it, and
 * run_action_command joins both to the historical command frame. The checks fill the action that
 * the work later reads, so they have to pass before the work starts. A shared mark tells the end
 * of the command whether the request was dispatched. Replies and refusals leave the frame as an
 * object with one key, which unwrap turns back into a reply or an error object.
 */
#include "commands/historical/historical_actions.hpp"

#include "core/async_impl.hpp"
#include "core/owner_scope.hpp"
#include "core/try.hpp"
#include "sync/account/auth.hpp"
#include "sync/historical/historical_calendar.hpp"
#include "sync/historical/historical_share.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace zv::commands {

namespace {

// The work hands its own end through the frame as a value, so that the
// frame's cancel, deadline and account change still win over it: the
// backend's reply, or a refusal whose outcome the action decided.
core::Json reply_answer(core::Json reply) { return core::Json{{"reply", std::move(reply)}}; }
// The failure goes through its serialized text and back, so the front end gets the same members as
// that text. This relies on the serializer writing JSON that the strict parser accepts.
core::Json refusal_answer(const workspace::CalendarFailure& failure) {
    return core::Json{{"refusal", *core::parse_strict(workspace::serialize_calendar_failure(failure))}};
}

// A failure of the frame is a bare kind, so the mark supplies its outcome: a cancel with the mark
// set reads as uncertain, the same cancel with it unset as not applied. A refusal already carries
// its outcome and passes through without a look at the mark.
HistoricalActionReply unwrap(const HistoricalAnswer& answer, bool dispatched) {
    if (!answer) {
        return std::unexpected(historical_command_error_json(new_historical_command_error(answer.error(), dispatched)));
    }
    // Looked for first: an answer holds one of the two keys, and `at` throws when "reply" is
    // absent.
    if (const auto refusal = answer->find("refusal"); refusal != answer->end()) return std::unexpected(*refusal);
    return answer->at("reply");
}

// The ids of an action request, the scope with an owner, and the action's
// own rule; invalidData otherwise.
struct ActionIds {
    // Has an owner once it comes from action_ids, which refuses a scope without one.
    core::OwnerScope scope;
    core::Uuid operation_id;
    core::Uuid session_id;
};

std::expected<ActionIds, HostFailureKind> action_ids(const workspace::PageScopeInput& scope_input,
                                                     const std::string& request_id, const std::string& operation_id,
                                                     const std::string& session_id) {
    const core::OwnerScope scope = ZV_TRY(workspace::owner_scope_from_input(scope_input));
    // The request id is parsed only to refuse a malformed one; it is not part of ActionIds, and
    // the frame receives it as text.
    const auto request = core::parse_rfc4122_uuid(request_id);
    const auto operation = core::parse_rfc4122_uuid(operation_id);
    const auto session = core::parse_rfc4122_uuid(session_id);
    if (!request || !operation || !session || !scope.owner_id) return std::unexpected(HostFailureKind::invalid_data);
    return ActionIds{.scope = scope, .operation_id = *operation, .session_id = *session};
}

// After a successful action the account must still be the request's.
core::async::Task<bool> still_the_scope(const HistoricalWork& work) {
    // Asked of the account state again, because work.scope does not follow a sign-out or a switch
    // of account that happens during the exchange.
    const core::OwnerScope live = co_await sync::current_owner_scope(*work.sync, work.workspace);
    co_return live == work.scope;
}

// Repeats the owner rule of action_ids for the work, whose scope is handed over by the frame and
// not by that function.
bool is_owned_valid_scope(const core::OwnerScope& scope) {
    return core::is_valid_owner_scope(scope) && scope.owner_id.has_value();
}

// The frame around an action: the request's ids, its action built from
// them and checked by `valid` (invalidData), then `act` with the action and
// the dispatched mark; the answer unwrapped by the mark's state at the end.
template <class Action, class Build, class Act>
core::async::Task<HistoricalActionReply> run_action_command(std::string window_label, HistoricalServices services,
                                                            const workspace::PageScopeInput& scope,
                                                            const std::string& request_id,
                                                            const std::string& operation_id,
                                                            const std::string& session_id, Build build,
                                                            bool (*valid)(const Action&), Act act) {
    // Shared, so that the mark outlives whichever side ends first; atomic, so that the work may
    // set it on another thread than the one that reads it below.
    auto dispatched = std::make_shared<std::atomic<bool>>(false);
    // Default-constructed until the checks assign it, so the work must not read it earlier.
    auto action = std::make_shared<Action>();
    // The checks borrow this coroutine's parameters, which refer to the request held by the
    // awaiting command. The work captures only shared pointers and a copy of `act`, so it does not
    // depend on those references.
    HistoricalCommand command{
        .window_label = std::move(window_label),
        .scope = scope,
        .request_id = request_id,
        .further_ids = {},
        .checks = [&, action]() -> std::expected<void, HostFailureKind> {
            *action = build(ZV_TRY(action_ids(scope, request_id, operation_id, session_id)));
            // Runs on the finished record, before any dispatch, so a broken rule ends as
            // invalidData with the mark still unset.
            if (!valid(*action)) return std::unexpected(HostFailureKind::invalid_data);
            return {};
        },
        .work = [action, dispatched, act](HistoricalWork work) { return act(*action, dispatched, std::move(work)); },
    };
    const HistoricalAnswer answer = co_await run_historical_command(std::move(services), std::move(command));
    // The mark is loaded only after the frame has ended, so a dispatch made shortly before a
    // deadline still counts.
    co_return unwrap(answer, dispatched->load());
}

}  // namespace

core::async::Task<HistoricalActionReply> mutate_historical_calendar(workspace::HistoricalCalendarRequest request,
                                                                    std::string window_label,
                                                                    HistoricalServices services) {
    // Borrows the request, which stays in this coroutine's frame until the command below has been
    // awaited; the strings and records are copied into the action.
    auto build = [&request](const ActionIds& ids) {
        return workspace::CalendarActionRequest{.schema_version = request.schema_version,
                                                .operation_id = ids.operation_id,
                                                .session_id = ids.session_id,
                                                .sim = request.sim,
                                                .track_context = request.expected_track_context,
                                                .expected_link = request.expected_link,
                                                .operation = request.operation};
    };
    auto act = [](workspace::CalendarActionRequest action, std::shared_ptr<std::atomic<bool>> dispatched,
                  HistoricalWork work) -> core::async::Task<HistoricalAnswer> {
        // Tested again on the frame's scope before anything is sent. The kind returns through the
        // frame, so unwrap adds the outcome.
        if (!is_owned_valid_scope(work.scope) || !workspace::is_valid_calendar_action(action)) {
            co_return std::unexpected(HostFailureKind::invalid_data);
        }
        // The result is nested: the outer level is empty when the race was decided elsewhere, the
        // inner one holds the checked reply or the refusal.
        auto result = co_await sync::run_calendar_action(work.sync, work.scope, work.workspace, action, work.budget,
                                                         dispatched, work.over);
        // The race is over: the frame's own end is the answer.
        if (!result) co_return std::unexpected(HostFailureKind::cancelled);
        if (!*result) co_return refusal_answer(result->error());
        // The action may already have taken effect, but its reply must not reach another account.
        // With the mark set, unwrap reports this scopeChanged as uncertain.
        if (!co_await still_the_scope(work)) co_return std::unexpected(HostFailureKind::scope_changed);
        co_return reply_answer(workspace::historical_calendar_reply_json(**result));
    };
    co_return co_await run_action_command<workspace::CalendarActionRequest>(
        std::move(window_label), std::move(services), request.scope, request.request_id, request.operation_id,
        request.session_id, build, &workspace::is_valid_calendar_action, act);
}

core::async::Task<HistoricalActionReply> apply_historical_share(workspace::HistoricalShareRequest request,
                                                                std::string window_label, HistoricalServices services) {
    auto build = [&request](const ActionIds& ids) {
        return workspace::ShareActionRequest{.schema_version = request.schema_version,
                                             .operation_id = ids.operation_id,
                                             .session_id = ids.session_id,
                                             .sim = request.sim,
                                             .expected_track_context = request.expected_track_context,
                                             .operation = request.operation};
    };
    // The mode is not a field set by the builder, so it travels in the closure. A coroutine lambda
    // reads its captures from the closure object, which therefore has to live until the work ends.
    auto act = [mode = request.mode](workspace::ShareActionRequest action,
                                     std::shared_ptr<std::atomic<bool>> dispatched,
                                     HistoricalWork work) -> core::async::Task<HistoricalAnswer> {
        const bool receipt = mode == workspace::ShareMode::receipt;
        // Answered as a refusal, unlike in the calendar command: a bare kind would take its
        // outcome from the mark alone and call an undispatched receipt not applied.
        if (!is_owned_valid_scope(work.scope) || !workspace::is_valid_share_action(action)) {
            // Inside the work a receipt's failure is uncertain: it asks about an action already made.
            co_return refusal_answer({.error = "invalidData", .uncertain = receipt || dispatched->load()});
        }
        auto result = co_await sync::run_share_action(work.sync, work.scope, work.workspace, action, mode,
                                                      work.budget, dispatched, work.over);
        if (!result) co_return std::unexpected(HostFailureKind::cancelled);
        if (!*result) co_return refusal_answer(result->error());
        // Only a successful reply needs this test; a refusal has already left with its own
        // outcome.
        if (!co_await still_the_scope(work)) co_return std::unexpected(HostFailureKind::scope_changed);
        co_return reply_answer(workspace::historical_share_reply_json(**result));
    };
    co_return co_await run_action_command<workspace::ShareActionRequest>(
        std::move(window_label), std::move(services), request.scope, request.request_id, request.operation_id,
        request.session_id, build, &workspace::is_valid_share_action, act);
}

}  // namespace zv::commands
