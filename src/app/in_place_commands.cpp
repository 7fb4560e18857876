/*
 * Each handler passes its invocation to answer_in_place with a decoder and a body; the body
 * receives what the decoder yields and returns a JSON value or an unexpected JSON error. The
 * window queries share window_state, while the other two reach the shell through the invocation's
 * app.
 */
#include "app/in_place_commands.hpp"

#include "app/services.hpp"
namespace zv::app {

namespace {

struct NoArguments {};

std::expected<NoArguments, Json> no_arguments(const Invocation&) { return NoArguments{}; }

// A window-state query: the shell's boolean, or `fallback` when it cannot answer.
template <class Query>
void window_state(Invocation&& inv, Query query, bool fallback) {
    answer_in_place(std::move(inv), calling_window, [&](std::shared_ptr<shell::Window>& window, Invocation&) -> Reply {
        auto state = ((*window).*query)();
        // This tests whether the query succeeded, not the boolean: a successful false stays false
        // even when the fallback is true.
        return Json(state ? *state : fallback);
    });
}

}  // namespace

void get_main_window_minimized(Services&, Invocation&& inv) {
    window_state(std::move(inv), &shell::Window::is_minimized, false);
}

void get_main_window_shown(Services&, Invocation&& inv) {
    window_state(std::move(inv), &shell::Window::is_visible, true);
}

void get_autostart_enabled(Services&, Invocation&& inv) {
    answer_in_place(std::move(inv), no_arguments, [](NoArguments&, Invocation& call) -> Reply {
        auto enabled = call.app->autostart_enabled();
        // Unlike the window queries, a failure here rejects the call.
        if (!enabled) return std::unexpected(Json(enabled.error()));
        return Json(*enabled);
    });
}

void quit_app(Services&, Invocation&& inv) {
    answer_in_place(std::move(inv), no_arguments, [](NoArguments&, Invocation& call) -> Reply {
        call.app->request_exit(0);
        return Json(nullptr);
    });
}

}  // namespace zv::app
