#pragma once

// Calls a command through a module's own row as the shell would, from a
// window of the given label, and waits for the one answer.

#include "core/json.hpp"
#include "ipc/command_row.hpp"
#include "ipc/invocation.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zv::test {

template <class S>
ipc::Answer call_row(std::span<const ipc::CommandRowOf<S>> rows, S& services, std::string_view command,
                     std::string_view args, std::string_view label = "main") {
    const ipc::CommandRowOf<S>* row = nullptr;
    for (const auto& candidate : rows) {
        if (candidate.name == command) row = &candidate;
    }
    if (row == nullptr) return {false, "no such row"};
    auto answer = std::make_shared<std::promise<ipc::Answer>>();
    ipc::Invocation inv;
    inv.command = std::string(command);
    inv.args = core::Json::parse(args);
    inv.window_label = std::string(label);
    inv.responder = ipc::Responder([answer](ipc::Answer a) { answer->set_value(std::move(a)); }, "dropped");
    auto future = answer->get_future();
    row->entry(services, std::move(inv));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "no answer"};
    return future.get();
}

}  // namespace zv::test
