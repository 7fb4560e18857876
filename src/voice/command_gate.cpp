/*
 * Turns an absent host into the error its opening left in the state, and a call from another
 * window into a JSON rejection.
 */
#include "voice/command_gate.hpp"

namespace zv::voice {

std::expected<std::shared_ptr<VoiceHost>, NativeVoiceError> voice_host_of(const VoiceCommandState& state) {
    if (!state.host) return std::unexpected(state.open_failure);
    return state.host;
}

std::expected<void, ipc::Json> check_voice_window(const ipc::Invocation& inv) {
    if (inv.window_label != kVoiceWindowLabel) return std::unexpected(voice_error_value(NativeVoiceError::unavailable));
    return {};
}

}  // namespace zv::voice
