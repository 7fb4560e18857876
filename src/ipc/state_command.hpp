#pragma once

// How a task command reaches the state it works on: its arguments decoded in
// order, the state taken from its place among the services, the body's reply
// text turned into the shell's reply. Shared by the modules that hold rows.

#include "ipc/command.hpp"
#include "ipc/slot.hpp"
#include "core/async.hpp"
#include "core/json.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zv::ipc {

// A body's text (JSON, or the error the front end shows) as the shell's reply.
inline Reply to_reply(std::expected<std::string, std::string> reply) {
    if (!reply) return std::unexpected(Json(std::move(reply.error())));
    auto value = core::parse_strict(*reply);
    if (!value) return std::unexpected(Json("reply is not JSON: " + value.error().message));
    return std::move(*value);
}

template <class Decoder>
using Decoded = typename std::invoke_result_t<Decoder, const Invocation&>::value_type;

// Runs `body(state, args...)` as a task once every argument decoded, in
// order (the first that cannot be decoded refuses the call); the state comes
// from its place, which outlives the call, and lives until the body has finished.
template <class State, class Body, class... Decoders>
void state_command(const Slot<State>& place, Invocation&& inv, Body body, Decoders... decoders) {
    using Args = std::tuple<std::shared_ptr<State>, Decoded<Decoders>...>;
    spawn_command_task(
        std::move(inv),
        [&place, decoders...](const Invocation& call) -> std::expected<Args, Json> {
            auto services = held_arg(place, call, "state");
            if (!services) return std::unexpected(std::move(services.error()));
            std::tuple<std::invoke_result_t<Decoders, const Invocation&>...> results{decoders(call)...};
            std::optional<Json> refusal;
            std::apply([&refusal](auto&... r) { ((refusal || r ? void() : void(refusal = r.error())), ...); },
                       results);
            if (refusal) return std::unexpected(std::move(*refusal));
            return std::apply([&services](auto&... r) { return Args(std::move(*services), std::move(*r)...); },
                              results);
        },
        [body](Args args, Invocation&) -> core::async::Task<Reply> {
            auto reply = co_await std::apply(
                [&body](std::shared_ptr<State>& state, auto&... values) { return body(*state, std::move(values)...); },
                args);
            co_return to_reply(std::move(reply));
        });
}

// A text argument by key.
inline auto arg(std::string_view key) {
    return [key](const Invocation& inv) { return json_arg<std::string>(inv, key); };
}

// A typed argument by key (std::optional<T>: absent or null reads as empty).
template <class T>
auto typed_arg(std::string_view key) {
    return [key](const Invocation& inv) { return json_arg<T>(inv, key); };
}

}  // namespace zv::ipc
