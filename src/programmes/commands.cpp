/*
 * Answers four programme commands: three on the controller button bindings and one that previews a
 * plan. Each handler decodes its arguments first, so a malformed call is refused before shared
 * state is reached. The binding commands then go through on_bindings, which moves to the blocking
 * pool, finds or loads the bindings state and runs the command's own job on it. Set and detect
 * afterwards send an event to the front end. The rows at the end tie the command names to their
 * handlers.
 */
#include "programmes/commands.hpp"

#include "programmes/bindings_notice.hpp"
#include "programmes/plan_view.hpp"

#include "core/async_impl.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "ipc/command.hpp"

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace zv::programmes {

namespace {

using core::Json;
using core::async::Task;
using ipc::ExecutionClass;
using ipc::Invocation;
using ipc::Reply;
using ipc::invalid_argument;

constexpr ipc::CommandOwner kProgramCommandOwner = ipc::CommandOwner::programmes;

// The bindings state, loaded from the application data folder on first use;
// the live side, when it starts first, places its own and that one is kept.
// Blocks on the file read.
std::expected<std::shared_ptr<ProgrammeBindingsState>, std::string> bindings_state(ProgrammeServices& services) {
    // A state already in the slot wins, so the folder is not asked for and the file is not read
    // again once a command or the live side has placed one.
    if (auto state = services.bindings.get()) return state;
    const auto front_end = services.front_end.get();
    if (!front_end) return std::unexpected(std::string("no desktop side yet"));
    const auto folder = ZV_TRY(front_end->data_folder());
    services.bindings.place(ProgrammeBindingsState::load(folder / kProgramBindingsFileName));
    // The slot is read again instead of returning the object just loaded: if another one was
    // placed in the meantime, that is the shared one, and changes to a private copy would be lost
    // to its users.
    return services.bindings.get();
}

using SetArgs = std::pair<ProgrammeButtonAction, std::optional<ControlBinding>>;

// The "action" argument of the set and detect commands.
std::expected<ProgrammeButtonAction, Json> decode_action(const Invocation& inv) {
    const auto action = inv.args.find("action");
    if (action == inv.args.end()) return std::unexpected(invalid_argument(inv.command, "action", "missing required key"));
    auto slot = read_programme_button_action(*action);
    if (!slot) return std::unexpected(invalid_argument(inv.command, "action", slot.error().message));
    return *slot;
}

// Decodes the action before the binding, so when both are bad the refusal is about the action. A
// binding that is present but malformed is refused, never taken for a request to clear.
std::expected<SetArgs, Json> decode_set(const Invocation& inv) {
    SetArgs args(ZV_TRY(decode_action(inv)), std::nullopt);
    // Left out or null clears the slot.
    if (const auto binding = inv.args.find("binding"); binding != inv.args.end() && !binding->is_null()) {
        auto read = control_binding_from_json(*binding);
        if (!read) return std::unexpected(invalid_argument(inv.command, "binding", read.error().message));
        args.second = std::move(*read);
    }
    return args;
}

// Runs `job(state, listener)` on the blocking pool; the listener is the live
// side's when it has registered one. Without a data folder for the state the
// command is refused with `unavailable`.
template <class Job>
Task<Reply> on_bindings(ProgrammeServices& services, Json unavailable, Job job) {
    // The refusal and the job are taken by value because the coroutine keeps them in its frame
    // across the suspension; services is only referenced and has to outlive the task.
    auto blocking = core::async::Runtime::shared().blocking_executor();
    // Named before the co_await: g++ 12 destroys a temporary class argument
    // of a coroutine call inside a co_await twice.
    auto run = [&services, unavailable = std::move(unavailable), job = std::move(job)]() mutable -> Reply {
        auto state = bindings_state(services);
        if (!state) {
            core::log::event(core::log::logger<"program::bindings">(), core::log::Level::warn,
                             "[programme] the button bindings have no data folder", {{"error", state.error()}});
            return std::unexpected(std::move(unavailable));
        }
        // The shared pointers held here and in `state` keep both objects alive until the job
        // returns. The job gets a plain reference and pointer, so it must not store them, and it
        // has to cope with a null listener.
        const auto listener = services.button_listener.get();
        return job(**state, listener.get());
    };
    co_return co_await core::async::run_blocking(std::move(blocking), std::move(run));
}

// Takes no arguments, so the decoder accepts whatever was sent and yields an empty value. Even
// this read goes to the pool, since it may be the first call and then loads the file.
void program_bindings_get(ProgrammeServices& services, Invocation&& inv) {
    ipc::spawn_command_task(
        std::move(inv), [](const Invocation&) -> std::expected<std::monostate, Json> { return std::monostate{}; },
        [&services](std::monostate, Invocation&) -> Task<Reply> {
            auto view = [](ProgrammeBindingsState& state, ProgrammeButtonListener* listener) -> Reply {
                return current_bindings_view(state, listener);
            };
            co_return co_await on_bindings(services, Json("programme bindings unavailable"),
                                           std::move(view));
        });
}

void program_bindings_set(ProgrammeServices& services, Invocation&& inv) {
    ipc::spawn_command_task(std::move(inv), decode_set, [&services](SetArgs args, Invocation&) -> Task<Reply> {
        auto save = [args = std::move(args)](ProgrammeBindingsState& state,
                                             ProgrammeButtonListener* listener) mutable -> Reply {
            auto view = save_programme_binding(state, listener, args.first, std::move(args.second));
            if (!view) return std::unexpected(binding_error_json(view.error()));
            return std::move(*view);
        };
        // A state that cannot be placed is a storage refusal, as a file that cannot be written.
        auto storage = binding_error_json({.code = BindingError::Code::storage});
        auto reply = co_await on_bindings(services, std::move(storage), std::move(save));
        // Announced only after the save has succeeded, so the event never runs ahead of the saved
        // bindings. A refused save sends nothing, and without a front end the reply is still
        // given.
        if (const auto front_end = services.front_end.get(); reply && front_end) {
            emit_bindings_changed(*front_end, BindingsChangeReason::saved);
        }
        co_return reply;
    });
}

// Decodes just the action, as there is no control to name yet: the press comes later and shows in
// the bindings' detection, not in this reply.
void program_bindings_detect(ProgrammeServices& services, Invocation&& inv) {
    ipc::spawn_command_task(std::move(inv), decode_action, [&services](ProgrammeButtonAction action, Invocation&) -> Task<Reply> {
        auto detect = [action](ProgrammeBindingsState& state, ProgrammeButtonListener* listener) -> Reply {
            auto view = start_button_detection(state, listener, action);
            if (!view) return std::unexpected(binding_error_json(view.error()));
            return std::move(*view);
        };
        // A state that cannot be had is reported as input_unavailable, the one code this command's
        // row promises, where the set command reports storage.
        auto unavailable = binding_error_json({.code = BindingError::Code::input_unavailable});
        auto reply = co_await on_bindings(services, std::move(unavailable), std::move(detect));
        // Unlike a failed save, a failed start is announced too: a successful reply sends the
        // reason "detecting", a refusal sends "failed".
        if (const auto front_end = services.front_end.get()) {
            front_end->emit(kBindingsChangedEvent, Json{{"reason", reply ? "detecting" : "failed"}});
        }
        co_return reply;
    });
}

using PlanViewArgs = std::pair<programme_model::ProgramPlan, std::vector<std::string>>;

// Reads the plan before donePrimaries, so the plan's problem is reported first. The plan reader
// gives plain text, which is wrapped here as an invalid "plan" argument.
std::expected<PlanViewArgs, Json> decode_plan_view(const Invocation& inv) {
    const auto given = inv.args.find("plan");
    if (given == inv.args.end()) return std::unexpected(invalid_argument(inv.command, "plan", "missing required key"));
    auto plan = read_plan_argument(*given);
    if (!plan) return std::unexpected(invalid_argument(inv.command, "plan", plan.error()));
    auto done = ZV_TRY(
        ipc::record_arg(inv, "donePrimaries", [](const Json& value) { return core::read_text_list(value); }));
    return PlanViewArgs(std::move(*plan), std::move(done));
}

// Touches no shared state, so it is answered where it arrives.
void program_plan_view(ProgrammeServices&, Invocation&& inv) {
    ipc::answer_in_place(std::move(inv), decode_plan_view, [](PlanViewArgs& args, Invocation&) -> Reply {
        auto view = preview_programme_view(args.first, args.second);
        // The argument itself was well formed by now, so this is not an invalid argument: the
        // refusal is the bare derivation message as a JSON string.
        if (!view) return std::unexpected(Json(programme_model::plan_derivation_message(view.error())));
        return programme_model::programme_view_json(*view);
    });
}

}  // namespace

std::span<const ipc::CommandRowOf<ProgrammeServices>> programme_command_rows() {
    // Static because the returned span only points at the rows. The size is written out and has to
    // change along with the list. A handler that uses spawn_command_task is listed as task, the
    // one that uses answer_in_place as in_place.
    static const std::array<ipc::CommandRowOf<ProgrammeServices>, 4> rows = {{
        {"program_bindings_get", kProgramCommandOwner, ExecutionClass::task, program_bindings_get,
         {.summary = "The controller buttons bound to the programme actions.",
          .answer = "{repeat: ControlBinding | null, skip: ControlBinding | null, ...}; rejects with "
                    "\"programme bindings unavailable\""}},
        {"program_bindings_set", kProgramCommandOwner, ExecutionClass::task, program_bindings_set,
         {.summary = "Binds a controller button to a programme action, or clears the action's button, and "
                     "saves the bindings.",
          .args = "action: \"repeat\" | \"skip\", binding?: ControlBinding",
          .answer = "the bindings as program_bindings_get gives them; rejects with {code: \"controlAlreadyBound\" "
                    "| \"typingKey\" | \"invalidBinding\" | \"inputUnavailable\" | \"storage\", action?}",
          .events = "divuved-program-bindings-changed"}},
        {"program_bindings_detect", kProgramCommandOwner, ExecutionClass::task, program_bindings_detect,
         {.summary = "Waits up to 10 s for the driver to press the controller button to bind to a programme "
                     "action; the listener reports the pressed control in the bindings' detection.",
          .args = "action: \"repeat\" | \"skip\"",
          .answer = "the bindings as program_bindings_get gives them, detection listening; rejects with "
                    "{code: \"inputUnavailable\"}",
          .events = "divuved-program-bindings-changed"}},
        {"program_plan_view", kProgramCommandOwner, ExecutionClass::in_place, program_plan_view,
         {.summary = "Previews a plan as the programme view it would start with; nothing is stored.",
          .args = "plan: ProgramPlan, donePrimaries: string[]",
          .answer = "ProgrammeView; rejects with the plan's refusal text"}},
    }};
    return rows;
}

}  // namespace zv::programmes
