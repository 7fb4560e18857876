/*
 * Checks a written report, sends it as one row to the backend and turns each failure into a
 * SyncError. The configuration and the text are checked first, so a bad report costs neither a
 * token check nor a request. The token and the user id come next, and the first failure ends the
 * task. The two helpers build the request body and the text of a refusal.
 */
#include "sync/account/feedback.hpp"

#include "core/http_status.hpp"
#include "core/json.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "sync/account/auth.hpp"
#include "sync/account/token_health.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

namespace zv::sync {

namespace {

namespace errors = sync_errors;

constexpr std::string_view kFeedbackPath = "/rest/v1/feedback";
// How much of a refusal's body its message quotes.
constexpr std::size_t kFeedbackBodyChars = 300;

std::string feedback_payload(const std::string& user_id, std::string_view message) {
    core::Json payload = core::Json::object();
    payload["user_id"] = user_id;
    payload["category"] = "bug";
    payload["message"] = std::string(message);
    return core::write_json(payload);
}

// "500 Internal Server Error: <the first characters of the body>".
std::string feedback_refusal(const HttpResponse& reply) {
    const auto body = response_body(reply);
    // Repaired to valid UTF-8 before the cut, because the cut counts code points. An unreadable
    // body counts as empty, and the message then ends after the colon.
    const std::string text = core::to_utf8_lossy(body ? *body : std::string_view());
    const auto phrase = core::http_reason_phrase(reply.status);
    // A status without a known phrase is given as its number alone.
    const std::string status = phrase ? fmt::format("{} {}", reply.status, *phrase) : std::to_string(reply.status);
    return fmt::format("Feedback API {}: {}", status, core::first_code_points(text, kFeedbackBodyChars));
}

}  // namespace

core::async::Task<std::expected<void, SyncError>> send_feedback(SyncService& service, std::string message) {
    if (!service.backend.configured()) co_return std::unexpected(errors::Api{"Cloud feedback is not configured"});
    // A view into the coroutine's own copy of the message, so it stays valid across the awaits
    // below as long as the message is not changed.
    const std::string_view trimmed = core::trim_white_space(message);
    if (trimmed.empty()) co_return std::unexpected(errors::Api{"Feedback message cannot be empty"});
    // Counts code points, not bytes: "é" is one character here although it takes two bytes in
    // UTF-8.
    if (core::code_point_count(trimmed) > kFeedbackMaxChars) {
        co_return std::unexpected(errors::Api{fmt::format("Feedback message exceeds {} characters", kFeedbackMaxChars)});
    }

    // For a token past its expiry this may ask the backend before the report itself is sent.
    ZV_CO_TRY(auto token, co_await require_valid_token(service, AccountPins{}));
    const std::optional<std::string> user_id = co_await current_user_id(service);
    if (!user_id) co_return std::unexpected(errors::NotAuthenticated{});

    HttpRequest request = backend_request(service.backend, "POST", kFeedbackPath, token);
    // Asks the REST interface not to send the inserted row back; a success is judged by the status
    // alone.
    request.headers.emplace_back("Prefer", "return=minimal");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = feedback_payload(*user_id, trimmed);
    auto reply = co_await service.backend.client.send(std::move(request));
    if (!reply) co_return std::unexpected(errors::Network{std::move(reply.error().text)});

    if (reply->status >= 200 && reply->status <= 299) co_return std::expected<void, SyncError>{};
    // A 403 counts as an expired token whatever its body says, while a 401 is judged by its body.
    if (reply->status == 403) co_return std::unexpected(errors::TokenExpired{});
    if (reply->status == 401) {
        const auto body = response_body(*reply);
        co_return std::unexpected(classify_unauthorized_response(body ? *body : std::string_view(), std::nullopt));
    }
    co_return std::unexpected(errors::Api{feedback_refusal(*reply)});
}

}  // namespace zv::sync
