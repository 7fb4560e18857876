#pragma once

// One call of a history-browser function of the backend ("/functions/v1/
// desktop-historical-…"): the caller must still speak for the signed-in
// account, a fresh client (no redirects, no proxy) sends one POST with a
// JSON body, and the answer is taken only with status 200, one JSON
// Content-Type and a body within its byte and nesting limits. The account
// and the budget are looked at again once the answer has been checked.
// Runs inside the historical command frame, which races it; the exchange
// stops its request as soon as that race is over.

#include "core/async.hpp"
#include "core/owner_scope.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/backend/read_race.hpp"
#include "sync/service.hpp"
#include "telemetry/host_failure.hpp"
#include "telemetry/read_budget.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv::sync {

using telemetry::HostFailureKind;

inline constexpr std::string_view kHistoricalFunctionPrefix = "/functions/v1/desktop-historical-";

// The media type before any parameter, trimmed, is "application/json"
// (letters compared without case).
bool is_json_content_type(std::string_view header_value);

// `path` on the backend origin: https, a host, no user, password, query or
// fragment, and an empty or "/" path; else unavailable.
std::expected<std::string, HostFailureKind> historical_function_url(std::string_view origin, std::string_view path);

// What one exchange sends and how much it accepts back.
struct HistoricalExchangeRequest {
    std::string_view path;
    std::string body;  // JSON text
    // Sent after apikey, Authorization, Accept ("application/json") and
    // Accept-Encoding ("identity"), before Content-Type.
    HeaderList extra_headers;
    std::size_t max_bytes = 0;
    std::size_t max_depth = 0;
    // The request's own checks, run again once the body is in (invalidData).
    std::function<std::expected<void, HostFailureKind>()> recheck;
    // An answer carrying a Content-Encoding header, whatever its value, is
    // invalidData: the body must be the bytes the backend wrote.
    bool refuse_content_encoding = false;
};

// A POST ready to go under the signed-in account: the token read under the
// scope (denied without a token or an owner, scopeChanged for another
// account), the origin and key configured, a fresh client and the URL
// (unavailable), the headers and body of `request`.
struct HistoricalPost {
    HttpClient client;
    HttpRequest http;
};
core::async::Task<std::expected<HistoricalPost, HostFailureKind>> prepare_historical_post(
    std::shared_ptr<SyncService> service, core::OwnerScope scope, HistoricalExchangeRequest request);

// Sends it, stopping when `over` or the budget's flag is raised: none once
// `over` is raised, unavailable when no answer came, else the answer of any
// status with its body read up to the request's limit.
core::async::Task<std::optional<std::expected<HttpResponse, HostFailureKind>>> send_historical_post(
    HistoricalPost post, telemetry::ReadBudget budget, RaceOver over);

// The exchange up to a body that may be read: the token under the scope
// (denied without a token or an owner, scopeChanged for another account),
// the origin and key configured, the POST, the status (401, 403: denied;
// 413: tooLarge; any other but 200: unavailable), one visible-ASCII JSON
// Content-Type and, when the request says so, no Content-Encoding
// (invalidData), the body within `max_bytes` (tooLarge), the
// account epoch unmoved, the request's recheck, and the body's nesting
// within `max_depth` (tooLarge). None once `over` is raised.
core::async::Task<std::optional<std::expected<std::string, HostFailureKind>>> fetch_historical_body(
    std::shared_ptr<SyncService> service, core::OwnerScope scope, HistoricalExchangeRequest request,
    telemetry::ReadBudget budget, RaceOver over);

// The last looks once the reply is checked: the account epoch unmoved
// (scopeChanged), then the budget (cancelled, deadline).
std::expected<void, HostFailureKind> finish_historical_exchange(const SyncService& service,
                                                                const core::OwnerScope& scope,
                                                                const telemetry::ReadBudget& budget);

}  // namespace zv::sync
