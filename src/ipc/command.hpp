#pragma once

// How a command's entry runs its body: in place on the event-loop thread, or
// as a detached task on the shared runtime. Both decode the arguments first,
// in the order of the command's parameters; the first that cannot be decoded
// rejects the call with the invalid-argument error and the body never
// runs.

#include "ipc/invocation.hpp"
#include "ipc/slot.hpp"
#include "core/async.hpp"
#include "core/command_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/simulator_kind.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace zv::ipc {


// A body's outcome: its JSON result, or its rejection value as the front end receives it.
using Reply = std::expected<Json, Json>;

// The shell's rejection of an argument it cannot hand to the body.
Json invalid_argument(std::string_view command, std::string_view key, std::string_view detail);

// A `CommandError` as the front end receives it: a JSON string holding its compact JSON text.
Json command_error_rejection(core::CommandError error);

// ---- argument decoders --------------------------------------------------------

// A JSON argument by its camelCase key. Missing or of the wrong type: rejected.
// With std::optional<T> an absent key or null reads as empty.
template <class T>
std::expected<T, Json> json_arg(const Invocation& inv, std::string_view key) {
    const auto it = inv.args.find(key);
    const bool absent = it == inv.args.end();
    if constexpr (requires { typename T::value_type; requires std::same_as<T, std::optional<typename T::value_type>>; }) {
        if (absent || it->is_null()) return T{};
        auto value = core::read<typename T::value_type>(*it);
        if (!value) return std::unexpected(invalid_argument(inv.command, key, value.error().message));
        return T(std::move(*value));
    } else {
        if (absent) return std::unexpected(invalid_argument(inv.command, key, "missing required key"));
        auto value = core::read<T>(*it);
        if (!value) return std::unexpected(invalid_argument(inv.command, key, value.error().message));
        return std::move(*value);
    }
}

// A record argument read by its own strict reader (giving the record or an
// error with a message). Missing or unreadable: rejected.
template <class Reader>
auto record_arg(const Invocation& inv, std::string_view key, Reader read)
    -> std::expected<typename std::invoke_result_t<Reader, const Json&>::value_type, Json> {
    const auto it = inv.args.find(key);
    if (it == inv.args.end()) return std::unexpected(invalid_argument(inv.command, key, "missing required key"));
    auto value = read(*it);
    if (!value) return std::unexpected(invalid_argument(inv.command, key, value.error().message));
    return std::move(*value);
}

// The `request` argument of a command, read by `Read` as above.
template <auto Read>
auto request_arg(const Invocation& inv) {
    return record_arg(inv, "request", Read);
}

// A simulator by its text, "iracing" or "lmu"; any other text is refused.
std::expected<core::SimulatorKind, Json> simulator_kind_arg(const Invocation& inv, std::string_view key);

// A service from its place, refused while nothing is placed there (a call
// that arrives before setup has made it).
template <class T>
std::expected<std::shared_ptr<T>, Json> held_arg(const Slot<T>& slot, const Invocation& inv, std::string_view key) {
    auto value = slot.get();
    if (!value) return std::unexpected(invalid_argument(inv.command, key, "state not managed"));
    return value;
}

namespace detail {
void answer(Responder& responder, Reply reply);
void report_task_panic(const core::async::Panic& panic);
}  // namespace detail

// Runs on the delivering thread: decode, run, answer, then return.
// `decode`: std::expected<Args, Json>(const Invocation&); `body`: Reply(Args&, Invocation&).
template <class Decode, class Body>
void answer_in_place(Invocation&& inv, Decode&& decode, Body&& body) {
    auto args = decode(inv);
    if (!args) {
        inv.responder.reject(std::move(args.error()));
        return;
    }
    detail::answer(inv.responder, body(*args, inv));
}

// Spawns the command's task on `executor` and returns at once; the task
// decodes the arguments on a runtime worker, awaits the body and answers.
// `body`: core::async::Task<Reply>(Args, Invocation&). A body that throws is
// caught at the task boundary: it is reported, and the dropped responder
// answers the call with its fallback rejection.
template <class Decode, class Body>
void spawn_command_task(core::async::Executor executor, Invocation&& inv, Decode decode, Body body) {
    std::string name = inv.command;
    core::async::spawn(
        std::move(executor),
        std::move(name),
        [](Invocation inv, Decode decode, Body body) -> core::async::Task<void> {
            auto args = decode(inv);
            if (!args) {
                inv.responder.reject(std::move(args.error()));
                co_return;
            }
            detail::answer(inv.responder, co_await body(std::move(*args), inv));
        }(std::move(inv), std::move(decode), std::move(body)),
        detail::report_task_panic);
}

template <class Decode, class Body>
void spawn_command_task(Invocation&& inv, Decode decode, Body body) {
    spawn_command_task(core::async::Runtime::shared().executor(), std::move(inv), std::move(decode),
                       std::move(body));
}

}  // namespace zv::ipc
