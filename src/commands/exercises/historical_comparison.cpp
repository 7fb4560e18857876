/*
 * Turns a front end request into a comparison saved by the remote engineer exchange, and brings
 * its result back as a reply or a failure object. The request is first read from JSON, then handed
 * to the historical command frame, whose check step converts it into the exchange's form and whose
 * work step runs the exchange. Both steps share one comparison object, which the check must fill
 * before the work reads it. They are joined by an atomic flag given to the exchange, and its value
 * decides whether a failure without an outcome of its own is reported as uncertain.
 */
#include "commands/exercises/historical_comparison.hpp"

#include "core/async_impl.hpp"
#include "core/owner_scope.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"
#include "engineer/engineer_scope.hpp"
#include "engineer/historical_comparison_request.hpp"
#include "engineer/historical_exchange.hpp"
#include "engineer/remote_mcp_common.hpp"
#include "engineer/remote_mcp_vault.hpp"
#include "sync/account/auth.hpp"
#include "telemetry/historical_native.hpp"
#include "workspace/record_fields.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <utility>

namespace zv::commands {

namespace {

using core::async::Task;
using workspace::CalendarFailure;

// The order counts as well as the names: a request sent as an array is matched to these keys by
// position, so moving an entry changes what such a request means.
constexpr std::array<std::string_view, 11> kComparisonRequestFields = {
    "schemaVersion", "scope",       "requestId",      "operationId",     "sessionId", "sim",
    "expectedTrackContext", "driverLapId", "referenceLapId", "referenceSource", "note"};
constexpr core::RecordShape kComparisonRequestShape{.name = "HistoricalComparisonRequest",
                                                    .fields = kComparisonRequestFields};

// Text that names no known source becomes a JSON error listing the accepted words, so the request
// is refused while it is read and no default source is put in its place.
std::expected<engineer::ReferenceSource, core::JsonError> read_reference_source_field(const core::Json& value) {
    auto text = ZV_TRY(core::read_string(value));
    const auto source = engineer::parse_reference_source(text);
    if (!source) return std::unexpected(core::invalid_value(value, "\"own\", \"public\" or \"teammate\""));
    return *source;
}

// The frame's answers carry the work's own end as a value, so that the
// frame's cancel, deadline and account change still win over it: the reply,
// or a failure whose code and outcome the save decided.
core::Json saved_answer(core::Json reply) { return core::Json{{"reply", std::move(reply)}}; }
// For failures that already know their outcome: `uncertain` is taken from the failure itself, not
// from the shared flag.
core::Json refused_answer(const CalendarFailure& failure) {
    return core::Json{{"refusal", historical_command_error_json({.code = failure.error, .uncertain = failure.uncertain})}};
}
// For failures that come with a code only. The flag is read at the moment of the call, so a
// refusal made before the exchange starts carries `uncertain` false.
core::Json refused_answer(std::string_view code, const std::atomic<bool>& dispatched) {
    return refused_answer(CalendarFailure{.error = std::string(code), .uncertain = dispatched.load()});
}

// The request's ids and scope made into the exchange's request; invalidData
// for a scope without an owner, an id that is not canonical text or a
// request the exchange would refuse.
std::expected<engineer::ComparisonRequest, HostFailureKind> comparison_of(const HistoricalComparisonRequest& request) {
    auto scope = ZV_TRY(workspace::owner_scope_from_input(request.scope));
    const auto request_id = core::parse_rfc4122_uuid(request.request_id);
    const auto operation = core::parse_rfc4122_uuid(request.operation_id);
    const auto session = core::parse_rfc4122_uuid(request.session_id);
    const auto driver = core::parse_rfc4122_uuid(request.driver_lap_id);
    const auto reference = core::parse_rfc4122_uuid(request.reference_lap_id);
    // The request id is parsed only to be checked here and is not carried into the comparison; the
    // operation id is the one that travels. The owner must be tested before the scope is moved
    // from below.
    if (!request_id || !operation || !session || !driver || !reference || !scope.owner_id) {
        return std::unexpected(HostFailureKind::invalid_data);
    }
    engineer::ComparisonRequest comparison{.schema_version = request.schema_version,
                                           .scope = std::move(scope),
                                           .operation_id = *operation,
                                           .session_id = *session,
                                           .sim = request.sim,
                                           .expected_track_context = request.expected_track_context,
                                           .driver_lap_id = *driver,
                                           .reference_lap_id = *reference,
                                           .reference_source = request.reference_source,
                                           .note = request.note};
    if (!engineer::validate_comparison_request(comparison)) return std::unexpected(HostFailureKind::invalid_data);
    return comparison;
}

// The work of an admitted save, once the live scope is the request's.
Task<HistoricalAnswer> save_comparison(std::shared_ptr<const engineer::ComparisonRequest> comparison,
                                       engineer::EngineerConnection connection,
                                       std::shared_ptr<std::atomic<bool>> dispatched, HistoricalWork work) {
    // The vault is opened for the scope the frame admitted, and the checks up to the exchange
    // refuse with the flag still false, since nothing before the exchange is given it.
    auto opened = engineer::open_historical_vault(connection, work.scope);
    if (!opened) co_return refused_answer(opened.error(), *dispatched);
    const engineer::EngineerScope& scope = opened->scope;
    if (!engineer::validate_comparison_request(*comparison)) co_return refused_answer("invalidData", *dispatched);
    // The vault carries a scope of its own, which must agree with the opened one before the
    // request goes out under it.
    if (engineer::engineer_scopes_differ(opened->vault->scope, scope)) {
        co_return refused_answer("scopeChanged", *dispatched);
    }

    // The call's budget is built from the frame's deadline and clock, so the exchange gets no
    // fresh time of its own.
    auto budget = engineer::begin_remote_call(*opened->vault, work.budget.deadline, work.budget.clock);
    if (!budget) co_return refused_answer(engineer::historical_code_for(budget.error()), *dispatched);
    // A cancelled request id or a decided race lets the exchange go at once.
    *budget = engineer::historical_budget_until_over(std::move(*budget), work.over, work.budget.cancel);
    auto exchanged = co_await engineer::race_call_budget(
        *budget, engineer::request_historical_comparison(connection.settings, opened->vault, *comparison, *budget,
                                                 dispatched));
    // Two layers of failure: the outer one has only a kind, so it is mapped to a code and paired
    // with the flag.
    if (!exchanged) co_return refused_answer(engineer::historical_code_for(exchanged.error()), *dispatched);
    // The inner failure comes from the exchange with its own code and outcome, which are passed on
    // unchanged.
    if (!*exchanged) co_return refused_answer(exchanged->error());

    // The comparison is saved: the account must still be the one it was saved for.
    const core::OwnerScope live = co_await sync::current_owner_scope(*work.sync, work.workspace);
    // The flag is passed here too, so that a save that was already sent is not reported as
    // "notApplied" merely because the account changed afterwards.
    if (live != work.scope) co_return refused_answer("scopeChanged", *dispatched);
    co_return saved_answer(engineer::historical_comparison_reply_json(**exchanged));
}

}  // namespace

std::expected<HistoricalComparisonRequest, core::JsonError> read_historical_comparison_request(
    const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kComparisonRequestShape));
    HistoricalComparisonRequest request;
    // One failure slot is shared by the reads below and looked at once after the last key. A
    // partly filled request therefore never leaves this function, and a new field must report into
    // the same slot.
    std::optional<core::JsonError> failure;
    workspace::read_field_into(record, "schemaVersion", request.schema_version, failure);
    workspace::read_nested_into(record, "scope", workspace::read_page_scope_input, request.scope, failure);
    workspace::read_field_into(record, "requestId", request.request_id, failure);
    workspace::read_field_into(record, "operationId", request.operation_id, failure);
    workspace::read_field_into(record, "sessionId", request.session_id, failure);
    workspace::read_nested_into(record, "sim", telemetry::read_wire_simulator_field, request.sim, failure);
    workspace::read_nested_into(record, "expectedTrackContext", workspace::read_track_context,
                                request.expected_track_context, failure);
    workspace::read_field_into(record, "driverLapId", request.driver_lap_id, failure);
    workspace::read_field_into(record, "referenceLapId", request.reference_lap_id, failure);
    workspace::read_nested_into(record, "referenceSource", read_reference_source_field, request.reference_source,
                                failure);
    // The one key whose value may be null; the key itself must still be present.
    workspace::read_nullable_text_into(record, "note", request.note, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return request;
}

