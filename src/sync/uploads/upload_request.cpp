/*
 * Provides the steps that uploads build on: computing and announcing a retry wait, posting JSON
 * with the bearer token, and reading the insert reply. The retry template in the header calls
 * retry_wait_after for a failed attempt and retry_cancelled on both sides of the sleep.
 * post_backend_json wraps send_backend_json, adding the connectivity record and turning any status
 * but 2xx into an error. A caller of send_backend_json itself has to do both on its own.
 */
#include "sync/uploads/upload_request.hpp"

#include "core/json.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "sync/backend/http_client.hpp"

#include <algorithm>
#include <array>

namespace zv::sync {

namespace {

constexpr std::array<std::string_view, 2> kInsertReplyFields{"id", "source_identity"};
// Unknown keys are tolerated, so the backend may add columns to its reply, but an element given as
// a positional array is refused.
constexpr core::RecordShape kInsertReplyShape{
    .name = "SupabaseInsertResponse",
    .fields = kInsertReplyFields,
    .allow_array = false,
    .ignore_unknown = true,
};

bool status_is_2xx(long status) { return status >= 200 && status <= 299; }
bool status_is_5xx(long status) { return status >= 500 && status <= 599; }

}  // namespace

const std::shared_ptr<spdlog::logger>& upload_log() { return core::log::logger<"sync::upload">(); }

// Without jitter, attempts 1, 2 and 3 give 500, 1000 and 2000 ms. For attempt 2 at 123456789 ns
// into the second, the jitter is 123456789 % 250 = 39, so the wait is 1039 ms.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt, core::WallTime now) {
    // Attempt 0 is treated like attempt 1; subtracting from it would wrap the unsigned value and
    // yield the longest wait. The limit of 20 doublings keeps the shift far from overflowing 64
    // bits.
    const std::uint32_t doublings = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 20);
    const std::int64_t base = kBackoffBase.count() << doublings;
    const auto since_epoch = now.time_since_epoch();
    std::int64_t jitter = 0;
    // The remainder of a negative time is negative and would pull the wait below its base, so such
    // a clock gets no jitter.
    if (since_epoch.count() >= 0) {
        const auto nanos_in_second =
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch % std::chrono::seconds(1)).count();
        // The lower limit of 1 keeps the divisor from being zero should the base ever drop below 4
        // ms.
        jitter = nanos_in_second % std::max<std::int64_t>(base / 4, 1);
    }
    return std::chrono::milliseconds(base + jitter);
}

// Attempts count from 1, so with a limit of 3 the first and second failures may give a wait and
// the third is final.
std::optional<std::chrono::milliseconds> retry_wait_after(const SyncService& service, std::string_view label,
                                                          std::uint32_t attempt, std::uint32_t attempts,
                                                          const SyncError& error) {
    // The short reason only: the caller logs the whole error (with any reply body) once.
    if (!is_retryable(error) || attempt >= attempts) {
        upload_log()->warn("[retry] {} failed after {} attempt(s): {}", label, attempt, sync_error_reason(error));
        return std::nullopt;
    }
    const auto wait = backoff_delay(attempt, service.backend.clock.wall_now());
    upload_log()->info("[retry] {} attempt {}/{} failed ({}), retrying in {}ms", label, attempt, attempts,
                       sync_error_reason(error), wait.count());
    return wait;
}

bool retry_cancelled(const SyncService& service, std::string_view label, std::string_view when) {
    if (!service.state->control().cancelled()) return false;
    upload_log()->info("[retry] {} cancelled {} backoff", label, when);
    return true;
}

// The strings are taken by value because they must live in the coroutine's frame across the await;
// a reference to a caller's temporary could dangle.
core::async::Task<std::expected<HttpResponse, SyncError>> send_backend_json(SyncService& service, std::string path,
                                                                           std::string access_token,
                                                                           std::string body) {
    HttpRequest request = backend_request(service.backend, "POST", path, access_token);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    auto reply = co_await service.backend.client.send(std::move(request));
    if (!reply) {
        // Only the missing reply is recorded here. Once a reply exists, recording is left to the
        // caller, which avoids counting one request twice.
        service.backend.connectivity->record_request_failure();
        co_return std::unexpected(sync_errors::Network{reply.error().text});
    }
    co_return std::move(*reply);
}

// A 4xx counts as success because it proves the backend was reached, even though the request
// itself was refused.
void record_reply_connectivity(SyncService& service, long status) {
    if (status_is_5xx(status)) {
        service.backend.connectivity->record_request_failure();
    } else {
        service.backend.connectivity->record_request_success();
    }
}

core::async::Task<std::expected<std::string, SyncError>> post_backend_json(SyncService& service, std::string path,
                                                                           std::string access_token,
                                                                           std::string body) {
    ZV_CO_TRY(auto reply,
              co_await send_backend_json(service, std::move(path), std::move(access_token), std::move(body)));
    record_reply_connectivity(service, reply.status);
    const auto text = response_body(reply);
    if (status_is_2xx(reply.status)) {
        // A reply cut off in its body is a network failure, like one never begun.
        if (!text) co_return std::unexpected(sync_errors::Network{std::string(text.error())});
        co_return std::string(*text);
    }
    // The error is still classified when its body cannot be read: the status and Retry-After are
    // passed on with an empty body.
    if (!text) upload_log()->warn("Failed to read error response body: {}", text.error());
    co_return std::unexpected(
        api_error_for_status(reply.status, text ? *text : std::string_view(), parse_retry_after(reply.headers)));
}

// All or nothing: the first bad element discards the replies read before it. An empty array is
// valid and gives an empty list.
std::expected<std::vector<InsertReply>, std::string> parse_insert_reply(std::string_view body) {
    auto parsed = core::parse_strict(body);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    if (!parsed->is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
    std::vector<InsertReply> replies;
    replies.reserve(parsed->size());
    for (const auto& element : *parsed) {
        if (!element.is_object()) return std::unexpected(std::string("invalid type: expected struct SupabaseInsertResponse"));
        auto record = core::Record::read(element, kInsertReplyShape);
        if (!record) return std::unexpected(std::move(record.error().message));
        auto id = record->get<std::string>("id");
        if (!id) return std::unexpected(std::move(id.error().message));
        // Two layers come back: the outer one fails on a value of the wrong type, the inner one is
        // empty when the flag is absent or null, which then becomes false.
        auto recorded = record->get_optional<bool>("source_identity");
        if (!recorded) return std::unexpected(std::move(recorded.error().message));
        replies.push_back({std::move(*id), recorded->value_or(false)});
    }
    return replies;
}

}  // namespace zv::sync
