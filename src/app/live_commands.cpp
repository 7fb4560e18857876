#include "app/live_commands.hpp"

#include "analysis/fuel_pit_json.hpp"
#include "analysis/live_strategy_json.hpp"
#include "analysis/strategy_policy.hpp"
#include "core/async_impl.hpp"
#include "core/log.hpp"
#include "core/simulator_kind.hpp"
#include "live_host/live_commands.hpp"
#include "live_host/status_json.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zv::app {

namespace {

using core::async::Task;
using live_host::LiveCommandError;
using live_host::LiveService;
using live_host::LiveStatusResult;

constexpr std::uint8_t kLiveCommandOwner = 6;

// ---- places of the overlay controller, which the live switch moves out of the way ----
// Until the overlay controller exists there is nothing armed to hide or re-arm.

// Disarms the overlays and remembers whether they were armed, for the restart.
void suspend_overlays_for_live_stop() {}
// Disarms the overlays and forgets the resume mark.
void hide_overlays() {}
// Re-arms the overlays when the last live stop found them armed.
void overlay_controller_rearm_after_live_restart() {}

Json rejection(LiveCommandError error) { return Json(live_host::live_command_error_text(error)); }

std::expected<bool, Json> enabled_arg(const Invocation& inv) { return json_arg<bool>(inv, "enabled"); }

std::expected<live::SimulatorKind, Json> sim_arg(const Invocation& inv) { return simulator_kind_arg(inv, "sim"); }

std::expected<std::monostate, Json> no_args(const Invocation&) { return std::monostate{}; }

// Every live command serves the main window only and needs the live service.
std::expected<std::shared_ptr<LiveService>, Json> caller_live_service(const Invocation& call) {
    if (call.window_label != shell::kMainWindowLabel) return std::unexpected(rejection(LiveCommandError::permission_denied));
    auto service = call.app->state().get<LiveService>();
    if (!service) return std::unexpected(invalid_argument(call.command, "host", "state not managed"));
    return service;
}

// A step of a live command on the blocking pool; one that throws is a source error.
template <class Work, class Result = std::invoke_result_t<Work&, LiveService&>>
Task<Result> on_blocking_pool(std::shared_ptr<LiveService> service, Work work) {
    auto job = [service = std::move(service), work = std::move(work)]() -> Result {
        try {
            return work(*service);
        } catch (...) {
            return std::unexpected(LiveCommandError::source_error);
        }
    };
    co_return co_await core::async::run_blocking(core::async::Runtime::shared().blocking_executor(), std::move(job));
}

// The live switch procedure: the main window only, the command's own step
// before, the work on the blocking pool, the step after a success, and the
// status as the reply.
template <class Before, class Work, class After>
Task<Reply> live_switch(Invocation& call, Before before, Work work, After after) {
    auto service = caller_live_service(call);
    if (!service) co_return std::unexpected(std::move(service.error()));
    before();
    const LiveStatusResult result = co_await on_blocking_pool(std::move(*service), std::move(work));
    if (!result) co_return std::unexpected(rejection(result.error()));
    after();
    co_return live_host::live_status_json(*result);
}

void nothing() {}

void set_live_enabled(Invocation&& inv) {
    spawn_command_task(std::move(inv), enabled_arg, [](bool enabled, Invocation& call) -> Task<Reply> {
        return live_switch(
            call,
            [enabled] {
                core::log::event(core::log::logger<"live_host">(), core::log::Level::info, "set_live_enabled",
                                 {{"enabled", enabled}});
                if (!enabled) suspend_overlays_for_live_stop();
            },
            [enabled](LiveService& service) { return live_host::apply_live_enabled(service, enabled); },
            [enabled] {
                if (enabled) overlay_controller_rearm_after_live_restart();
            });
    });
}

void select_live_source(Invocation&& inv) {
    spawn_command_task(std::move(inv), sim_arg, [](live::SimulatorKind sim, Invocation& call) -> Task<Reply> {
        return live_switch(
            call, hide_overlays, [sim](LiveService& service) { return live_host::apply_live_source(service, sim); },
            nothing);
    });
}

void get_live_snapshot(Invocation&& inv) {
    spawn_command_task(std::move(inv), no_args, [](std::monostate, Invocation& call) -> Task<Reply> {
        return live_switch(call, nothing, live_host::read_live_snapshot, nothing);
    });
}

// The policy argument in its JSON form; one that does not read is the shell's invalid argument.
std::expected<analysis::StrategyPolicy, Json> policy_arg(const Invocation& inv) {
    const auto it = inv.args.find("policy");
    if (it == inv.args.end()) return std::unexpected(invalid_argument(inv.command, "policy", "missing required key"));
    auto policy = analysis::read_strategy_policy(*it);
    if (!policy) return std::unexpected(invalid_argument(inv.command, "policy", policy.error().message));
    return std::move(*policy);
}

constexpr std::chrono::seconds kLiveReadBudget{2};

// The fuel-stop strategy under the caller's policy: one computation at a
// time under a two-second budget, refused rather than queued.
void get_live_strategy(Invocation&& inv) {
    spawn_command_task(std::move(inv), policy_arg, [](analysis::StrategyPolicy policy, Invocation& call) -> Task<Reply> {
        auto service = caller_live_service(call);
        if (!service) co_return std::unexpected(std::move(service.error()));
        if (!analysis::is_valid_strategy_policy(policy)) co_return std::unexpected(rejection(LiveCommandError::source_error));
        auto permit = (*service)->try_take_owner_permit();
        if (!permit) co_return std::unexpected(rejection(LiveCommandError::owner_busy));
        telemetry::ReadBudget budget;
        budget.deadline = std::chrono::steady_clock::now() + kLiveReadBudget;
        const auto publication = live_host::live_publication(**service);
        if (!publication) co_return std::unexpected(rejection(LiveCommandError::source_error));
        // The work holds the permit until it ends; built before the await so no
        // temporary with captures lives inside the await expression.
        auto work = [policy = std::move(policy), budget, publication = *publication,
                     held = std::make_shared<live_host::LiveOwnerPermit>(std::move(*permit))](LiveService& live) {
            return live_host::read_live_strategy(live, policy, budget, publication);
        };
        auto result = co_await on_blocking_pool(*service, std::move(work));
        budget.cancel.cancel();
        if (!result) co_return std::unexpected(rejection(result.error()));
        co_return analysis::live_strategy_reply_json(*result);
    });
}

// The native fuel and pit observations, null when none are consistent with the live state.
void get_live_competition(Invocation&& inv) {
    spawn_command_task(std::move(inv), no_args, [](std::monostate, Invocation& call) -> Task<Reply> {
        auto service = caller_live_service(call);
        if (!service) co_return std::unexpected(std::move(service.error()));
        const auto observations = co_await on_blocking_pool(*service, live_host::read_live_competition);
        if (!observations) co_return std::unexpected(rejection(observations.error()));
        if (!*observations) co_return Json(nullptr);
        co_return analysis::fuel_pit_observations_json(**observations);
    });
}

// Whether Le Mans Ultimate overlays may be admitted and whether live
// observation refused the running game build; changes nothing.
void get_lmu_overlay_support(Invocation&& inv) {
    spawn_command_task(std::move(inv), no_args, [](std::monostate, Invocation& call) -> Task<Reply> {
        auto service = caller_live_service(call);
        if (!service) co_return std::unexpected(std::move(service.error()));
        const LiveStatusResult status = co_await on_blocking_pool(*service, live_host::read_live_snapshot);
        if (!status) co_return std::unexpected(rejection(status.error()));
        // The gate is asked on the pool as well; a step that fails is a source error.
        const std::optional<bool> can_admit = co_await core::async::run_blocking(
            core::async::Runtime::shared().blocking_executor(), []() -> std::optional<bool> {
                try {
                    return live_host::lmu_admission_allowed();
                } catch (...) {
                    return std::nullopt;
                }
            });
        if (!can_admit) co_return std::unexpected(rejection(LiveCommandError::source_error));
        co_return Json{{"canAdmit", *can_admit}, {"buildRefused", live_host::lmu_build_refused(*status)}};
    });
}

}  // namespace

