#pragma once

// Calls a voice command through its row as the shell would, from a window of
// the given label, and waits for the one answer.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "ipc/command_row.hpp"
#include "support/row_call.hpp"
#include "voice/voice_services.hpp"

namespace zv::voice::testing {

struct Answered {
    bool ok = true;
    core::Json value;

    // The bare code string a refusal carries.
    std::string code() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

inline Answered call_row(std::span<const ipc::CommandRowOf<VoiceServices>> rows, VoiceServices& services,
                         std::string_view command, std::string_view args, std::string_view label = "main") {
    auto got = test::call_row(rows, services, command, args, label);
    return {got.ok, std::move(got.value)};
}

}  // namespace zv::voice::testing
