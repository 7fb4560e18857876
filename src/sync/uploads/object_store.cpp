/*
 * Turns one lap-object operation into two chained HTTP exchanges: a request with the account's
 * token to the backend for a presigned URL, then the object request to that URL. The account pins
 * are checked again after a completed exchange, before its reply is acted on, so a change of
 * account during a wait stops the work. Both exchanges share one cancel flag and one optional
 * deadline, turned into a stop check for the HTTP client. Transport failures, refusals and
 * malformed replies become sync errors, while an expired link costs one of two attempts. Deletes
 * go through a wrapper that times the operation and logs its outcome.
 */
#include "sync/uploads/object_store.hpp"

#include "core/clock.hpp"
#include "core/http_status.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace zv::sync {

namespace {

namespace errors = sync_errors;

// Puts the same opening on errors about a 2xx presign reply that cannot be used, so that these
// stay apart from statuses the backend refuses with.
constexpr std::string_view kInvalidReply = "Invalid desktop-r2-presign response: ";
// The two contexts surface only as the text of Storage errors; Network errors carry the client's
// own text instead.
constexpr std::string_view kPresignContext = "Presign request failed";
constexpr std::string_view kObjectContext = "Scoped R2 request failed";

// object_key is listed with the required names but read as optional, so a reply without it still
// parses.
constexpr std::array<std::string_view, 5> kPresignFields{"url", "method", "expires_at", "telemetry_url", "object_key"};
constexpr core::RecordShape kPresignShape{
    .name = "PresignResponse",
    .fields = kPresignFields,
    .allow_array = false,
    .ignore_unknown = true,
};
// The order matters: read_presign_method takes index 0 as put and index 1 as remove, and the same
// array supplies the names in its error text.
constexpr std::array<std::string_view, 2> kMethods{"PUT", "DELETE"};

SyncError invalid_reply(std::string_view detail) { return errors::Api{std::string(kInvalidReply) + std::string(detail)}; }

bool is_success(long status) { return status >= 200 && status <= 299; }

// Gives the code with its reason phrase, so 404 reads "404 Not Found"; a code without a known
// phrase keeps its number and gets the placeholder.
std::string status_text(long status) {
    const auto reason = core::http_reason_phrase(status);
    return fmt::format("{} {}", status, reason.value_or("<unknown status code>"));
}

// Picks the stop check for one exchange. A cancellable request without a deadline goes to
// send_cancellable; a deadline gets a check of its own, which watches the cancel flag only when
// asked to; with neither, the check stays empty. The context is a view that is read after the
// wait, so callers must pass text that outlives the exchange, as the constants above do.
core::async::Task<std::expected<HttpResponse, SyncError>> send_object_store_request(
    HttpRequest request, const SyncService& service, std::string_view context, bool timeout_is_storage,
    bool cancellable, std::optional<core::MonotonicTime> give_up_at) {
    if (cancellable && !give_up_at) {
        co_return co_await send_cancellable(std::move(request), service, std::string(context), timeout_is_storage);
    }
    StopCheck stop;
    if (give_up_at) {
        // The shared state is kept alive for as long as the exchange runs; the
        // clock outlives every service (the system clock, or a test's own).
        stop = [state = service.state, clock = &service.backend.clock, at = *give_up_at, cancellable] {
            // Reaching the deadline and a raised flag both stop the exchange, and both come back
            // as Cancelled, so the caller cannot tell them apart.
            return clock->monotonic_now() >= at || (cancellable && state->control().cancelled());
        };
    }
    // The check is moved into the client together with the request, which is why it captures what
    // it needs by value or as a pointer and refers to no local of this coroutine.
    auto reply = co_await service.backend.client.send(std::move(request), std::move(stop));
    if (!reply) co_return std::unexpected(map_transport_error(reply.error(), context, timeout_is_storage));
    co_return std::move(*reply);
}

}  // namespace

