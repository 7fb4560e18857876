/*
 * Registers submit_feedback and runs it as a spawned task. feedback_args turns the invocation into
 * a held application state and the message, feedback_body awaits the send with them, and a failure
 * at either stage leaves as a JSON value, with JSON null for success.
 */
#include "commands/command_rows.hpp"

#include "core/try.hpp"
#include "commands/account/feedback.hpp"
#include "core/async.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

namespace zv::commands::rows {

namespace {

constexpr CommandOwner kFeedbackOwner = CommandOwner::account;

using FeedbackArgs = std::tuple<std::shared_ptr<AppState>, std::string>;

// The state is fetched before the message, so with both unusable the caller gets the state's
// error.
std::expected<FeedbackArgs, Json> feedback_args(const CommandServices& services, const Invocation& inv) {
    auto state = ZV_TRY(held_arg(services.app, inv, "state"));
    auto message = ZV_TRY(json_arg<std::string>(inv, "message"));
    return FeedbackArgs(std::move(state), std::move(message));
}

// Unlike the other cloud commands, a refusal is the command error record
// itself, so the front end reads its code without parsing a text.
core::async::Task<Reply> feedback_body(FeedbackArgs args, Invocation&) {
    // These names refer into args, which the task's own frame owns, so the application state stays
    // alive until the send has ended.
    auto& [state, message] = args;
    auto sent = co_await commands::submit_feedback(state->sync_service, std::move(message));
    if (!sent) co_return std::unexpected(Json(core::command_error_to_value(std::move(sent.error()))));
    co_return Json(nullptr);
}

void submit_feedback(CommandServices& services, Invocation&& inv) {
    spawn_command_task(
        std::move(inv), [&services](const Invocation& call) { return feedback_args(services, call); }, feedback_body);
}

}  // namespace

std::vector<CommandRow> feedback_command_rows() {
    return {
        {"submit_feedback", kFeedbackOwner, ExecutionClass::task, submit_feedback,
         {.summary = "Sends the user's written report (trimmed, 1 to 1500 characters) to the backend as a bug "
                     "report of the signed-in account.",
          .args = "message: string",
          .answer = "null; rejects with a command error object {code, message}"}, kNeedsAppState},
    };
}

}  // namespace zv::commands::rows
