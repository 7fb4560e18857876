#include "commands/exercises/historical_exercise.hpp"

#include "core/async_impl.hpp"
#include "core/main_window.hpp"
#include "core/try.hpp"
#include "sync/account/auth.hpp"
#include "workspace/intentions_journal.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace zv::commands {

namespace {

using workspace::ExerciseWireRequest;
using ExerciseAnswer = std::expected<core::Json, HostFailureKind>;

constexpr std::string_view kPreparedExerciseContract = "divuved-history-exercise-prepared-v1";
constexpr std::array<std::string_view, 4> kExerciseRequestFields{"schemaVersion", "scope", "requestId",
                                                                 "operationId"};
constexpr core::RecordShape kExerciseRequestShape{.name = "HistoricalExerciseRequest",
                                                  .fields = kExerciseRequestFields, .allow_array = false};

// None of the exercise commands here sends anything: every failure is "notApplied".
core::Json exercise_not_applied(HostFailureKind kind) {
    return historical_command_error_json(new_historical_command_error(kind, false));
}

ExerciseCommandReply exercise_reply(ExerciseAnswer answer) {
    if (!answer) return std::unexpected(exercise_not_applied(answer.error()));
    return std::move(*answer);
}

// The prepared form of a kept request: mode "create" with its nonce, or
// mode "status" without one once it is dispatched.
ExerciseAnswer prepared_exercise_reply(const core::OwnerScope& scope, const ExerciseWireRequest& request,
                                       const std::optional<core::Uuid>& nonce) {
    auto scope_json = owner_scope_value(scope);
    auto wire = core::parse_strict(workspace::exercise_wire_to_json(request));
    if (!scope_json || !wire) return std::unexpected(HostFailureKind::invalid_data);
    core::Json reply = core::Json::object();
    reply["schemaVersion"] = 1;
    reply["contract"] = kPreparedExerciseContract;
    reply["scope"] = std::move(*scope_json);
    reply["operationId"] = request.operation_id.to_string();
    reply["mode"] = nonce ? "create" : "status";
    reply["nonce"] = nonce ? core::Json(nonce->to_string()) : core::Json(nullptr);
    reply["wire"] = std::move(*wire);
    return reply;
}

// The nonce of a prepared exercise: kept for the scope it was issued to
// while it lives, new for a first preparation or another scope. A lapsed one
// removes the prepared row ("deadline"), or keeps its entry when the row
// cannot be removed (the removal's code).
std::expected<core::Uuid, HostFailureKind> take_exercise_nonce(ExerciseHost& host, const core::OwnerScope& scope,
                                                               const core::Uuid& operation) {
    const std::lock_guard lock(host.nonce_mutex);
    const core::MonotonicTime now = host.clock().monotonic_now();
    auto found = host.nonces.find(operation);
    if (found == host.nonces.end() || found->second.scope != scope) {
        ExerciseNonce issued{.scope = scope, .expiry = now + kExerciseNonceLife, .nonce = core::new_uuid_v4()};
        host.nonces.insert_or_assign(operation, issued);
        return issued.nonce;
    }
    if (now >= found->second.expiry) {
        if (!host.journal()) return std::unexpected(host.journal().error());
        ZV_TRY(workspace::discard_prepared_intention(*host.journal(), scope, operation));
        host.nonces.erase(found);
        return std::unexpected(HostFailureKind::deadline);
    }
    return found->second.nonce;
}

// The live scope must still be the request's.
core::async::Task<std::expected<void, HostFailureKind>> scope_still_live(const HistoricalWork& work) {
    const core::OwnerScope live = co_await sync::current_owner_scope(*work.sync, work.workspace);
    if (live != work.scope) co_return std::unexpected(HostFailureKind::scope_changed);
    co_return std::expected<void, HostFailureKind>{};
}

// The exercise proved under the admitted command's scope and budget, with
// the scope still live after it.
core::async::Task<std::expected<ExerciseWireRequest, HostFailureKind>> proved_exercise(
    const PrepareHistoricalExerciseRequest& request, const HistoricalWork& work, const LapReadServices& laps,
    bool budget_first) {
    ZV_CO_TRY(auto built, co_await build_exercise_from_selection(request, work.scope, work.budget, laps));
    const bool budget_over = !telemetry::check_read_budget(work.budget);
    if (budget_first && budget_over) co_return std::unexpected(HostFailureKind::cancelled);
    ZV_CO_TRY_VOID(co_await scope_still_live(work));
    if (budget_over) co_return std::unexpected(HostFailureKind::cancelled);
    co_return built;
}

// What a proved exercise is taken on to in the journal, under the scope.
using ExerciseJournalStep =
    std::function<ExerciseAnswer(ExerciseHost&, const core::OwnerScope&, const ExerciseWireRequest&)>;

// The frame both commands that read the lap run in: admitted under the
// operation lock, the exercise proved, then `step` on the blocking pool.
core::async::Task<ExerciseCommandReply> run_proved_exercise_command(PrepareHistoricalExerciseRequest request,
                                                                    std::string window_label,
                                                                    ExerciseServices services, bool budget_first,
                                                                    ExerciseJournalStep step) {
    auto host = services.exercise;
    // The journal step keeps the operation lock to its end, also when the
    // command has already ended without it (cancelled, out of time).
    auto lock = std::make_shared<std::shared_ptr<void>>();
    auto work = [request, laps = services.laps, host, budget_first, lock,
                 step = std::move(step)](HistoricalWork work) -> core::async::Task<HistoricalAnswer> {
        // Held here, so that a refusal lets the lock go before its answer
        // is seen: the next command must not find it taken.
        auto held = std::move(*lock);
        ZV_CO_TRY(auto built, co_await proved_exercise(request, work, laps, budget_first));
        if (!host->journal()) co_return std::unexpected(host->journal().error());
        auto job = [host, step, held = std::move(held), scope = work.scope, built = std::move(built)]() mutable {
            auto answer = step(*host, scope, built);
            // Let go before the answer is handed back, not when the pool
            // drops the finished job some time after.
            held.reset();
            return answer;
        };
        co_return co_await core::async::run_blocking(laps.blocking, std::move(job));
    };
    HistoricalCommand command{
        .window_label = std::move(window_label),
        .scope = request.scope,
        .request_id = request.request_id,
        .further_ids = {},
        .checks = {},
        .work = std::move(work),
        .hold = [host, lock]() -> std::expected<std::shared_ptr<void>, HostFailureKind> {
            *lock = try_lock_exercise_operations(host);
            if (!*lock) return std::unexpected(HostFailureKind::busy);
            return *lock;
        },
    };
    co_return exercise_reply(co_await run_historical_command(std::move(services.historical), std::move(command)));
}

}  // namespace

