#pragma once

// One call through the application's command table, as the front end makes
// it, waiting (bounded) for the answer of its task.

#include "app/command_table.hpp"
#include "fake_shell.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace zv::app::testing {

// The dispatcher as the program holds it before setup publishes its table:
// the entries run on the shell's services as far as the test placed them.
inline bool dispatch_command(const CommandTable& table, FakeShell& app, Invocation&& inv) {
    return CommandDispatcher(table, app.services).dispatch(std::move(inv));
}
inline bool dispatch_command(FakeShell& app, Invocation&& inv) {
    return dispatch_command(command_table(), app, std::move(inv));
}

inline shell::Answer dispatch_and_wait(FakeShell& app, std::string command, std::string label, std::string_view args) {
    auto answer = std::make_shared<std::promise<shell::Answer>>();
    Invocation inv;
    inv.command = std::move(command);
    inv.args = Json::parse(args);
    inv.window_label = std::move(label);
    inv.app = &app;
    inv.responder = shell::Responder([answer](shell::Answer a) { answer->set_value(std::move(a)); }, "dropped");
    auto future = answer->get_future();
    if (!dispatch_command(app, std::move(inv))) return {false, "not in the table"};
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {false, "no answer"};
    return future.get();
}

}  // namespace zv::app::testing