// Callers ask this only after a 401 or 403. A header with some other code does not settle the
// matter: the body is still searched.
bool object_url_expired(const HttpResponse& reply) {
    if (const auto code = find_header(reply.headers, "x-amz-error-code")) {
        if (*code == "RequestTimeTooSkewed" || *code == "RequestExpired" || *code == "ExpiredToken") return true;
    }
    const auto body = response_body(reply);
    if (!body) return false;
    // Three markers include their XML tags, so the bare word elsewhere in the body does not count;
    // the first is matched as plain message text.
    for (const std::string_view marker : {"Request has expired", "<Code>ExpiredToken</Code>",
                                          "<Code>RequestExpired</Code>", "<Code>RequestTimeTooSkewed</Code>"}) {
        if (body->find(marker) != std::string_view::npos) return true;
    }
    return false;
}

std::string_view object_operation_text(ObjectOperation operation) {
    return operation == ObjectOperation::put ? "put" : "delete";
}

std::string_view object_operation_method(ObjectOperation operation) {
    return operation == ObjectOperation::put ? "PUT" : "DELETE";
}

// presign_and_request takes the length from the body it will send, so a put announces its size,
// zero included, and a delete leaves the key out.
std::string presign_request_body(ObjectOperation operation, std::string_view lap_id,
                                 std::optional<std::uint64_t> content_length) {
    core::Json body = core::Json::object();
    body["operation"] = object_operation_text(operation);
    body["lap_id"] = lap_id;
    if (content_length) body["content_length"] = *content_length;
    return core::write_json(body);
}

// Stops at the first problem and returns that text without a prefix; presign_and_request adds the
// prefix. Fields are read in a fixed order, so a reply with several bad fields reports the
// earliest of them.
std::expected<PresignResponse, std::string> parse_presign_response(std::string_view body) {
    auto parsed = core::parse_strict(body);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    auto record = core::Record::read(*parsed, kPresignShape);
    if (!record) return std::unexpected(std::move(record.error().message));
    PresignResponse reply;
    auto url = record->get<std::string>("url");
    if (!url) return std::unexpected(std::move(url.error().message));
    auto method = record->get<std::string>("method");
    if (!method) return std::unexpected(std::move(method.error().message));
    // Only checks that the method is one of the two known ones. Whether it is the one asked for is
    // decided in presign_and_request, which knows the operation.
    ZV_TRY(read_presign_method(*method));
    auto expires_at = record->get<std::string>("expires_at");
    if (!expires_at) return std::unexpected(std::move(expires_at.error().message));
    auto telemetry_url = record->get<std::string>("telemetry_url");
    if (!telemetry_url) return std::unexpected(std::move(telemetry_url.error().message));
    auto object_key = record->get_optional<std::string>("object_key");
    if (!object_key) return std::unexpected(std::move(object_key.error().message));
    return PresignResponse{std::move(*url), std::move(*method), std::move(*expires_at), std::move(*telemetry_url),
                           std::move(*object_key)};
}

std::expected<ObjectOperation, std::string> read_presign_method(std::string_view method) {
    if (method == kMethods[0]) return ObjectOperation::put;
    if (method == kMethods[1]) return ObjectOperation::remove;
    return std::unexpected(core::unknown_variant(method, kMethods).message);
}

bool is_https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = url[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
    }
    return true;
}

// The exact moment of expiry already counts as expired: a link ending at 12:00:00 is refused when
// now is 12:00:00.
std::expected<bool, SyncError> presign_link_expired(std::string_view expires_at, core::WallTime now) {
    const auto expiry = core::parse_rfc3339(expires_at);
    if (!expiry) return std::unexpected(invalid_reply("expires_at is not RFC3339"));
    return now >= *expiry;
}

// The context replaces the client's text only for Storage errors. A time-out is Storage for the
// object request, which passes true, and Network for the presign request, which passes false; a
// failed connection is Network in both.
SyncError map_transport_error(const TransportError& error, std::string_view context_message, bool timeout_is_storage) {
    switch (error.kind) {
        case TransportFailure::unusable_request: return errors::Storage{std::string(context_message)};
        case TransportFailure::timeout:
            if (timeout_is_storage) return errors::Storage{std::string(context_message)};
            break;
        case TransportFailure::stopped: return errors::Cancelled{};
        case TransportFailure::connect:
        case TransportFailure::other: break;
    }
    return errors::Network{error.text};
}

