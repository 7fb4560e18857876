#include "app/program_commands.hpp"

#include "app/services.hpp"
#include "core/async_impl.hpp"
#include "core/log.hpp"
#include "programmes/bindings_state.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace zv::app {

namespace {

using core::async::Task;

constexpr CommandOwner kProgramCommandOwner = CommandOwner::programmes;
constexpr std::string_view kBindingsChangedEvent = "divuved-program-bindings-changed";

// The bindings state, loaded from the application data folder on first use;
// the live side, when it starts first, places its own and that one is kept.
// Blocks on the file read.
std::expected<std::shared_ptr<programmes::ProgrammeBindingsState>, std::string> bindings_state(shell::Shell& app,
                                                                                             Services& services) {
    if (auto state = services.programmes.bindings.get()) return state;
    auto folder = app.app_data_dir();
    if (!folder) return std::unexpected(folder.error());
    services.programmes.bindings.place(
        programmes::ProgrammeBindingsState::load(*folder / programmes::kProgramBindingsFileName));
    return services.programmes.bindings.get();
}

using SetArgs = std::pair<programmes::ProgrammeButtonAction, std::optional<programmes::ControlBinding>>;

std::expected<SetArgs, Json> decode_set(const Invocation& inv) {
    const auto action = inv.args.find("action");
    if (action == inv.args.end()) return std::unexpected(invalid_argument(inv.command, "action", "missing required key"));
    auto slot = programmes::read_programme_button_action(*action);
    if (!slot) return std::unexpected(invalid_argument(inv.command, "action", slot.error().message));
    SetArgs args(*slot, std::nullopt);
    // Left out or null clears the slot.
    if (const auto binding = inv.args.find("binding"); binding != inv.args.end() && !binding->is_null()) {
        auto read = programmes::control_binding_from_json(*binding);
        if (!read) return std::unexpected(invalid_argument(inv.command, "binding", read.error().message));
        args.second = std::move(*read);
    }
    return args;
}

// Runs `job(state, listener)` on the blocking pool; the listener is the live
// side's when it has registered one. Without a data folder for the state the
// command is refused with `unavailable`.
template <class Job>
Task<Reply> on_bindings(shell::Shell& app, Services& services, Json unavailable, Job job) {
    auto blocking = core::async::Runtime::shared().blocking_executor();
    // Named before the co_await: g++ 12 destroys a temporary class argument
    // of a coroutine call inside a co_await twice.
    auto run = [&app, &services, unavailable = std::move(unavailable), job = std::move(job)]() mutable -> Reply {
        auto state = bindings_state(app, services);
        if (!state) {
            core::log::event(core::log::logger<"program::bindings">(), core::log::Level::warn,
                             "[programme] the button bindings have no data folder", {{"error", state.error()}});
            return std::unexpected(std::move(unavailable));
        }
        const auto listener = services.programmes.button_listener.get();
        return job(**state, listener.get());
    };
    co_return co_await core::async::run_blocking(std::move(blocking), std::move(run));
}

void program_bindings_get(Services& services, Invocation&& inv) {
    spawn_command_task(
        std::move(inv), [](const Invocation&) -> std::expected<std::monostate, Json> { return std::monostate{}; },
        [&services](std::monostate, Invocation& call) -> Task<Reply> {
            auto view = [](programmes::ProgrammeBindingsState& state, programmes::ProgrammeButtonListener* listener) -> Reply {
                return programmes::current_bindings_view(state, listener);
            };
            co_return co_await on_bindings(*call.app, services, Json("programme bindings unavailable"),
                                           std::move(view));
        });
}

void program_bindings_set(Services& services, Invocation&& inv) {
    spawn_command_task(std::move(inv), decode_set, [&services](SetArgs args, Invocation& call) -> Task<Reply> {
        auto save = [args = std::move(args)](programmes::ProgrammeBindingsState& state,
                                             programmes::ProgrammeButtonListener* listener) mutable -> Reply {
            auto view = programmes::save_programme_binding(state, listener, args.first, std::move(args.second));
            if (!view) return std::unexpected(programmes::binding_error_json(view.error()));
            return std::move(*view);
        };
        // A state that cannot be placed is a storage refusal, as a file that cannot be written.
        auto storage = programmes::binding_error_json({.code = programmes::BindingError::Code::storage});
        auto reply = co_await on_bindings(*call.app, services, std::move(storage), std::move(save));
        if (reply) call.app->emit(kBindingsChangedEvent, Json{{"reason", "saved"}});
        co_return reply;
    });
}

}  // namespace

std::vector<CommandRow> program_command_rows() {
    return {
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
    };
}

}  // namespace zv::app
