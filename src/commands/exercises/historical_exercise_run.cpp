#include "commands/exercises/historical_exercise_run.hpp"

#include "core/async_impl.hpp"
#include "core/main_window.hpp"
#include "core/try.hpp"
#include "engineer/historical_exercise_request.hpp"
#include "sync/account/auth.hpp"
#include "workspace/intentions_journal.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace zv::commands {

namespace {

using workspace::ExerciseWireRequest;

constexpr std::array<std::string_view, 5> kExecuteRequestFields{"schemaVersion", "scope", "requestId",
                                                                "operationId", "nonce"};
constexpr core::RecordShape kExecuteRequestShape{.name = "ExecuteHistoricalExerciseRequest",
                                                 .fields = kExecuteRequestFields, .allow_array = false};

enum class ExerciseRunMode : std::uint8_t { execute, status };

// What one run of the exchange shares between its frame and its work: the
// mark raised as the request leaves, and the failure the work ended with
// (the frame's own ends are read from the frame's answer).
struct ExerciseRunState {
    std::shared_ptr<std::atomic<bool>> dispatched = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex;
    std::optional<HistoricalCommandError> failure;
};

struct ExerciseRunInputs {
    ExerciseRunMode mode = ExerciseRunMode::status;
    core::Uuid operation;
    // The execution's nonce text, read only once the row is known prepared.
    std::string nonce;
};

// A local failure: "uncertain" once the request may have reached the server.
HistoricalCommandError run_failure(telemetry::HostFailureKind kind, const ExerciseRunState& state) {
    return new_historical_command_error(kind, state.dispatched->load());
}

// The end of the run's budget as the budget itself names it ("cancelled" or
// "deadline"), none while it holds.
std::optional<telemetry::HostFailureKind> exercise_budget_end(const telemetry::ReadBudget& budget) {
    if (auto held = telemetry::check_read_budget(budget); !held) return telemetry::host_failure_of(held.error());
    return std::nullopt;
}

// The nonce presented for a prepared row, used up: the entry must be the
// scope's and hold this nonce; a lapsed one removes the row ("deadline");
// then the entry gets a new nonce and the row is marked dispatched, under
// the registry's lock.
std::expected<void, telemetry::HostFailureKind> spend_exercise_nonce(ExerciseHost& host,
                                                                    const core::OwnerScope& scope,
                                                                    const core::Uuid& operation,
                                                                    const std::string& nonce_text) {
    using telemetry::HostFailureKind;
    const auto nonce = core::parse_rfc4122_uuid(nonce_text);
    if (!nonce) return std::unexpected(HostFailureKind::invalid_data);
    const std::lock_guard lock(host.nonce_mutex);
    const auto found = host.nonces.find(operation);
    if (found == host.nonces.end() || found->second.scope != scope || found->second.nonce != *nonce) {
        return std::unexpected(HostFailureKind::denied);
    }
    if (host.clock().monotonic_now() >= found->second.expiry) {
        ZV_TRY(workspace::discard_prepared_intention(*host.journal(), scope, operation));
        host.nonces.erase(found);
        return std::unexpected(HostFailureKind::deadline);
    }
    found->second.nonce = core::new_uuid_v4();
    return workspace::set_intention_state(*host.journal(), scope, operation, true);
}

// The work of an admitted run, from the journal row to the reply. A failure
// is left in the state and answered as null.
core::async::Task<std::expected<core::Json, HistoricalCommandError>> exercise_exchange_work(
    ExerciseRunInputs inputs, HistoricalWork work, ExerciseServices services, std::shared_ptr<ExerciseRunState> state) {
    using Failure = std::unexpected<HistoricalCommandError>;
    using telemetry::HostFailureKind;
    auto host = services.exercise;
    if (!host->journal()) co_return Failure(run_failure(host->journal().error(), *state));
    const auto blocking = services.laps.blocking;
    auto read = [host, scope = work.scope, id = inputs.operation] {
        return workspace::read_intention(*host->journal(), scope, id);
    };
    auto stored = co_await core::async::run_blocking(blocking, std::move(read));
    if (!stored) co_return Failure(run_failure(stored.error(), *state));

    const bool execute = inputs.mode == ExerciseRunMode::execute;
    if (!execute && !stored->dispatched) co_return Failure(run_failure(HostFailureKind::invalid_data, *state));
    // Once dispatched, only the status can tell what the server did.
    if (execute && stored->dispatched) {
        co_return Failure(new_historical_command_error(HostFailureKind::content_changed, true));
    }
    if (execute) {
        auto spend = [host, scope = work.scope, id = inputs.operation, nonce = inputs.nonce] {
            return spend_exercise_nonce(*host, scope, id, nonce);
        };
        auto spent = co_await core::async::run_blocking(blocking, std::move(spend));
        if (!spent) co_return Failure(run_failure(spent.error(), *state));
    }

    // Only this copy names the action; the journal keeps the text it stored.
    ExerciseWireRequest record = std::move(stored->request);
    record.action = execute ? workspace::ExerciseAction::create : workspace::ExerciseAction::status;
    if (auto ended = exercise_budget_end(work.budget)) co_return Failure(run_failure(*ended, *state));

    auto answer = co_await engineer::request_historical_exercise(services.engineer, work.sync, work.scope, record,
                                                                 work.budget.deadline, state->dispatched, work.over);
    if (!answer) {
        HistoricalCommandError failure{.code = answer.error().error, .uncertain = answer.error().uncertain};
        if (execute && !failure.uncertain) {
            auto restore = [host, scope = work.scope, id = inputs.operation] {
                return workspace::set_intention_state(*host->journal(), scope, id, false);
            };
            auto restored = co_await core::async::run_blocking(blocking, std::move(restore));
            if (!restored) failure = run_failure(restored.error(), *state);
        }
        co_return Failure(std::move(failure));
    }

    const core::OwnerScope live = co_await sync::current_owner_scope(*work.sync, work.workspace);
    if (live != work.scope) co_return Failure(run_failure(HostFailureKind::scope_changed, *state));
    if (!work.scope.owner_id) co_return Failure(run_failure(HostFailureKind::denied, *state));
    if (auto ended = exercise_budget_end(work.budget)) co_return Failure(run_failure(*ended, *state));
    if (answer->state == engineer::ExerciseReplyState::completed) {
        const std::lock_guard lock(host->completed_mutex);
        host->completed.insert_or_assign(inputs.operation, CompletedExercise{work.scope, record});
    }
    co_return serialize_exercise_reply(*answer);
}

// The exchange in the historical frame: the main window and schema 1, the
// scope, the request and operation ids, the registration, the operation
// lock, the workspace, then the work raced against cancel, deadline and an
// account change.
core::async::Task<ExerciseCommandReply> run_exercise_exchange(ExerciseRunMode mode, HistoricalExerciseRequest request,
                                                              std::string nonce, std::string window_label,
                                                              ExerciseServices services) {
    const auto refused = [](HistoricalCommandError error) {
        return std::unexpected(historical_command_error_json(error));
    };
    if (window_label != core::kMainWindowLabel || request.schema_version != 1) {
        co_return refused(new_historical_command_error(telemetry::HostFailureKind::permission_denied, false));
    }
    auto state = std::make_shared<ExerciseRunState>();
    auto host = services.exercise;
    // The frame refuses an operation id that does not parse before the work runs.
    const ExerciseRunInputs inputs{.mode = mode,
                                   .operation = core::parse_rfc4122_uuid(request.operation_id).value_or(core::Uuid{}),
                                   .nonce = std::move(nonce)};
    // Held by the work to its end, also when the frame has already answered.
    auto lock = std::make_shared<std::shared_ptr<void>>();
    auto work = [inputs, services, state, lock](HistoricalWork work) -> core::async::Task<HistoricalAnswer> {
        auto held = std::move(*lock);
        auto answer = co_await exercise_exchange_work(inputs, std::move(work), services, state);
        held.reset();
        if (answer) co_return std::move(*answer);
        const std::lock_guard guard(state->mutex);
        state->failure = std::move(answer.error());
        co_return core::Json(nullptr);
    };
    HistoricalCommand command{
        .window_label = std::move(window_label),
        .scope = request.scope,
        .request_id = request.request_id,
        .further_ids = {request.operation_id},
        .checks = {},
        .work = std::move(work),
        .hold = [host, lock]() -> std::expected<std::shared_ptr<void>, telemetry::HostFailureKind> {
            *lock = try_lock_exercise_operations(host);
            if (!*lock) return std::unexpected(telemetry::HostFailureKind::busy);
            return *lock;
        },
    };
    auto answer = co_await run_historical_command(services.historical, std::move(command));
    if (!answer) co_return refused(new_historical_command_error(answer.error(), state->dispatched->load()));
    const std::lock_guard guard(state->mutex);
    if (state->failure) co_return refused(*state->failure);
    co_return std::move(*answer);
}

}  // namespace

