/*
 * Fetches the metadata of one session or lap from the backend for a given owner scope and read
 * budget. The fetch checks the account, copies the token, sends one POST and passes a 200 reply
 * through a fixed chain of checks, ending with whether it answers this request. The first step
 * that fails names a phase, for the log, and a kind, for the caller. Scope and budget are checked
 * again after the network wait, because either can lapse meanwhile, and the envelope is then
 * dropped. Logging is kept apart from the fetch, in two functions that take its result.
 */
#include "sync/reads/history_metadata_fetch.hpp"

#include "core/async_impl.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "sync/reads/analysis_lap_fetch.hpp"
#include "sync/account/auth.hpp"
#include "sync/backend/http_client.hpp"

#include <cctype>
#include <string>
#include <utility>

namespace zv::sync {

namespace {

using Failure = telemetry::AnalysisLapFailure;
using MetadataOutcome = std::expected<telemetry::HistoricalMetadataEnvelope, MetadataFetchFailure>;

// Returns std::unexpected rather than a full result, so the one helper serves both the reply
// reader and the coroutine. The status stays empty for failures that are not about a received
// response.
std::unexpected<MetadataFetchFailure> metadata_failure(MetadataFetchPhase phase, Failure kind,
                                                       std::optional<long> status = std::nullopt) {
    return std::unexpected(MetadataFetchFailure{.http_status = status, .phase = phase, .kind = kind});
}

// The sense is reversed from the check it wraps: a value means the budget is spent and says why,
// and an empty result means the read may go on.
std::optional<Failure> metadata_budget_spent(const telemetry::ReadBudget& budget) {
    auto checked = telemetry::check_read_budget(budget);
    if (checked) return std::nullopt;
    return telemetry::analysis_lap_failure_of(checked.error());
}

// Accepts tab and the bytes 0x20 to 0x7e. DEL (0x7f) and the bytes of a UTF-8 letter fail; an
// empty text passes, so callers need their own test of the content.
bool is_visible_header_text(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
    }
    return true;
}

// Counts the headers of that name without regard to case. find_header hands back a single value,
// so a repeated header would go unnoticed without this count.
std::size_t header_count(const HeaderList& headers, std::string_view name) {
    std::size_t count = 0;
    for (const auto& [key, value] : headers) {
        if (key.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < key.size() && same; ++i) {
            // The casts are required: std::tolower is undefined for a negative value other than
            // EOF, which a plain char can hold.
            same = std::tolower(static_cast<unsigned char>(key[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) ++count;
    }
    return count;
}

// The checks of a 200 reply, in order: media type, contract header, size,
// JSON bounds, strict reading, binding to the request.
MetadataOutcome read_history_metadata_reply(const HttpResponse& response,
                                            const telemetry::HistoryMetadataRequest& request) {
    const long status = response.status;
    const auto content_type = find_header(response.headers, "Content-Type");
    // The value must match exactly and occur once: "application/json; charset=utf-8" is refused,
    // and so are two equal Content-Type headers.
    if (header_count(response.headers, "Content-Type") != 1 || !content_type ||
        !is_visible_header_text(*content_type) || *content_type != "application/json") {
        return metadata_failure(MetadataFetchPhase::media, Failure::invalid_data, status);
    }
    // A missing header is accepted. Any coding other than identity, such as gzip, is refused,
    // since the body is read below as plain JSON; the request asks for identity to match.
    if (const auto encoding = find_header(response.headers, "Content-Encoding"); encoding && *encoding != "identity") {
        return metadata_failure(MetadataFetchPhase::media, Failure::invalid_data, status);
    }
    const auto contract = find_header(response.headers, kHistoryMetadataContractHeader);
    // Reported as unsupported_version, not invalid_data: the reply may be sound but follow another
    // contract than the one this reader knows.
    if (header_count(response.headers, kHistoryMetadataContractHeader) != 1 || !contract ||
        *contract != telemetry::kHistoryMetadataContract) {
        return metadata_failure(MetadataFetchPhase::contract, Failure::unsupported_version, status);
    }
    // Tests the client's flag and the actual size. A body of exactly the limit passes.
    if (response.body_too_large || response.body.size() > kMaxHistoryMetadataBody) {
        return metadata_failure(MetadataFetchPhase::length, Failure::too_large, status);
    }
    if (response.body_error) return metadata_failure(MetadataFetchPhase::body, Failure::source_unavailable, status);
    // Size and depth are checked on the raw text, before the parser builds a tree from it. Nesting
    // that is too deep is therefore reported as too_large as well.
    if (!telemetry::check_json_limits(response.body, kMaxHistoryMetadataBody, kMaxHistoryMetadataDepth)) {
        return metadata_failure(MetadataFetchPhase::limits, Failure::too_large, status);
    }
    auto json = core::parse_strict(response.body);
    if (!json) return metadata_failure(MetadataFetchPhase::decode, Failure::invalid_data, status);
    // Text that is not strict JSON and JSON that is not an envelope share the decode phase, so the
    // log does not separate them.
    auto envelope = telemetry::read_historical_metadata_envelope(*json);
    if (!envelope) return metadata_failure(MetadataFetchPhase::decode, Failure::invalid_data, status);
    // The envelope is well formed here but may belong to another request. The kind is taken from
    // the comparison's own error instead of being fixed as in the steps above.
    if (auto bound = telemetry::metadata_envelope_matches_request(*envelope, request); !bound) {
        return metadata_failure(MetadataFetchPhase::binding, telemetry::analysis_lap_failure_of(bound.error()), status);
    }
    return std::move(*envelope);
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new phase. The words must stay equal to the table in cloud_read_failure_texts.
std::string_view metadata_fetch_phase_text(MetadataFetchPhase phase) {
    switch (phase) {
        case MetadataFetchPhase::admission: return "admission";
        case MetadataFetchPhase::configuration: return "configuration";
        case MetadataFetchPhase::transport: return "transport";
        case MetadataFetchPhase::response: return "response";
        case MetadataFetchPhase::media: return "media";
        case MetadataFetchPhase::contract: return "contract";
        case MetadataFetchPhase::length: return "length";
        case MetadataFetchPhase::body: return "body";
        case MetadataFetchPhase::limits: return "limits";
        case MetadataFetchPhase::decode: return "decode";
        case MetadataFetchPhase::binding: return "binding";
    }
    // For a value outside the enumerators. It pairs with the fallback in metadata_fetch_code_text,
    // so such a value still logs a matching phase and code.
    return "admission";
}

// Gives the code that goes with the phase, one for one; a new phase needs a case in both
// functions.
std::string_view metadata_fetch_code_text(MetadataFetchPhase phase) {
    switch (phase) {
        case MetadataFetchPhase::admission: return "authorization_failed";
        case MetadataFetchPhase::configuration: return "configuration_failed";
        case MetadataFetchPhase::transport: return "request_failed";
        case MetadataFetchPhase::response: return "http_failed";
        case MetadataFetchPhase::media: return "media_contract_invalid";
        case MetadataFetchPhase::contract: return "metadata_contract_invalid";
        case MetadataFetchPhase::length: return "body_too_large";
        case MetadataFetchPhase::body: return "body_read_failed";
        case MetadataFetchPhase::limits: return "json_limits_invalid";
        case MetadataFetchPhase::decode: return "body_invalid";
        case MetadataFetchPhase::binding: return "metadata_binding_failed";
    }
    return "authorization_failed";
}

// Absent optional values are written as null, so the object has the same five keys whatever the
// request holds. A request for a whole session, for example, has lapId null beside its sessionId.
std::string history_metadata_request_body(const telemetry::HistoryMetadataRequest& request) {
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? core::Json(*text) : core::Json(nullptr);
    };
    core::Json body = core::Json::object();
    body["expectedInventorySha256"] = text_or_null(request.expected_inventory_sha256);
    body["expectedMetadataRevision"] = text_or_null(request.expected_metadata_revision);
    body["inventoryOffset"] = request.inventory_offset;
    body["lapId"] = request.lap_id ? core::Json(request.lap_id->to_string()) : core::Json(nullptr);
    body["sessionId"] = request.session_id.to_string();
    // Sorted keys make the text depend on the values alone, not on the order of the assignments
    // above.
    return core::write_json(body, core::WriteOptions{.keys = core::KeyOrder::Sorted});
}

core::async::Task<std::expected<telemetry::HistoricalMetadataEnvelope, MetadataFetchFailure>>
fetch_cloud_history_metadata(std::shared_ptr<SyncService> service, telemetry::HistoryMetadataRequest request,
                             telemetry::ReadBudget budget) {
    // A reference into the coroutine's own parameter, which lives as long as the frame. The
    // request must not be moved from while the scope is still compared below.
    const core::OwnerScope& scope = request.scope;
    if ((co_await current_owner_scope(*service, scope.workspace_id)) != scope) {
        co_return metadata_failure(MetadataFetchPhase::admission, Failure::scope_changed);
    }
    std::string token;
    {
        // Epoch, user and token are examined under both guards, so they belong together. The
        // guards go at the end of the block, and the copied token is what the request uses.
        auto token_lock = co_await service->backend.access_token.read_async();
        auto user_lock = co_await service->user_id().read_async();
        std::optional<core::Uuid> signed_in;
        if (*user_lock) signed_in = core::parse_uuid(**user_lock);
        if (service->backend.account_epoch.load() != scope.account_epoch || signed_in != scope.owner_id) {
            co_return metadata_failure(MetadataFetchPhase::admission, Failure::scope_changed);
        }
        // Comes after the scope comparison, so a changed account is reported as scope_changed even
        // when its token is gone too; denied means the right account without a token.
        if (!*token_lock) co_return metadata_failure(MetadataFetchPhase::admission, Failure::denied);
        token = **token_lock;
    }
    if (!service->backend.configured()) {
        co_return metadata_failure(MetadataFetchPhase::configuration, Failure::source_unavailable);
    }
    auto client = build_analysis_lap_client(*service);
    if (!client) co_return metadata_failure(MetadataFetchPhase::configuration, client.error());
    auto url = analysis_lap_endpoint(service->backend.base_url);
    if (!url) co_return metadata_failure(MetadataFetchPhase::configuration, url.error());

    HttpRequest http;
    http.method = "POST";
    http.url = std::move(*url);
    // Two of these have a counterpart in read_history_metadata_reply: the reply must be uncoded
    // and must carry the contract header with the value sent here.
    http.headers = {
        {"apikey", service->backend.api_key},
        {"Authorization", "Bearer " + token},
        {"Accept", "application/json"},
        {"Accept-Encoding", "identity"},
        {std::string(kHistoryMetadataContractHeader), std::string(telemetry::kHistoryMetadataContract)},
        {"Content-Type", "application/json"},
    };
    http.body = history_metadata_request_body(request);
    http.max_body_bytes = kMaxHistoryMetadataBody;
    // True means stop. The budget is captured by value, so the check does not depend on this
    // frame's variables.
    StopCheck stop = [budget] { return telemetry::check_read_budget(budget).has_value() == false; };
    auto response = co_await client->send(std::move(http), std::move(stop));
    // Comes before the response is looked at: a send ended by the stop check would otherwise be
    // logged as a transport failure, when the real reason is the budget.
    if (auto spent = metadata_budget_spent(budget)) co_return metadata_failure(MetadataFetchPhase::admission, *spent);
    if (!response) co_return metadata_failure(MetadataFetchPhase::transport, Failure::source_unavailable);
    // Stricter than the manifest read, which takes any 2xx: a 204 is a failure here.
    if (response->status != 200) {
        co_return metadata_failure(MetadataFetchPhase::response, classify_analysis_lap_status(*response),
                                   response->status);
    }
    ZV_CO_TRY(auto envelope, read_history_metadata_reply(*response, request));

    // The guards were released before the send, so the account may have changed since. Without
    // this second comparison an envelope could be handed over for a scope that is no longer
    // current.
    if ((co_await current_owner_scope(*service, scope.workspace_id)) != scope) {
        co_return metadata_failure(MetadataFetchPhase::admission, Failure::scope_changed);
    }
    // Finding the current scope can itself wait, so the budget is tested once more before success
    // is reported.
    if (auto spent = metadata_budget_spent(budget)) co_return metadata_failure(MetadataFetchPhase::admission, *spent);
    co_return std::move(envelope);
}

void log_metadata_fetch_failure(const MetadataFetchFailure& failure) {
    // Decided by kind, not by phase: within admission, denied is logged while scope_changed is
    // not.
    if (failure.kind == Failure::scope_changed || failure.kind == Failure::cancelled ||
        failure.kind == Failure::deadline) {
        return;
    }
    const auto& log = core::log::logger<"sync::analysis_lap::detail">();
    if (failure.http_status) {
        core::log::event(log, core::log::Level::warn, "Vodeviv analysis metadata read failed",
                         {{"phase", metadata_fetch_phase_text(failure.phase)},
                          {"code", metadata_fetch_code_text(failure.phase)},
                          {"http_status", static_cast<std::int64_t>(*failure.http_status)}});
        return;
    }
    core::log::event(log, core::log::Level::warn, "Vodeviv analysis metadata read failed",
                     {{"phase", metadata_fetch_phase_text(failure.phase)},
                      {"code", metadata_fetch_code_text(failure.phase)}});
}

// The status is a constant because the fetch yields an envelope only for a 200 reply.
void log_metadata_fetch_success() {
    const auto& log = core::log::logger<"sync::analysis_lap::detail">();
    core::log::event(log, core::log::Level::info, "Vodeviv analysis metadata read succeeded",
                     {{"phase", "complete"}, {"code", "metadata_ready"}, {"http_status", std::int64_t{200}}});
}

}  // namespace zv::sync
