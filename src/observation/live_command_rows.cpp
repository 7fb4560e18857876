/*
 * Implements the live IPC commands and lists them in one table of rows. A handler parses its
 * argument through spawn_command_task, then its body checks the calling window, obtains the
 * services it needs and moves the real work to the blocking pool. Shared procedures carry most
 * commands: live_switch for status changes, live_read for budgeted kernel reads, live_objective
 * and strategy_policy_command for the two stateful features. Budgeted reads and objective commands
 * take a permit without waiting, so a second request is refused rather than queued. Results come
 * back as JSON, and failures as the JSON refusal of their command family.
 */
#include "observation/live_services.hpp"

#include "core/async_impl.hpp"
#include "core/log.hpp"
#include "core/main_window.hpp"
#include "core/simulator_kind.hpp"
#include "core/try.hpp"
#include "ipc/command.hpp"
#include "kernel/fuel/fuel_pit_json.hpp"
#include "observation/live_analysis_reads.hpp"
#include "observation/live_commands.hpp"
#include "observation/status_json.hpp"
#include "strategy/live_strategy_json.hpp"
#include "strategy/strategy_policy.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zv::observation {

namespace {

using core::Json;
using core::async::Task;
using ipc::CommandOwner;
using ipc::ExecutionClass;
using ipc::Invocation;
using ipc::Reply;

// Owner of the commands that answer with a LiveCommandError; the policy and objective rows use
// kLiveKernelOwner.
constexpr CommandOwner kLiveCommandOwner = CommandOwner::live_host;

// The refusal is a bare JSON string, so owner_busy reaches the front end as "ownerBusy".
Json rejection(LiveCommandError error) { return Json(live_command_error_text(error)); }

std::expected<bool, Json> enabled_arg(const Invocation& inv) { return ipc::json_arg<bool>(inv, "enabled"); }

std::expected<live::SimulatorKind, Json> sim_arg(const Invocation& inv) { return ipc::simulator_kind_arg(inv, "sim"); }

// Stands in as the parser of commands without arguments: it cannot fail, and the monostate only
// fills the body's first parameter.
std::expected<std::monostate, Json> no_args(const Invocation&) { return std::monostate{}; }

// Every live command serves the main window only and needs the live service.
std::expected<std::shared_ptr<LiveService>, Json> caller_live_service(const LiveServices& services,
                                                                      const Invocation& call) {
    // The window is checked before the service is looked up, so another window gets
    // permissionDenied whether or not the service exists.
    if (call.window_label != core::kMainWindowLabel) return std::unexpected(rejection(LiveCommandError::permission_denied));
    return ipc::held_arg(services.service, call, "host");
}

// A step of a live command on the blocking pool; one that throws is a source error.
template <class Work, class Result = std::invoke_result_t<Work&, LiveService&>>
Task<Result> on_blocking_pool(std::shared_ptr<LiveService> service, Work work) {
    // The job owns a share of the service, which keeps the service alive until the work ends even
    // if nobody is waiting for it any more. It is mutable so that a work can move its own captures
    // out, as the permit holders below do.
    auto job = [service = std::move(service), work = std::move(work)]() mutable -> Result {
        try {
            return work(*service);
        } catch (...) {
            // Result has to be an expected whose error can be built from LiveCommandError,
            // otherwise this line does not compile for the work in question.
            return std::unexpected(LiveCommandError::source_error);
        }
    };
    co_return co_await core::async::run_blocking(core::async::Runtime::shared().blocking_executor(), std::move(job));
}

// The live switch procedure: the main window only, the command's own step
// before, the work on the blocking pool, the step after a success, and the
// status as the reply.
template <class Before, class Work, class After>
Task<Reply> live_switch(const LiveServices& services, Invocation& call, Before before, Work work, After after) {
    // A refusal ends the command here, so neither the step before nor the work runs for a caller
    // that is turned away. The coroutine keeps services and call by reference, so both must
    // outlive the task.
    ZV_CO_TRY(auto service, caller_live_service(services, call));
    before();
    // The step before has already taken effect at this point and is not undone when the work
    // fails; only the step after depends on success.
    const LiveStatusResult result = co_await on_blocking_pool(std::move(service), std::move(work));
    if (!result) co_return std::unexpected(rejection(result.error()));
    after();
    co_return live_status_json(*result);
}

// Fills the before or after slot of live_switch for commands that have no such step.
void nothing() {}

// Overlay handling is deliberately lopsided around the switch. Turning observation off hides the
// overlays first, even if the switch then fails; turning it on rearms them only once the switch
// has succeeded. With enabled false the order is log, hide, apply, reply; with enabled true it is
// log, apply, rearm, reply.
void set_live_enabled(LiveServices& services, Invocation&& inv) {
    ipc::spawn_command_task(std::move(inv), enabled_arg, [&services](bool enabled, Invocation& call) -> Task<Reply> {
        return live_switch(
            services, call,
            [enabled, &services] {
                core::log::event(core::log::logger<"live_host">(), core::log::Level::info, "set_live_enabled",
                                 {{"enabled", enabled}});
                // The overlay hooks are optional, and an unset one is skipped, since calling an
                // empty std::function would throw.
                if (!enabled && services.app.hide_overlays_until_restart) services.app.hide_overlays_until_restart();
            },
            [enabled](LiveService& service) { return apply_live_enabled(service, enabled); },
            [enabled, &services] {
                if (enabled && services.app.rearm_overlays) services.app.rearm_overlays();
            });
    });
}

// The argument is parsed before the body runs, so an unreadable sim is refused ahead of the window
// check. The overlays are hidden before the source changes and this command does not bring them
// back, whether or not the change succeeds.
void select_live_source(LiveServices& services, Invocation&& inv) {
    ipc::spawn_command_task(std::move(inv), sim_arg, [&services](live::SimulatorKind sim, Invocation& call) -> Task<Reply> {
        return live_switch(
            services, call,
            [&services] {
                if (services.app.hide_overlays) services.app.hide_overlays();
            },
            [sim](LiveService& service) { return apply_live_source(service, sim); }, nothing);
    });
}

// Uses the switch procedure with both steps empty, which leaves the window check, the read on the
// pool and the status reply. It takes no owner permit, so it does not answer ownerBusy while a
// budgeted read is running.
void get_live_snapshot(LiveServices& services, Invocation&& inv) {
    ipc::spawn_command_task(std::move(inv), no_args, [&services](std::monostate, Invocation& call) -> Task<Reply> {
        return live_switch(services, call, nothing, read_live_snapshot, nothing);
    });
}

// The policy argument in its JSON form; one that does not read is the shell's invalid argument.
std::expected<strategy::StrategyPolicy, Json> policy_arg(const Invocation& inv) {
    return ipc::record_arg(inv, "policy", strategy::read_strategy_policy);
}

// Shared by the strategy, the live reads and the objective commands. Each turns it into an
// absolute deadline before queueing its work, so time spent waiting for a pool thread counts
// against the two seconds.
constexpr std::chrono::seconds kLiveReadBudget{2};

// The fuel-stop strategy under the caller's policy: one computation at a
// time under a two-second budget, refused rather than queued.
void get_live_strategy(LiveServices& services, Invocation&& inv) {
    ipc::spawn_command_task(std::move(inv), policy_arg, [&services](strategy::StrategyPolicy policy, Invocation& call) -> Task<Reply> {
        ZV_CO_TRY(auto service, caller_live_service(services, call));
        // Checked before the permit is taken, so an invalid policy is refused as sourceError even
        // while another read is running, and never occupies the permit.
        if (!strategy::is_valid_strategy_policy(policy)) co_return std::unexpected(rejection(LiveCommandError::source_error));
        // From here on the permit object owns the slot, so the early return below, for a missing
        // publication, also gives it back.
        auto permit = service->try_take_owner_permit();
        if (!permit) co_return std::unexpected(rejection(LiveCommandError::owner_busy));
        telemetry::ReadBudget budget;
        budget.deadline = std::chrono::steady_clock::now() + kLiveReadBudget;
        // Read before the work is queued and carried into it, so the computation starts from the
        // publication at the time of the request and not from whatever is current when a pool
        // thread becomes free.
        const auto publication = live_publication(*service);
        if (!publication) co_return std::unexpected(rejection(LiveCommandError::source_error));
        // The work holds the permit until it ends; built before the await so no
        // temporary with captures lives inside the await expression.
        auto work = [policy = std::move(policy), budget, publication = *publication,
                     held = std::make_shared<LiveOwnerPermit>(std::move(*permit))](LiveService& live) mutable {
            // Given back as the work ends, before its answer reaches the caller.
            const auto given_back = std::move(held);
            // The local given_back is destroyed after the return value has been built, so the
            // permit covers the whole computation.
            return read_live_strategy(live, policy, budget, publication);
        };
        auto result = co_await on_blocking_pool(service, std::move(work));
        // Raised before the result is looked at, so a failed computation cancels its budget just
        // as a successful one does.
        budget.cancel.cancel();
        if (!result) co_return std::unexpected(rejection(result.error()));
        co_return strategy::live_strategy_reply_json(*result);
    });
}

// The native fuel and pit observations, null when none are consistent with the live state.
void get_live_competition(LiveServices& services, Invocation&& inv) {
    ipc::spawn_command_task(std::move(inv), no_args, [&services](std::monostate, Invocation& call) -> Task<Reply> {
        ZV_CO_TRY(auto service, caller_live_service(services, call));
        const auto observations = co_await on_blocking_pool(service, read_live_competition);
        // Three outcomes are told apart: a failed read is rejected, a read that found nothing
        // consistent answers null, and the rest is serialized. The outer test is for the expected,
        // the inner one for the optional inside it.
        if (!observations) co_return std::unexpected(rejection(observations.error()));
        if (!*observations) co_return Json(nullptr);
        co_return kernel::fuel_pit_observations_json(**observations);
    });
}

// Whether Le Mans Ultimate overlays may be admitted and whether live
// observation refused the running game build; changes nothing.
void get_lmu_overlay_support(LiveServices& services, Invocation&& inv) {
    ipc::spawn_command_task(std::move(inv), no_args, [&services](std::monostate, Invocation& call) -> Task<Reply> {
        ZV_CO_TRY(auto service, caller_live_service(services, call));
        const LiveStatusResult status = co_await on_blocking_pool(service, read_live_snapshot);
        if (!status) co_return std::unexpected(rejection(status.error()));
        // The gate is asked on the pool as well; a step that fails is a source error.
        const std::optional<bool> can_admit = co_await core::async::run_blocking(
            core::async::Runtime::shared().blocking_executor(), []() -> std::optional<bool> {
                // The optional separates a gate that answered no, which is a valid reply, from a
                // gate that threw, which becomes a sourceError rejection. Returning plain false
                // for both would hide the failure.
                try {
                    return lmu_admission_allowed();
                } catch (...) {
                    return std::nullopt;
                }
            });
        if (!can_admit) co_return std::unexpected(rejection(LiveCommandError::source_error));
        // The two fields come from separate sources, the admission gate and the status read above,
        // so neither can be derived from the other.
        co_return Json{{"canAdmit", *can_admit}, {"buildRefused", lmu_build_refused(*status)}};
    });
}

// Calls `give_back` when the last copy is dropped: a permit handed to a work
// returns when the work ends, or when the work is dropped without running.
std::shared_ptr<void> held_until_dropped(std::function<void()> give_back) {
    // A shared_ptr built from nullptr with a deleter still owns a control block, so the deleter
    // runs when the last copy goes even though the pointer is null. Testing this pointer for null
    // therefore says nothing about whether the permit is held. Since it runs as a deleter,
    // give_back must not throw.
    return std::shared_ptr<void>(nullptr, [give_back = std::move(give_back)](void*) { give_back(); });
}

// The live read procedure: the main window only, the live service's one read
// permit taken without waiting, a 2-second budget, the work on the blocking
// pool. The permit travels with the work and is returned when the work ends;
// the budget's cancel flag is raised once the wait is over, whatever ended it.
template <class Work>
Task<Reply> live_read(const LiveServices& services, Invocation& call, Work work) {
    ZV_CO_TRY(auto service, caller_live_service(services, call));
    // Taken after the caller check, so a refused window cannot occupy the permit. The same permit
    // serves get_live_strategy, which means a strategy computation and a live read exclude each
    // other.
    auto owner = service->try_take_owner_permit();
    if (!owner) co_return std::unexpected(rejection(LiveCommandError::owner_busy));
    telemetry::ReadBudget budget;
    budget.deadline = std::chrono::steady_clock::now() + kLiveReadBudget;
    // The budget is copied into the job while the original stays in the coroutine frame, where it
    // is cancelled after the wait. The permit moves into the job, so dropping the job without
    // running it also releases the permit.
    auto job = [budget, work = std::move(work),
                permit = std::make_shared<LiveOwnerPermit>(std::move(*owner))](
                   LiveService& live) mutable -> LiveJsonResult {
        // Given back as the work ends, before its answer reaches the caller.
        const auto given_back = std::move(permit);
        return work(live, budget);
    };
    LiveJsonResult result = co_await on_blocking_pool(service, std::move(job));
    // Comes before the error check so that it is reached on both outcomes.
    budget.cancel.cancel();
    if (!result) co_return std::unexpected(rejection(result.error()));
    co_return std::move(*result);
}

void get_live_analysis_blocks(LiveServices& services, Invocation&& inv) {
    ipc::spawn_command_task(std::move(inv), no_args, [&services](std::monostate, Invocation& call) -> Task<Reply> {
        return live_read(services, call, read_live_analysis_blocks);
    });
}

// Lets a plain function that returns a Task refuse early: the caller still receives a task to
// await, and it ends with the given refusal.
Task<Reply> refused_at_once(Json refusal) { co_return std::unexpected(std::move(refusal)); }

// A live read that also keeps the analysis host's revision: captured before
// the work begins, compared by the work after it.
using HostRevisionRead = LiveJsonResult (*)(LiveService&, const kernel::AnalysisHostState&,
                                                       std::uint64_t, const telemetry::ReadBudget&);

// Not a coroutine itself, so the checks and the capture of the revision happen as soon as it is
// called, before the live_read task starts. If the revision is 7 here and the host moves to 8
// during the computation, the read still receives 7 as captured, along with the host that now says
// 8.
Task<Reply> live_read_with_host_revision(const LiveServices& services, Invocation& call, HostRevisionRead read) {
    // live_read checks the window again, but without this test another window would first learn
    // whether the analysis host exists.
    if (call.window_label != core::kMainWindowLabel) {
        return refused_at_once(rejection(LiveCommandError::permission_denied));
    }
    auto host = ipc::held_arg(services.analysis_host, call, "state");
    if (!host) return refused_at_once(std::move(host.error()));
    // The acquire load keeps later reads in this thread from being ordered before it, so the
    // captured revision is not newer than the state the work goes on to read.
    const std::uint64_t captured = (*host)->revision.load(std::memory_order_acquire);
    // The host handle moves into the work, which keeps the state referenced for as long as the
    // computation uses it.
    return live_read(services, call, [host = std::move(*host), captured, read](LiveService& service,
                                                                     const telemetry::ReadBudget& budget) {
        return read(service, *host, captured, budget);
    });
}

void get_live_observed_population(LiveServices& services, Invocation&& inv) {
    ipc::spawn_command_task(std::move(inv), no_args, [&services](std::monostate, Invocation& call) -> Task<Reply> {
        return live_read_with_host_revision(services, call, read_live_observed_population);
    });
}

void get_live_scoring_spatial_window(LiveServices& services, Invocation&& inv) {
    ipc::spawn_command_task(std::move(inv), no_args, [&services](std::monostate, Invocation& call) -> Task<Reply> {
        return live_read_with_host_revision(services, call, read_live_scoring_spatial_window);
    });
}

// ---- the live objective ----

constexpr CommandOwner kLiveKernelOwner = CommandOwner::live_kernel;

// Objective commands refuse in their own JSON form, not with the bare strings of LiveCommandError.
Json objective_refusal(kernel::ObjectiveCommandError error) { return kernel::objective_failure_json(error); }

// The objective commands: the main window only, the live host registered
// ("inactive" otherwise), the objective host's one admission permit taken
// without waiting ("busy"), the work on the blocking pool under a 2-second
// budget. The permit travels with the work; a work that fails is "busy".
Task<Reply> live_objective(const LiveServices& services, Invocation& call, kernel::ObjectiveOperation operation) {
    using kernel::ObjectiveCommandError;
    if (call.window_label != core::kMainWindowLabel) {
        co_return std::unexpected(objective_refusal(ObjectiveCommandError::permission_denied));
    }
    auto service = services.service.get();
    auto host = services.objective_host.get();
    auto host_state = services.analysis_host.get();
    // One missing handle is enough for "inactive". The test precedes admission, so this refusal
    // has no permit to return.
    if (!service || !host || !host_state) co_return std::unexpected(objective_refusal(ObjectiveCommandError::inactive));
    // A successful try_admit must be matched by exactly one release_admission, which the holder
    // created below takes care of. This permit belongs to the objective host and is separate from
    // the live service's owner permit, so an objective command can run beside a live read.
    if (!host->try_admit()) co_return std::unexpected(objective_refusal(ObjectiveCommandError::busy));
    telemetry::ReadBudget budget;
    budget.deadline = std::chrono::steady_clock::now() + kLiveReadBudget;
    // The deleter holds its own share of the host, so the host still exists when the admission is
    // released, even if that happens after the command has ended.
    auto admission = held_until_dropped([host] { host->release_admission(); });
    auto job = [service, host, host_state, operation = std::move(operation), budget,
                admission = std::move(admission)]() mutable -> std::expected<Json, kernel::ObjectiveFailure> {
        // Given back as the work ends, before its answer reaches the caller.
        const auto given_back = std::move(admission);
        try {
            // The callbacks refer to the job's own captures, which is sound because inputs is a
            // local used only during the call below. The snapshot callback always returns an
            // engaged optional, whereas the kernel pointer is null when the service has no
            // analysis.
            const kernel::ObjectiveInputs inputs{
                .read_status = [&service] { return std::optional(service->published_live_snapshot()); },
                .kernel = service->analysis() ? service->analysis()->kernel().get() : nullptr,
                .account_epoch = [&host] { return host->account_epoch(); },
                .host_state = host_state.get(),
            };
            return kernel::run_live_objective_work(*host, inputs, operation, budget);
        } catch (...) {
            // Without this catch an exception would leave the job unanswered by the objective
            // error type; the caller sees the same "busy" as for a refused admission.
            return std::unexpected(kernel::ObjectiveFailure(ObjectiveCommandError::busy));
        }
    };
    auto result =
        co_await core::async::run_blocking(core::async::Runtime::shared().blocking_executor(), std::move(job));
    budget.cancel.cancel();
    if (!result) co_return std::unexpected(kernel::objective_failure_json(result.error()));
    co_return std::move(*result);
}

void get_live_objective(LiveServices& services, Invocation&& inv) {
    ipc::spawn_command_task(std::move(inv), no_args, [&services](std::monostate, Invocation& call) -> Task<Reply> {
        return live_objective(services, call, kernel::GetLiveObjective{});
    });
}

// The request reader is a template argument of the parser, so a malformed request is turned down
// before live_objective checks the window or takes the admission.
void set_live_objective(LiveServices& services, Invocation&& inv) {
    ipc::spawn_command_task(
        std::move(inv), ipc::request_arg<kernel::read_objective_set_request>,
        [&services](kernel::ObjectiveSetRequest request, Invocation& call) -> Task<Reply> {
            return live_objective(services, call, std::move(request));
        });
}

void clear_live_objective(LiveServices& services, Invocation&& inv) {
    ipc::spawn_command_task(
        std::move(inv), ipc::request_arg<kernel::read_objective_clear_request>,
        [&services](kernel::ObjectiveClearRequest request, Invocation& call) -> Task<Reply> {
            return live_objective(services, call, request);
        });
}

// ---- the live strategy policy ----

Json strategy_policy_refusal(strategy::StrategyPolicyFailure failure) {
    // Accepts a full failure or a bare StrategyPolicyCommandError, which converts to one, so early
    // refusals and failures of the operation share one JSON form.
    return strategy::strategy_policy_failure_json(failure);
}

// The policy commands: the main window only, the live host with its policy
// slot ("unavailable" otherwise), a 2-second budget within which the
// account's scope is resolved ("deadline"), then the operation on the
// blocking pool within what is left of it.
Task<Reply> strategy_policy_command(const LiveServices& services, Invocation& call,
                                    strategy::StrategyPolicyOperation operation) {
    using strategy::StrategyPolicyCommandError;
    if (call.window_label != core::kMainWindowLabel) {
        co_return std::unexpected(strategy_policy_refusal(StrategyPolicyCommandError::permission_denied));
    }
    auto service = services.service.get();
    auto slot = services.strategy_policy.get();
    // An unset policy_account hook counts the same as a hook that returns no account, and both end
    // as "unavailable".
    auto account = services.app.policy_account ? services.app.policy_account() : std::nullopt;
    if (!service || !slot || !account) {
        co_return std::unexpected(strategy_policy_refusal(StrategyPolicyCommandError::unavailable));
    }
    // Static because the host carries a pointer to it into the job. The job may still be running
    // after a timed wait has given up and this coroutine's frame is gone, so a local clock would
    // leave that pointer dangling.
    static const core::SystemClock policy_clock;
    // One absolute deadline covers both waits. With a budget of 2 s, resolving the owner scope in
    // 1.5 s leaves 0.5 s for the operation on the pool.
    const core::MonotonicTime deadline = policy_clock.monotonic_now() + strategy::kStrategyPolicyBudget;
    const std::optional<core::OwnerScope> owner = co_await account->owner_scope_within(deadline);
    if (!owner) co_return std::unexpected(strategy_policy_refusal(StrategyPolicyCommandError::deadline));

    // The resolver stays empty because the scope was already resolved above and is handed to the
    // operation directly. The account's epoch callback is moved out, so account must not be used
    // for it afterwards.
    strategy::StrategyPolicyHost host{
        .slot = slot,
        .read_live_frame = [service] { return std::optional(service->published_live_snapshot()); },
        .resolve_owner_scope = {},
        .account_epoch = std::move(account->account_epoch),
        .clock = &policy_clock,
    };
    // Everything is captured by value, since the job can outlast the wait for it and must not
    // refer to this coroutine's frame.
    auto job = [host = std::move(host), owner = *owner, deadline,
                operation = std::move(operation)]() -> strategy::StrategyPolicyCommandResult {
        try {
            return strategy::run_strategy_policy_operation(host, owner, deadline, operation);
        } catch (...) {
            return std::unexpected(strategy::StrategyPolicyFailure(StrategyPolicyCommandError::unavailable));
        }
    };
    // Resolving the scope may have used up the budget, which would make the difference negative;
    // it is clamped to zero so that the wait below gets a valid duration.
    const auto left = std::max(deadline - policy_clock.monotonic_now(), std::chrono::steady_clock::duration::zero());
    auto result = co_await core::async::blocking_within(core::async::Runtime::shared().blocking_executor(), left,
                                                        std::move(job));
    // The outer test means that the time ran out, the inner one that the operation finished with a
    // failure of its own. After a timeout the operation may still complete, so "deadline" does not
    // prove that nothing was changed.
    if (!result) co_return std::unexpected(strategy_policy_refusal(StrategyPolicyCommandError::deadline));
    if (!*result) co_return std::unexpected(strategy_policy_refusal(result->error()));
    co_return strategy::strategy_policy_reply_json(**result);
}

void get_live_strategy_policy(LiveServices& services, Invocation&& inv) {
    ipc::spawn_command_task(std::move(inv), no_args, [&services](std::monostate, Invocation& call) -> Task<Reply> {
        return strategy_policy_command(services, call, strategy::GetStrategyPolicy{});
    });
}

// The request is moved into the operation variant that strategy_policy_command takes, so get,
// apply and clear differ only in the alternative they pass.
void apply_live_strategy_policy(LiveServices& services, Invocation&& inv) {
    ipc::spawn_command_task(std::move(inv),
                       ipc::request_arg<strategy::read_apply_strategy_policy_request>,
                       [&services](strategy::ApplyStrategyPolicyRequest request, Invocation& call) -> Task<Reply> {
                           return strategy_policy_command(services, call, std::move(request));
                       });
}

void clear_live_strategy_policy(LiveServices& services, Invocation&& inv) {
    ipc::spawn_command_task(std::move(inv),
                       ipc::request_arg<strategy::read_clear_strategy_policy_request>,
                       [&services](strategy::ClearStrategyPolicyRequest request, Invocation& call) -> Task<Reply> {
                           return strategy_policy_command(services, call, request);
                       });
}

}  // namespace