std::shared_ptr<void> try_lock_exercise_operations(const std::shared_ptr<ExerciseHost>& host) {
    if (host->operation_held_.exchange(true)) return nullptr;
    return std::shared_ptr<void>(host.get(), [host](void*) { host->operation_held_.store(false); });
}

std::expected<HistoricalExerciseRequest, core::JsonError> read_historical_exercise_request(const core::Json& value) {
    return read_historical_exercise_fields(ZV_TRY(core::Record::read(value, kExerciseRequestShape)));
}

std::expected<HistoricalExerciseRequest, core::JsonError> read_historical_exercise_fields(const core::Record& record) {
    HistoricalExerciseRequest request;
    request.schema_version = ZV_TRY(record.get<std::uint8_t>("schemaVersion"));
    request.scope = ZV_TRY(workspace::read_page_scope_input(*ZV_TRY(record.require("scope"))));
    request.request_id = ZV_TRY(record.get<std::string>("requestId"));
    request.operation_id = ZV_TRY(record.get<std::string>("operationId"));
    return request;
}

core::async::Task<ExerciseCommandReply> prepare_historical_exercise(PrepareHistoricalExerciseRequest request,
                                                                    std::string window_label,
                                                                    ExerciseServices services) {
    if (window_label != core::kMainWindowLabel || request.schema_version != 1) {
        co_return std::unexpected(exercise_not_applied(HostFailureKind::permission_denied));
    }
    auto step = [](ExerciseHost& host, const core::OwnerScope& scope,
                   const ExerciseWireRequest& built) -> ExerciseAnswer {
        const auto stored = ZV_TRY(workspace::prepare_intention(*host.journal(), scope, built));
        if (stored.dispatched) return prepared_exercise_reply(scope, stored.request, std::nullopt);
        const auto nonce = ZV_TRY(take_exercise_nonce(host, scope, stored.request.operation_id));
        return prepared_exercise_reply(scope, stored.request, nonce);
    };
    co_return co_await run_proved_exercise_command(std::move(request), std::move(window_label), std::move(services),
                                                   true, step);
}