std::vector<CommandRow> live_command_rows() {
    return {
        {"set_live_enabled", kLiveCommandOwner, ExecutionClass::task, set_live_enabled,
         {.summary = "Starts or stops live observation of the selected simulator.",
          .args = "enabled: bool",
          .answer = "LiveStatus after the change; rejects with \"permissionDenied\", \"sourceUnavailable\" (quitting), "
                    "\"previousWorkerStillStopping\", \"deadlineExceeded\" or \"sourceError\""}},
        {"select_live_source", kLiveCommandOwner, ExecutionClass::task, select_live_source,
         {.summary = "Chooses the simulator to observe (\"iracing\" or \"lmu\"); a running observation moves to "
                     "it, a stopped one stays stopped.",
          .args = "sim: SimulatorKind",
          .answer = "LiveStatus after the change; rejects with \"permissionDenied\", \"sourceUnavailable\" "
                    "(quitting), \"previousWorkerStillStopping\" or \"sourceError\""}},
        {"get_live_snapshot", kLiveCommandOwner, ExecutionClass::task, get_live_snapshot,
         {.summary = "The current live status.",
          .answer = "LiveStatus; rejects with \"permissionDenied\" or \"sourceError\""}},
        {"get_live_strategy", kLiveCommandOwner, ExecutionClass::task, get_live_strategy,
         {.summary = "The fuel and pit-stop strategy of the live session under the policy sent, computed on request.",
          .args = "policy: StrategyPolicy",
          .answer = "LiveStrategyReply; rejects with \"permissionDenied\", \"ownerBusy\", \"deadlineExceeded\" or "
                    "\"sourceError\" (also for a policy that fails validation)"}},
        {"get_live_competition", kLiveCommandOwner, ExecutionClass::task, get_live_competition,
         {.summary = "The native fuel and pit observations of the live session: fuel, tank and energy readings, "
                     "per-lap consumption windows, pit lane visits, session limits and what limits them.",
          .answer = "FuelPitObservations, or null when no observation is consistent with the live state; rejects "
                    "with \"permissionDenied\" or \"sourceError\""}},
        {"get_lmu_overlay_support", kLiveCommandOwner, ExecutionClass::task, get_lmu_overlay_support,
         {.summary = "Whether Le Mans Ultimate overlays may be admitted, and whether live observation refused the "
                     "running game build.",
          .answer = "{canAdmit: bool, buildRefused: bool}; rejects with \"permissionDenied\" or \"sourceError\""}},
    };
}

}  // namespace zv::app
