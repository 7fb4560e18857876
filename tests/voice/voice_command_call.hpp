#pragma once

// Calls a voice command through its row as the shell would, from a window of
// the given label, and waits for the one answer.

#include <span>
#include <string_view>
#include <utility>

#include "support/command_row_call.hpp"
#include "voice/voice_services.hpp"

namespace zv::voice::testing {

using Answered = test::RowAnswer;

inline Answered call_row(std::span<const ipc::CommandRowOf<VoiceServices>> rows, VoiceServices& services,
                         std::string_view command, std::string_view args, std::string_view label = "main") {
    return test::call_row(rows, services, command, args, label);
}

}  // namespace zv::voice::testing