core::async::Task<ExerciseCommandReply> get_historical_exercise_pending(PrepareHistoricalExerciseRequest request,
                                                                        std::string window_label,
                                                                        ExerciseServices services) {
    // Unlike the other exercise commands, a call from another window is
    // "invalidData" here, as are a schema and a zone the lookup cannot serve.
    if (window_label != core::kMainWindowLabel || request.schema_version != 1 ||
        request.zone_index > workspace::kExerciseMaxZoneIndex) {
        co_return std::unexpected(exercise_not_applied(HostFailureKind::invalid_data));
    }
    auto step = [](ExerciseHost& host, const core::OwnerScope& scope,
                   const ExerciseWireRequest& built) -> ExerciseAnswer {
        const auto dispatched = ZV_TRY(workspace::find_dispatched_intention(*host.journal(), scope, built.session_id,
                                                                            built.lap_id, built.zone_index));
        if (!dispatched) return core::Json(nullptr);
        return prepared_exercise_reply(scope, *dispatched, std::nullopt);
    };
    co_return co_await run_proved_exercise_command(std::move(request), std::move(window_label), std::move(services),
                                                   false, step);
}

core::async::Task<ExerciseCommandReply> ack_historical_exercise(HistoricalExerciseRequest request,
                                                                std::string window_label, ExerciseServices services) {
    using Failure = std::unexpected<core::Json>;
    if (window_label != core::kMainWindowLabel || request.schema_version != 1) {
        co_return Failure(exercise_not_applied(HostFailureKind::permission_denied));
    }
    auto scope = workspace::owner_scope_from_input(request.scope);
    if (!scope) co_return Failure(exercise_not_applied(scope.error()));
    // The request id names no run here: nothing is admitted, raced or timed.
    const auto request_id = core::parse_rfc4122_uuid(request.request_id);
    const auto operation = core::parse_rfc4122_uuid(request.operation_id);
    if (!request_id || !operation) co_return Failure(exercise_not_applied(HostFailureKind::invalid_data));
    auto host = services.exercise;
    const auto held = try_lock_exercise_operations(host);
    if (!held) co_return Failure(exercise_not_applied(HostFailureKind::busy));
    const auto& index = services.historical.index;
    if (!index || !index->identity.available()) {
        co_return Failure(exercise_not_applied(HostFailureKind::workspace_unavailable));
    }
    const core::OwnerScope live =
        co_await sync::current_owner_scope(*services.historical.sync, *index->identity.workspace);
    if (live != *scope) co_return Failure(exercise_not_applied(HostFailureKind::scope_changed));
    if (!host->journal()) co_return Failure(exercise_not_applied(host->journal().error()));
    auto job = [host, scope = *scope, operation = *operation]() -> ExerciseAnswer {
        const auto stored = ZV_TRY(workspace::read_intention(*host->journal(), scope, operation));
        const std::lock_guard completed_lock(host->completed_mutex);
        const auto completed = host->completed.find(operation);
        if (completed == host->completed.end() || completed->second.scope != scope ||
            !workspace::is_same_exercise(completed->second.request, stored.request)) {
            return std::unexpected(HostFailureKind::denied);
        }
        const std::lock_guard nonce_lock(host->nonce_mutex);
        ZV_TRY(workspace::delete_intention(*host->journal(), scope, operation));
        host->completed.erase(completed);
        host->nonces.erase(operation);
        return core::Json(nullptr);
    };
    co_return exercise_reply(co_await core::async::run_blocking(services.laps.blocking, std::move(job)));
}

}  // namespace zv::commands
