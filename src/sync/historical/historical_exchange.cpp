/*
 * Builds and sends the signed-in POST behind the history exchanges and maps what goes wrong to
 * host failure kinds. Preparation and sending are separate steps, so a caller can make its own
 * checks between them. fetch_historical_body joins both and accepts only a 200 JSON answer within
 * the limits, while the account is still the one it began under. An empty outer optional means the
 * race ended first, which is not a failure.
 */
#include "sync/historical/historical_exchange.hpp"

#include "core/async_impl.hpp"
#include "sync/reads/imported_save.hpp"
#include "sync/backend/read_transport.hpp"
#include "telemetry/historical_native.hpp"

#include <utility>

namespace zv::sync {

namespace {

using HistFailure = HostFailureKind;

// Statuses without a kind of their own fall together: a 404 and a 500 both become unavailable.
HostFailureKind historical_status_failure(long status) {
    switch (status) {
        case 401:
        case 403: return HistFailure::denied;
        case 413: return HistFailure::too_large;
        default: return HistFailure::unavailable;
    }
}

}  // namespace

// The value is wrapped in a one-entry header list so that it is judged by the same rule as a
// response's headers.
bool is_json_content_type(std::string_view header_value) {
    return single_media_type_is(HeaderList{{"Content-Type", std::string(header_value)}}, "application/json");
}

std::expected<std::string, HostFailureKind> historical_function_url(std::string_view origin, std::string_view path) {
    return imported_save_endpoint_url(origin, path);
}

core::async::Task<std::expected<HistoricalPost, HostFailureKind>> prepare_historical_post(
    std::shared_ptr<SyncService> service, core::OwnerScope scope, HistoricalExchangeRequest request) {
    using Out = std::expected<HistoricalPost, HistFailure>;
    // The token is read under the request's scope before anything else, so a failure there ends
    // the exchange with no client built.
    auto token = co_await read_access_token_in_scope(*service, scope);
    if (!token) co_return Out(std::unexpected(token.error()));
    if (service->backend.base_url.empty() || service->backend.api_key.empty()) {
        co_return Out(std::unexpected(HistFailure::unavailable));
    }
    auto client = build_imported_save_client(*service);
    if (!client) co_return Out(std::unexpected(client.error()));
    auto url = historical_function_url(service->backend.base_url, request.path);
    if (!url) co_return Out(std::unexpected(url.error()));

    HttpRequest http;
    http.method = "POST";
    http.url = std::move(*url);
    // The identity encoding asks for an uncompressed body, so the byte limits apply to the JSON
    // text itself.
    http.headers = {{"apikey", service->backend.api_key},
                    {"Authorization", "Bearer " + *token},
                    {"Accept", "application/json"},
                    {"Accept-Encoding", "identity"}};
    // Extra headers are appended, not merged: one that repeats a name set here would appear twice.
    for (auto& header : request.extra_headers) http.headers.push_back(std::move(header));
    http.headers.emplace_back("Content-Type", "application/json");
    http.body = std::move(request.body);
    // This limits the answer, not the body being sent.
    http.max_body_bytes = request.max_bytes;
    co_return HistoricalPost{.client = std::move(*client), .http = std::move(http)};
}

core::async::Task<std::optional<std::expected<HttpResponse, HostFailureKind>>> send_historical_post(
    HistoricalPost post, telemetry::ReadBudget budget, RaceOver over) {
    using Out = std::expected<HttpResponse, HistFailure>;
    // The check captures copies because it is moved into the client and consulted while the
    // request runs.
    StopCheck stop = [over, budget] { return over->load() || budget.cancel.cancelled(); };
    auto response = co_await post.client.send(std::move(post.http), std::move(stop));
    // Looked at before the response, so a finished race gives none even when an answer or an error
    // has arrived.
    if (over->load()) co_return std::nullopt;
    if (!response) co_return Out(std::unexpected(HistFailure::unavailable));
    co_return Out(std::move(*response));
}

core::async::Task<std::optional<std::expected<std::string, HostFailureKind>>> fetch_historical_body(
    std::shared_ptr<SyncService> service, core::OwnerScope scope, HistoricalExchangeRequest request,
    telemetry::ReadBudget budget, RaceOver over) {
    using Out = std::expected<std::string, HistFailure>;
    // These members are copied out first because the request is moved into the preparation below
    // and must not be read afterwards.
    const std::size_t max_bytes = request.max_bytes;
    const std::size_t max_depth = request.max_depth;
    auto recheck = request.recheck;
    const bool refuse_encoding = request.refuse_content_encoding;
    auto post = co_await prepare_historical_post(service, scope, std::move(request));
    if (!post) co_return Out(std::unexpected(post.error()));
    auto sent = co_await send_historical_post(std::move(*post), budget, over);
    if (!sent) co_return std::nullopt;
    if (!*sent) co_return Out(std::unexpected(sent->error()));
    HttpResponse* response = &**sent;
    // The status comes before the media type, so a 403 with an HTML page is reported as denied and
    // not as invalid data.
    if (response->status != 200) co_return Out(std::unexpected(historical_status_failure(response->status)));
    if (!single_media_type_is(response->headers, "application/json") ||
        (refuse_encoding && find_header(response->headers, "Content-Encoding"))) {
        co_return Out(std::unexpected(HistFailure::invalid_data));
    }
    // As in the action exchange, length is judged before a body error, so an oversized answer
    // keeps its own kind.
    if (response->body_too_large || response->body.size() > max_bytes) {
        co_return Out(std::unexpected(HistFailure::too_large));
    }
    if (response->body_error) co_return Out(std::unexpected(HistFailure::unavailable));
    // The account may have changed during the wait; comparing epochs keeps one account's data from
    // being returned under another.
    if (service->backend.account_epoch.load() != scope.account_epoch) {
        co_return Out(std::unexpected(HistFailure::scope_changed));
    }
    // The caller's own check is optional and runs only once the account is known to be unchanged.
    if (recheck) {
        if (auto checked = recheck(); !checked) co_return Out(std::unexpected(checked.error()));
    }
    // Excessive nesting is also reported as too large, even when the byte count fits. The text is
    // returned unparsed.
    if (!telemetry::check_json_limits(response->body, max_bytes, max_depth)) {
        co_return Out(std::unexpected(HistFailure::too_large));
    }
    co_return Out(std::move(response->body));
}

// A closing check that needs no await. fetch_historical_body does not compare the time with the
// deadline, so a caller bound by it calls this after its own work on the body. An account change
// is reported ahead of a cancel, and a cancel ahead of lateness.
std::expected<void, HostFailureKind> finish_historical_exchange(const SyncService& service,
                                                                const core::OwnerScope& scope,
                                                                const telemetry::ReadBudget& budget) {
    if (service.backend.account_epoch.load() != scope.account_epoch) return std::unexpected(HistFailure::scope_changed);
    if (budget.cancel.cancelled()) return std::unexpected(HistFailure::cancelled);
    if (telemetry::read_budget_now(budget) >= budget.deadline) return std::unexpected(HistFailure::deadline);
    return {};
}

}  // namespace zv::sync