// Shared by the three policy rows, as they run through the same procedure and can be refused in
// the same ways. Keep it in step with strategy_policy_failure_json.
constexpr std::string_view kStrategyPolicyAnswer =
    "StrategyPolicyReply; rejects with {rejected: \"busy\", \"scopeChanged\", \"revisionChanged\", \"inactive\", "
    "\"invalidConfiguration\" or \"ownerUnavailable\"} or \"permissionDenied\", \"deadline\", \"scopeChanged\" or "
    "\"unavailable\"";

// Shared in the same way by the three objective rows.
constexpr std::string_view kObjectiveAnswer =
    "ObjectiveReply; rejects with {rejected: ObjectiveReason} or \"permissionDenied\", \"busy\", \"scopeChanged\", "
    "\"revisionChanged\", \"inactive\", \"invalidConfiguration\" or \"referenceMissing\"";

// The array is built once, on the first call, and a row's name is tied here to its handler. The
// size is written out, so a new command must raise it: too many rows do not compile, while too
// large a size could leave blank rows at the end.
std::span<const ipc::CommandRowOf<LiveServices>> live_command_rows() {
    static const std::array<ipc::CommandRowOf<LiveServices>, 15> rows = {{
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
        {"get_live_analysis_blocks", kLiveCommandOwner, ExecutionClass::task, get_live_analysis_blocks,
         {.summary = "The live analysis blocks of the current session (lap comparison, corner trace and table, "
                     "consistency and the kinds the kernel cannot answer), each with its evidence.",
          .answer = "{schemaVersion, sim, generation, contextRevision, snapshotRevision, active, blocks: "
                    "[LiveAnalysisBlock]}; rejects with \"permissionDenied\", \"ownerBusy\", \"deadlineExceeded\" "
                    "or \"sourceError\""}},
        {"get_live_observed_population", kLiveCommandOwner, ExecutionClass::task, get_live_observed_population,
         {.summary = "The lap times observed at native lap crossings of the retained live laps, with their "
                     "evidence and their best, mean and spread.",
          .answer = "ObservedPopulation; rejects with \"permissionDenied\", \"ownerBusy\", \"deadlineExceeded\" "
                    "or \"sourceError\""}},
        {"get_live_scoring_spatial_window", kLiveCommandOwner, ExecutionClass::task,
         get_live_scoring_spatial_window,
         {.summary = "The recent scoring observations of the live session as points along the lap, with the "
                     "context they were recorded in and their freshness.",
          .answer = "ScoringSpatialWindow; rejects with \"permissionDenied\", \"ownerBusy\", \"deadlineExceeded\" "
                    "or \"sourceError\""}},
        {"get_live_strategy_policy", kLiveKernelOwner, ExecutionClass::task, get_live_strategy_policy,
         {.summary = "The live strategy policy stored for the current live context, with its revision and status.",
          .answer = kStrategyPolicyAnswer}},
        {"apply_live_strategy_policy", kLiveKernelOwner, ExecutionClass::task, apply_live_strategy_policy,
         {.summary = "Stores a live strategy policy for the current live context, in memory only, when the revision, "
                     "account and context the caller saw are still current.",
          .args = "request: ApplyStrategyPolicyRequest",
          .answer = kStrategyPolicyAnswer}},
        {"clear_live_strategy_policy", kLiveKernelOwner, ExecutionClass::task, clear_live_strategy_policy,
         {.summary = "Removes the stored live strategy policy when the revision, account and context the caller saw "
                     "are still current.",
          .args = "request: ClearStrategyPolicyRequest",
          .answer = kStrategyPolicyAnswer}},
        {"get_live_objective", kLiveKernelOwner, ExecutionClass::task, get_live_objective,
         {.summary = "The live objective and its read model over the laps retained for the current live context.",
          .answer = kObjectiveAnswer}},
        {"set_live_objective", kLiveKernelOwner, ExecutionClass::task, set_live_objective,
         {.summary = "Freezes a retained live lap as the reference and stores a new live objective on a stretch of "
                     "the lap.",
          .args = "request: ObjectiveSetRequest",
          .answer = kObjectiveAnswer}},
        {"clear_live_objective", kLiveKernelOwner, ExecutionClass::task, clear_live_objective,
         {.summary = "Removes the live objective.",
          .args = "request: {expectedAccountEpoch, expectedObjectiveRevision}",
          .answer = kObjectiveAnswer}},
    }};
    // The span points into the static array, so it stays valid after the function returns.
    return rows;
}

}  // namespace zv::observation