std::expected<ExecuteHistoricalExerciseRequest, core::JsonError> read_execute_historical_exercise_request(
    const core::Json& value) {
    const auto record = ZV_TRY(core::Record::read(value, kExecuteRequestShape));
    return ExecuteHistoricalExerciseRequest{.exercise = ZV_TRY(read_historical_exercise_fields(record)),
                                            .nonce = ZV_TRY(record.get<std::string>("nonce"))};
}

core::Json serialize_exercise_reply(const engineer::HistoricalExerciseReply& reply) {
    core::Json out = core::Json::object();
    out["schemaVersion"] = reply.schema_version;
    out["contract"] = reply.contract;
    out["ownerId"] = reply.owner_id.to_string();
    out["operationId"] = reply.operation_id.to_string();
    out["sessionId"] = reply.session_id.to_string();
    out["lapId"] = reply.lap_id.to_string();
    out["state"] = reply.state == engineer::ExerciseReplyState::completed ? "completed" : "unconfirmed";
    if (reply.exercise) {
        const engineer::ExerciseSummary& exercise = *reply.exercise;
        out["exercise"] = core::Json{{"id", exercise.id},
                                     {"name", exercise.name},
                                     {"duration", exercise.duration},
                                     {"tolerance", exercise.tolerance},
                                     {"curvePoints", exercise.curve_points}};
    } else {
        out["exercise"] = nullptr;
    }
    return out;
}

core::async::Task<ExerciseCommandReply> execute_historical_exercise(ExecuteHistoricalExerciseRequest request,
                                                                    std::string window_label,
                                                                    ExerciseServices services) {
    co_return co_await run_exercise_exchange(ExerciseRunMode::execute, std::move(request.exercise),
                                             std::move(request.nonce), std::move(window_label), std::move(services));
}

core::async::Task<ExerciseCommandReply> get_historical_exercise_status(HistoricalExerciseRequest request,
                                                                       std::string window_label,
                                                                       ExerciseServices services) {
    co_return co_await run_exercise_exchange(ExerciseRunMode::status, std::move(request), {},
                                             std::move(window_label), std::move(services));
}

}  // namespace zv::commands
