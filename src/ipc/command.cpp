/*
 * Builds the JSON rejections that a command's entry sends back and hands a body's reply to the
 * responder as its one answer.
 */
#include "ipc/command.hpp"
#include "core/log_fmt.hpp"

namespace zv::ipc {

Json invalid_argument(std::string_view command, std::string_view key, std::string_view detail) {
    return Json("invalid argument `" + std::string(key) + "` of command `" + std::string(command) +
                "`: " + std::string(detail));
}

Json command_error_rejection(core::CommandError error) { return Json(core::command_error_to_json(std::move(error))); }

std::expected<core::SimulatorKind, Json> simulator_kind_arg(const Invocation& inv, std::string_view key) {
    // A missing key or a value that is not text keeps json_arg's own message; the one below is for
    // readable text that names no simulator.
    auto text = json_arg<std::string>(inv, key);
    if (!text) return std::unexpected(std::move(text.error()));
    const auto sim = core::parse_simulator_kind(*text);
    if (!sim) return std::unexpected(invalid_argument(inv.command, key, "expected \"iracing\" or \"lmu\""));
    return *sim;
}

namespace detail {

// Takes the reply by value so that its JSON can be moved into the responder.
void answer(Responder& responder, Reply reply) {
    if (reply) {
        responder.resolve(std::move(*reply));
    } else {
        responder.reject(std::move(reply.error()));
    }
}

void report_task_panic(const core::async::Panic& panic) {
    core::log::target("main")->error("Command task {} panicked: {}", panic.task, panic.what);
}

}  // namespace detail

}  // namespace zv::ipc
