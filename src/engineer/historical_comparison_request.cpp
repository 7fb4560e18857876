#include "engineer/historical_comparison_request.hpp"

#include "core/async_impl.hpp"
#include "core/secret.hpp"
#include "core/try.hpp"
#include "engineer/historical_exercise_reply.hpp"
#include "engineer/remote_mcp_endpoint.hpp"
#include "engineer/remote_mcp_grants.hpp"
#include "engineer/remote_mcp_health.hpp"
#include "engineer/remote_mcp_transport.hpp"
#include "engineer/remote_mcp_vault.hpp"
#include "sync/http_client.hpp"
#include "telemetry/historical_native.hpp"
#include "workspace/record_fields.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <utility>

namespace zv::engineer {

namespace {

using core::async::Task;
using workspace::CalendarFailure;

constexpr std::array<std::string_view, 10> kComparisonReplyFields = {
    "schemaVersion", "contract",    "ownerId",        "operationId", "sessionId",
    "sim",           "driverLapId", "referenceLapId", "comparison",  "sourceCurrent"};
constexpr core::RecordShape kComparisonReplyShape{.name = "HistoricalComparisonReply",
                                                  .fields = kComparisonReplyFields};

// The client of one comparison request never waits longer than this on its
// own; the call budget ends it far sooner.
constexpr std::chrono::milliseconds kComparisonClientBackstop{30'000};

bool is_bounded_optional_text(const std::optional<std::string>& text, std::size_t max) {
    return !text || workspace::is_bounded_text(*text, false, max);
}

bool reparses(const core::Uuid& id) { return core::parse_rfc4122_uuid(id.to_string()).has_value(); }

bool lap_time_in_range(std::int64_t ms) { return ms >= 1 && ms <= kMaxComparisonLapTimeMs; }

// What one exchange knows of its end: the failure it builds takes its
// outcome from the dispatch flag.
struct ComparisonExchangeFrame {
    std::shared_ptr<std::atomic<bool>> dispatched;

    std::unexpected<CalendarFailure> fail(std::string_view code) const {
        return std::unexpected(CalendarFailure{.error = std::string(code), .uncertain = dispatched->load()});
    }
    std::unexpected<CalendarFailure> fail(RemoteMcpError error) const { return fail(historical_code_for(error)); }
};

std::shared_ptr<const sync::HttpClient> comparison_http_client(const RemoteGrantSettings& settings) {
    sync::HttpClientSettings client;
    client.ca_file = settings.server.ca_file;
    client.follow_redirects = false;
    client.direct = true;
    client.connect_timeout = kComparisonClientBackstop;
    client.read_timeout = kComparisonClientBackstop;
    client.total_timeout = kComparisonClientBackstop;
    client.max_body_bytes = kMaxComparisonReplyBytes;
    // A refusal is judged whole: the server's failure record may be as long as a reply.
    client.max_error_body_bytes = kMaxComparisonReplyBytes;
    return std::make_shared<const sync::HttpClient>(sync::HeaderList{}, std::move(client), settings.blocking);
}

// One exchange on the blocking pool, given up as soon as the budget is
// spent; the bearer header is wiped once the exchange is over.
Task<std::expected<sync::HttpResponse, sync::TransportError>> send_comparison(
    std::shared_ptr<const sync::HttpClient> client, sync::HttpRequest request, RemoteCallBudget budget) {
    auto job = [client, request = std::move(request), budget = std::move(budget)]() mutable {
        std::expected<sync::HttpResponse, sync::TransportError> reply =
            std::unexpected(sync::TransportError{sync::TransportFailure::other, "exchange failed"});
        try {
            reply = client->perform(request, [&] { return check_remote_call_budget(budget).has_value(); });
        } catch (...) {
        }
        for (auto& [name, value] : request.headers) core::wipe_secret(value);
        return reply;
    };
    co_return co_await core::async::run_blocking(client->blocking_executor(), std::move(job));
}

// The owner must still hold a session of the grant used, and the store must
// still hold that grant.
std::optional<std::unexpected<CalendarFailure>> grant_still_used(const ComparisonExchangeFrame& frame,
                                                                 McpOwnerState& owner, std::int64_t revision) {
    if (!owner.session || owner.session_grant_revision != revision) return frame.fail("scopeChanged");
    auto again = load_mcp_grant(owner.grants);
    if (!again) return frame.fail(again.error());
    if (!*again || (*again)->revision != revision) return frame.fail("scopeChanged");
    return std::nullopt;
}

Task<ComparisonExchangeResult> exchange_under_owner(const ComparisonExchangeFrame& frame, const McpOwnerLock& owner,
                                                    const RemoteGrantSettings& settings, const core::Uuid& account,
                                                    const ComparisonRequest& request, const RemoteCallBudget& budget) {
    if (owner->pending) co_return frame.fail("busy");
    if (auto unhealthy = co_await step_mcp_grant_health(owner, budget, settings)) co_return frame.fail(*unhealthy);
    const std::shared_ptr<RemoteMcpSession> session = owner->session;
    if (!session || !owner->session_valid) co_return frame.fail("unavailable");
    if (auto refused = co_await verify_session_account(session, budget, account)) co_return frame.fail(*refused);

    auto loaded = load_mcp_grant(owner->grants);
    if (!loaded) co_return frame.fail(loaded.error());
    if (!*loaded) co_return frame.fail("denied");
    const McpGrant grant = std::move(**loaded);
    if (owner->session_grant_revision != grant.revision) co_return frame.fail("denied");
    if (!scope_list_contains(grant.scope, GrantScopeWord::write)) co_return frame.fail("denied");

    auto body = write_comparison_request_body(request);
    if (!body) co_return frame.fail("invalidData");
    if (body->size() > kMaxComparisonRequestBytes) co_return frame.fail("tooLarge");
    auto url = mcp_endpoint_url(session->server_origin, kHistoricalComparisonPath);
    if (!url) co_return frame.fail(url.error());
    auto token = check_bearer_token_text(std::string(grant.access_token.view()));
    if (!token) co_return frame.fail("unavailable");
    sync::HttpRequest post{.method = "POST",
                           .url = std::move(*url),
                           .headers = {{"Authorization", "Bearer " + *token},
                                       {"Content-Type", "application/json"},
                                       {"Accept", "application/json"},
                                       {"Accept-Encoding", "identity"}},
                           .body = std::move(*body),
                           .total_timeout = {},
                           .max_body_bytes = {},
                           .on_body_piece = {}};
    core::wipe_secret(*token);
    if (auto spent = check_remote_call_budget(budget)) {
        for (auto& [name, value] : post.headers) core::wipe_secret(value);
        co_return frame.fail(*spent);
    }
    frame.dispatched->store(true);
    auto sent = co_await race_call_budget(budget, send_comparison(comparison_http_client(settings), std::move(post),
                                                                  budget));
    if (!sent) co_return frame.fail(sent.error());
    if (!*sent) co_return frame.fail("unavailable");
    const sync::HttpResponse& response = **sent;
    if (auto fault = check_historical_reply_head(response, kMaxComparisonReplyBytes)) {
        co_return frame.fail(historical_fault_code(*fault));
    }

    if (auto spent = check_remote_call_budget(budget)) co_return frame.fail(*spent);
    if (auto moved = grant_still_used(frame, *owner, grant.revision)) co_return *moved;

    if (response.status != 200) {
        if (auto refusal = read_remote_failure(response.status, response.body)) co_return std::unexpected(*refusal);
        co_return frame.fail("unavailable");
    }
    if (!telemetry::check_json_limits(response.body, kMaxComparisonReplyBytes, kMaxComparisonReplyDepth)) {
        co_return frame.fail("tooLarge");
    }
    auto parsed = core::parse_strict(response.body);
    if (!parsed) co_return frame.fail("invalidData");
    auto reply = read_historical_comparison_reply(*parsed);
    if (!reply || !comparison_reply_matches(*reply, account, request)) co_return frame.fail("invalidData");
    if (auto spent = check_remote_call_budget(budget)) co_return frame.fail(*spent);
    co_return std::move(*reply);
}

}  // namespace

bool validate_comparison_request(const ComparisonRequest& request) {
    if (request.schema_version != 1) return false;
    if (!reparses(request.operation_id) || !reparses(request.session_id) || !reparses(request.driver_lap_id) ||
        !reparses(request.reference_lap_id)) {
        return false;
    }
    if (request.driver_lap_id == request.reference_lap_id) return false;
    if (!workspace::is_bounded_text(request.expected_track_context.track_name, true, kMaxComparisonTextBytes) ||
        !is_bounded_optional_text(request.expected_track_context.track_config, kMaxComparisonTextBytes) ||
        !is_bounded_optional_text(request.note, kMaxComparisonNoteBytes)) {
        return false;
    }
    const auto body = write_comparison_request_body(request);
    return body && body->size() <= kMaxComparisonRequestBytes;
}

std::expected<HistoricalComparisonReply, core::JsonError> read_historical_comparison_reply(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kComparisonReplyShape));
    HistoricalComparisonReply reply;
    std::optional<core::JsonError> failure;
    workspace::read_action_reply_ids(record, reply, failure);
    workspace::read_nested_into(record, "driverLapId", workspace::read_rfc4122_uuid_field, reply.driver_lap_id,
                                failure);
    workspace::read_nested_into(record, "referenceLapId", workspace::read_rfc4122_uuid_field, reply.reference_lap_id,
                                failure);
    workspace::read_nested_into(record, "comparison", read_saved_comparison, reply.comparison, failure);
    workspace::read_field_into(record, "sourceCurrent", reply.source_current, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return reply;
}

bool comparison_reply_matches(const HistoricalComparisonReply& reply, const core::Uuid& owner,
                              const ComparisonRequest& request) {
    const SavedComparison& saved = reply.comparison;
    if (reply.schema_version != 1 || reply.contract != kHistoryComparisonSaveContract) return false;
    if (reply.owner_id != owner || reply.operation_id != request.operation_id ||
        reply.session_id != request.session_id || reply.sim != request.sim ||
        reply.driver_lap_id != request.driver_lap_id || reply.reference_lap_id != request.reference_lap_id) {
        return false;
    }
    if (saved.reference_source != request.reference_source || saved.note != request.note) return false;
    if (saved.track_name != request.expected_track_context.track_name ||
        !workspace::is_bounded_text(saved.track_name, true, kMaxComparisonTextBytes) ||
        !workspace::is_bounded_text(saved.car_name, true, kMaxComparisonTextBytes)) {
        return false;
    }
    if (!lap_time_in_range(saved.driver_lap_time_ms) || !lap_time_in_range(saved.reference_lap_time_ms) ||
        saved.delta_ms != saved.driver_lap_time_ms - saved.reference_lap_time_ms) {
        return false;
    }
    return validate_comparison_deltas(saved, request);
}

core::Json historical_comparison_reply_json(const HistoricalComparisonReply& reply) {
    const SavedComparison& saved = reply.comparison;
    core::Json comparison = core::Json::object();
    comparison["id"] = saved.id.to_string();
    comparison["referenceSource"] = reference_source_text(saved.reference_source);
    comparison["trackName"] = saved.track_name;
    comparison["carName"] = saved.car_name;
    comparison["driverLapTimeMs"] = saved.driver_lap_time_ms;
    comparison["referenceLapTimeMs"] = saved.reference_lap_time_ms;
    comparison["deltaMs"] = saved.delta_ms;
    comparison["deltasJson"] = saved.deltas_json;
    comparison["note"] = core::optional_json(saved.note);
    core::Json out = core::Json::object();
    workspace::write_action_reply_ids(out, reply);
    out["driverLapId"] = reply.driver_lap_id.to_string();
    out["referenceLapId"] = reply.reference_lap_id.to_string();
    out["comparison"] = std::move(comparison);
    out["sourceCurrent"] = reply.source_current;
    return out;
}

core::async::Task<ComparisonExchangeResult> request_historical_comparison(
    EngineerConnection connection, EngineerScope scope, ComparisonRequest request, RemoteCallBudget budget,
    std::shared_ptr<std::atomic<bool>> dispatched) {
    const ComparisonExchangeFrame frame{std::move(dispatched)};
    const auto account = core::parse_rfc4122_uuid(scope.account_id);
    if (!account) co_return frame.fail("invalidData");
    // The adopted scope's vault, as the caller opened it.
    auto vault = open_grant_vault_for_scope(connection.vaults, scope, connection.adoption);
    if (!vault) co_return frame.fail(vault.error() == EngineerErrorCode::scope_changed ? "scopeChanged" : "unavailable");
    auto owner = co_await race_call_budget(budget, lock_mcp_owner(*vault));
    if (!owner) co_return frame.fail(owner.error());
    co_return co_await exchange_under_owner(frame, *owner, connection.settings, *account, request, budget);
}

}  // namespace zv::engineer