core::async::Task<std::expected<HttpResponse, SyncError>> send_cancellable(HttpRequest request,
                                                                          const SyncService& service,
                                                                          std::string context_message,
                                                                          bool timeout_is_storage) {
    // The check keeps the shared state alive for as long as the exchange runs.
    StopCheck cancelled = [state = service.state] { return state->control().cancelled(); };
    auto reply = co_await service.backend.client.send(std::move(request), std::move(cancelled));
    if (!reply) co_return std::unexpected(map_transport_error(reply.error(), context_message, timeout_is_storage));
    co_return std::move(*reply);
}

// Runs at most two rounds of token, presign and object request. A round is repeated only for an
// expired link; other failures return at once. The parameters are taken by value because the
// coroutine uses them across its waits.
core::async::Task<std::expected<PresignResponse, SyncError>> presign_and_request(
    SyncService& service, AccountPins pins, ObjectOperation operation, std::string lap_id,
    std::optional<std::string> body, bool cancellable, std::optional<core::MonotonicTime> give_up_at) {
    // Checked before anything is sent: no URL is presigned for a request that cannot follow.
    if ((operation == ObjectOperation::put) != body.has_value()) {
        co_return std::unexpected(errors::Api{"Invalid presigned R2 operation payload"});
    }
    // Covers the gaps between exchanges, where no stop check is running. With cancellable false
    // the flag is ignored, but the deadline still holds.
    const auto cancel_raised = [&] {
        return (cancellable && service.state->control().cancelled()) ||
               (give_up_at && service.backend.clock.monotonic_now() >= *give_up_at);
    };
    const std::string_view method = object_operation_method(operation);
    // One value feeds both the presign request and the Content-Length header, so the size the link
    // was asked for and the size sent cannot differ.
    const std::optional<std::uint64_t> length =
        body ? std::optional<std::uint64_t>(body->size()) : std::optional<std::uint64_t>();

    for (int attempt = 0; attempt < 2; ++attempt) {
        if (cancel_raised()) co_return std::unexpected(errors::Cancelled{});
        if (!service.backend.configured()) {
            co_return std::unexpected(errors::Api{"Supabase not configured for R2 presigning"});
        }
        if (cancel_raised()) co_return std::unexpected(errors::Cancelled{});
        // Read again in each round, so a second presign request does not depend on the token from
        // before the first upload.
        ZV_CO_TRY(auto token, co_await read_access_token(service.backend, pins));

        HttpRequest presign = backend_request(service.backend, "POST", kPresignPath, token);
        presign.headers.emplace_back("Content-Type", "application/json");
        presign.body = presign_request_body(operation, lap_id, length);
        ZV_CO_TRY(auto presigned,
                  co_await send_object_store_request(std::move(presign), service, kPresignContext, false, cancellable,
                      give_up_at));
        // The wait may have outlasted the account the pins stand for, so this comes before the
        // status or the body is looked at.
        ZV_CO_TRY_VOID(ensure_account_epoch_current(service.backend, pins));
        if (!is_success(presigned.status)) {
            // An unreadable error body must not hide the status, so it is passed on as empty text.
            const auto text = response_body(presigned);
            co_return std::unexpected(api_error_for_status(presigned.status, text ? *text : std::string_view(),
                                                           parse_retry_after(presigned.headers)));
        }
        const auto text = response_body(presigned);
        if (!text) co_return std::unexpected(invalid_reply(text.error()));
        auto grant = parse_presign_response(*text);
        if (!grant) co_return std::unexpected(invalid_reply(grant.error()));
        ZV_CO_TRY_VOID(ensure_account_epoch_current(service.backend, pins));
        // A link for the other method would turn an upload into a delete or the reverse, so the
        // reply must name exactly the method requested.
        if (grant->method != method) co_return std::unexpected(invalid_reply("method mismatch"));
        // The blob goes to whatever the reply names: only over https.
        if (!is_https_url(grant->url)) co_return std::unexpected(invalid_reply("url is not https"));
        ZV_CO_TRY(const auto expired, presign_link_expired(grant->expires_at, service.backend.clock.wall_now()));
        // A link that is already stale by the local clock is not tried, but it uses up a round
        // just as a refusal by the store does.
        if (expired) continue;

        HttpRequest object;
        object.method = std::string(method);
        object.url = grant->url;
        if (operation == ObjectOperation::put) {
            object.headers = {{"Content-Type", "application/gzip"}, {"Content-Length", std::to_string(*length)}};
            // Copied rather than moved, because a second round has to send the same bytes again.
            object.body = body;
            object.total_timeout = kObjectPutTimeout;
        }
        ZV_CO_TRY(auto done,
                  co_await send_object_store_request(std::move(object), service, kObjectContext, true, cancellable,
                                                     give_up_at));
        ZV_CO_TRY_VOID(ensure_account_epoch_current(service.backend, pins));
        // A 404 ends a delete well, since the object is gone either way; for a put it is a failure
        // like other non-2xx answers.
        if (is_success(done.status) || (operation == ObjectOperation::remove && done.status == 404)) {
            co_return std::move(*grant);
        }
        // Only 401 and 403 can mean an expired link, so a 403 with code RequestExpired starts
        // another round, while a 500 becomes a Storage error whatever its body says.
        const bool url_expired = (done.status == 401 || done.status == 403) && object_url_expired(done);
        ZV_CO_TRY_VOID(ensure_account_epoch_current(service.backend, pins));
        if (url_expired) continue;
        co_return std::unexpected(
            errors::Storage{fmt::format("Presigned R2 {} failed with HTTP {}", method, status_text(done.status))});
    }
    // Reached only when both rounds ended with an expired link.
    co_return std::unexpected(errors::PresignExpired{});
}