core::async::Task<ComparisonCommandReply> save_historical_comparison(HistoricalComparisonRequest request,
                                                                     std::string window_label,
                                                                     ComparisonServices services) {
    // Starts false and is shared with the work, so this function can still read it when the frame
    // ends the command without an answer from the work.
    auto dispatched = std::make_shared<std::atomic<bool>>(false);
    auto comparison = std::make_shared<engineer::ComparisonRequest>();
    HistoricalCommand command{
        .window_label = std::move(window_label),
        .scope = request.scope,
        .request_id = request.request_id,
        .further_ids = {},
        .checks = [&request, comparison]() -> std::expected<void, HostFailureKind> {
            *comparison = ZV_TRY(comparison_of(request));
            return {};
        },
        .work =
            [comparison, connection = services.engineer, dispatched](HistoricalWork work) {
                // The work gets shared pointers and a copy of the connection, so it refers to
                // nothing in this coroutine's own frame.
                return save_comparison(comparison, connection, dispatched, std::move(work));
            },
    };
    const HistoricalAnswer answer = co_await run_historical_command(std::move(services.historical), std::move(command));
    // The frame ended the command itself, for example by a cancel. With the flag still false the
    // outcome is "notApplied"; once it is true, the same cancel gives "uncertain".
    if (!answer) {
        co_return std::unexpected(historical_command_error_json(new_historical_command_error(answer.error(), dispatched->load())));
    }
    // A refusal arrives as a successful answer of the frame, so it has to be looked for before the
    // reply is taken. The work builds only these two forms, which is why `at` finds "reply"
    // afterwards.
    if (const auto refusal = answer->find("refusal"); refusal != answer->end()) co_return std::unexpected(*refusal);
    co_return answer->at("reply");
}

}  // namespace zv::commands
