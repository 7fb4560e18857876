#pragma once

// The common gate of the voice and model commands: who may call, the running
// host, and a call decoded in the order its errors win. Apart from
// voice/voice_commands.hpp, whose command table gathers the model commands'
// rows, so that the model commands need not include it.

#include "core/try.hpp"
#include "ipc/command.hpp"
#include "voice/voice_json.hpp"
#include "voice/voice_services.hpp"

#include <expected>
#include <memory>
#include <string_view>
#include <utility>

namespace zv::voice {

class VoiceHost;

// The label of the one window the voice commands serve.
inline constexpr std::string_view kVoiceWindowLabel = "main";

// The running host, or the code its opening failed with.
std::expected<std::shared_ptr<VoiceHost>, NativeVoiceError> voice_host_of(const VoiceCommandState& state);

// "unavailable" unless the call comes from the window "main".
std::expected<void, ipc::Json> check_voice_window(const ipc::Invocation& inv);

// A voice command's call as decoded: the command state and the arguments,
// read in order, then the window checked, so that an argument error wins.
template <class Args>
struct VoiceCall {
    std::shared_ptr<VoiceCommandState> state;
    Args args;
};

// `read`: std::expected<Args, ipc::Json>(const ipc::Invocation&).
template <class Args, class Read>
std::expected<VoiceCall<Args>, ipc::Json> decode_voice_call(VoiceServices& services, const ipc::Invocation& inv,
                                                            Read read) {
    auto state = ZV_TRY(ipc::held_arg(services.host, inv, "host"));
    auto args = ZV_TRY(read(inv));
    ZV_TRY(check_voice_window(inv));
    return VoiceCall<Args>{std::move(state), std::move(args)};
}

}  // namespace zv::voice
