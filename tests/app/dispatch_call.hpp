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

inline shell::Answer dispatch_and_wait(FakeShell& app, std::string command, std::string label, std::string_view args) {
    auto answer = std::make_shared<std::promise<shell::Answer>>();
    Invocation inv;
    inv.command = std::move(command);
    inv.args = Json::parse(args);
    inv.window_label = std::move(label);
    inv.app = &app;
    inv.responder = shell::Responder([answer](shell::Answer a) { answer->set_value(std::move(a)); }, "dropped");
    auto future = answer->get_future();
    if (!dispatch_command(std::move(inv))) return {false, "not in the table"};
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {false, "no answer"};
    return future.get();
}

}  // namespace zv::app::testing
