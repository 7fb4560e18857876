#pragma once

// How the historical exercise and comparison rows reach their states: the
// request first (an undecodable one is the shell's refusal), then the states
// under the names the shell reports when one is missing; the body's value or
// failure object goes back as it is. The rows that also reach the remote
// engineer server are the application's, which holds that connection.

#include "commands/exercises/historical_exercise.hpp"
#include "commands/row_support.hpp"
#include "core/try.hpp"

#include <expected>
#include <string>
#include <utility>

namespace zv::commands::rows {

std::expected<ExerciseServices, Json> exercise_services(const CommandServices& services, const Invocation& call);

// `Reach(services, call)` gives the body's states from any services record.
template <auto Read, auto Reach, class S, class Request, class Reached>
void historical_command(S& services, Invocation&& inv,
                        core::async::Task<std::expected<Json, Json>> (*body)(Request, std::string, Reached)) {
    struct Args {
        Request request;
        Reached services;
    };
    spawn_command_task(
        std::move(inv),
        [&services](const Invocation& call) -> std::expected<Args, Json> {
            auto request = ZV_TRY(request_arg<Read>(call));
            auto reached = ZV_TRY(Reach(services, call));
            return Args{std::move(request), std::move(reached)};
        },
        [body](Args args, Invocation& call) -> core::async::Task<Reply> {
            co_return co_await body(std::move(args.request), call.window_label, std::move(args.services));
        });
}

}  // namespace zv::commands::rows
