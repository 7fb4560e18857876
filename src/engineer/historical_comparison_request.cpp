/*
 * Asks the remote server to save a comparison of two laps and accepts the reply only if it answers
 * that very request. request_historical_comparison gets the locked owner and its grant, then
 * exchange_under_owner writes the body, posts it, confirms that the grant did not change, and only
 * then looks at status and content. A reply passes the size and nesting limits, the strict parse,
 * the field reader and the match against the request, in that order. The shared dispatched flag,
 * raised inside the post, decides whether a failure built here is uncertain.
 */
#include "engineer/historical_comparison_request.hpp"

#include "core/async_impl.hpp"
#include "core/try.hpp"
#include "engineer/historical_exchange.hpp"
#include "engineer/remote_mcp_endpoint.hpp"
#include "telemetry/historical_native.hpp"
#include "workspace/record_fields.hpp"

#include <array>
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

// An absent text passes, and a present one may be empty: the false argument drops the demand for
// at least one byte that the track name is held to.
bool is_bounded_optional_text(const std::optional<std::string>& text, std::size_t max) {
    return !text || workspace::is_bounded_text(*text, false, max);
}

// Takes an id through its text and back through the strict parser, so that an id held in memory
// meets the same rule as one read from a reply.
bool reparses(const core::Uuid& id) { return core::parse_rfc4122_uuid(id.to_string()).has_value(); }

bool lap_time_in_range(std::int64_t ms) { return ms >= 1 && ms <= kMaxComparisonLapTimeMs; }

// What one exchange knows of its end: the failure it builds takes its
// outcome from the dispatch flag.
struct ComparisonExchangeFrame {
    // Shared with post_historical_request, which raises it. It must not be null, since each
    // failure loads it.
    std::shared_ptr<std::atomic<bool>> dispatched;

    // The flag is read at the moment of failure, so one code can carry two outcomes: "tooLarge"
    // for our own request body is not uncertain, while "tooLarge" for the reply's nesting is,
    // because the post lies between them.
    std::unexpected<CalendarFailure> fail(std::string_view code) const {
        return std::unexpected(CalendarFailure{.error = std::string(code), .uncertain = dispatched->load()});
    }
    std::unexpected<CalendarFailure> fail(RemoteMcpError error) const { return fail(historical_code_for(error)); }
};

// Under the owner held for the request: the body, then the one POST and its reply.
Task<ComparisonExchangeResult> exchange_under_owner(const ComparisonExchangeFrame& frame, const HistoricalOwner& held,
                                                    const RemoteGrantSettings& settings, const core::Uuid& account,
                                                    const ComparisonRequest& request, const RemoteCallBudget& budget) {
    // Body, size and URL are settled before the post, so a failure in these steps leaves the flag
    // as it was.
    auto body = write_comparison_request_body(request);
    if (!body) co_return frame.fail("invalidData");
    if (body->size() > kMaxComparisonRequestBytes) co_return frame.fail("tooLarge");
    auto url = mcp_endpoint_url(held.owner->session->server_origin, kHistoricalComparisonPath);
    if (!url) co_return frame.fail(url.error());
    // The same limit goes to the client and to the head check, and the two must agree for an
    // overlong body to be noticed. A failure from the post already carries its outcome and is
    // passed on unchanged.
    ZV_CO_TRY(const sync::HttpResponse response,
              co_await post_historical_request(build_historical_http_client(settings, kMaxComparisonReplyBytes),
                                               std::move(*url), std::move(*body), held.grant.access_token, budget,
                                               kMaxComparisonReplyBytes, frame.dispatched));
    // Comes before the status is read: a reply fetched under a grant that has since changed is
    // dropped even when it is a 200.
    if (auto changed = check_historical_grant_kept(held, budget)) co_return std::unexpected(std::move(*changed));

    // Only 200 counts as a save. A refusal that read_remote_failure recognises is returned as it
    // reads it; anything else becomes "unavailable" with the flag's outcome.
    if (response.status != 200) {
        if (auto refusal = read_remote_failure(response.status, response.body)) co_return std::unexpected(*refusal);
        co_return frame.fail("unavailable");
    }
    // Runs on the raw text, so that an oversized or deeply nested body does not reach the parser.
    if (!telemetry::check_json_limits(response.body, kMaxComparisonReplyBytes, kMaxComparisonReplyDepth)) {
        co_return frame.fail("tooLarge");
    }
    auto parsed = core::parse_strict(response.body);
    if (!parsed) co_return frame.fail("invalidData");
    auto reply = read_historical_comparison_reply(*parsed);
    if (!reply || !comparison_reply_matches(*reply, account, request)) co_return frame.fail("invalidData");
    // Reading takes time too: a budget that ran out meanwhile turns even a matching reply into a
    // failure.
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
    // The field readers share this slot, which is looked at once, after the last of them. Until
    // then the reply may be only partly filled.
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

// A well-formed reply is not enough: it must name the same action. The owner is passed separately
// because it is the account of the vault's scope, not a value of the request.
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
    // The track name must equal the expected one, whereas the car name is only held to its bounds.
    if (saved.track_name != request.expected_track_context.track_name ||
        !workspace::is_bounded_text(saved.track_name, true, kMaxComparisonTextBytes) ||
        !workspace::is_bounded_text(saved.car_name, true, kMaxComparisonTextBytes)) {
        return false;
    }
    // The ranges are tested first, which also keeps the subtraction far from overflow. Driver
    // 92,500 and reference 91,800 require a delta of 700; -700 is refused.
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
    // The key is written even without a note, so the object has its nine keys every time.
    comparison["note"] = core::optional_json(saved.note);
    core::Json out = core::Json::object();
    workspace::write_action_reply_ids(out, reply);
    out["driverLapId"] = reply.driver_lap_id.to_string();
    out["referenceLapId"] = reply.reference_lap_id.to_string();
    out["comparison"] = std::move(comparison);
    out["sourceCurrent"] = reply.source_current;
    return out;
}

// The arguments are taken by value and stay in this coroutine's frame. exchange_under_owner only
// borrows them, along with the held owner, which is sound because this coroutine waits for it to
// end. The owner is thus held until the reply has been fully checked.
core::async::Task<ComparisonExchangeResult> request_historical_comparison(
    RemoteGrantSettings settings, McpGrantVaultHandle vault, ComparisonRequest request, RemoteCallBudget budget,
    std::shared_ptr<std::atomic<bool>> dispatched) {
    const ComparisonExchangeFrame frame{std::move(dispatched)};
    const auto account = core::parse_rfc4122_uuid(vault->scope.account_id);
    if (!account) co_return frame.fail("invalidData");
    ZV_CO_TRY(const HistoricalOwner held,
              co_await open_historical_owner(vault, budget, settings, *account, GrantScopeWord::write));
    co_return co_await exchange_under_owner(frame, held, settings, *account, request, budget);
}

}  // namespace zv::engineer