void log_r2_operation(ObjectOperation operation, bool succeeded, std::chrono::milliseconds latency,
                      std::optional<std::uint64_t> object_size_bytes) {
    log_r2_operation(object_operation_text(operation), succeeded, latency, object_size_bytes);
}

// The two records differ only in the size field, which is left out when unknown rather than
// written as zero.
void log_r2_operation(std::string_view operation_name, bool succeeded, std::chrono::milliseconds latency,
                      std::optional<std::uint64_t> object_size_bytes) {
    const auto& log = core::log::logger<"sync::r2">();
    const std::string_view status = succeeded ? "ok" : "error";
    const auto latency_ms = static_cast<std::int64_t>(latency.count());
    if (object_size_bytes) {
        core::log::event(log, core::log::Level::info, "[r2-operation]",
                         {{"operation", operation_name},
                          {"transport", "presigned"},
                          {"status", status},
                          {"latency_ms", latency_ms},
                          {"object_size_bytes", *object_size_bytes}});
        return;
    }
    core::log::event(log, core::log::Level::info, "[r2-operation]",
                     {{"operation", operation_name},
                      {"transport", "presigned"},
                      {"status", status},
                      {"latency_ms", latency_ms}});
}

// The operation name is a view used after the wait, so its text must live until the task ends.
core::async::Task<std::expected<void, SyncError>> run_r2_operation(SyncService& service, AccountPins pins,
                                                                   std::string lap_id, std::string_view operation_name,
                                                                   std::optional<core::MonotonicTime> give_up_at) {
    const auto started = service.backend.clock.monotonic_now();
    auto deleted = co_await presign_and_request(service, std::move(pins), ObjectOperation::remove, std::move(lap_id),
                                                std::nullopt, false, give_up_at);
    // Written before the error is returned, so failed deletes are logged too. The latency spans
    // the whole operation: reading the token, presigning and a second round if there was one.
    log_r2_operation(
        operation_name, deleted.has_value(),
        std::chrono::duration_cast<std::chrono::milliseconds>(service.backend.clock.monotonic_now() - started),
        std::nullopt);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return std::expected<void, SyncError>{};
}

}  // namespace zv::sync
