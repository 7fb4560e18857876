/*
 * Opens the voice host at start-up and packs the result into the state the voice commands use. The
 * steps run from folder to model check, ports and host, and the first failure ends them with a
 * single error code. A failure is logged as a warning and still yields a usable state, without a
 * host.
 */
#include "voice/voice_start.hpp"

#include <utility>

#include "core/log.hpp"
#include "observation/voice_folder.hpp"
#include "voice/live_voice_native.hpp"
#include "voice/model_store.hpp"

namespace zv::voice {

namespace {

using core::log::logger;

NativeVoiceError refusal_code(observation::VoiceFolderRefusal refusal) {
    switch (refusal) {
        case observation::VoiceFolderRefusal::link: return NativeVoiceError::model_folder_linked;
        case observation::VoiceFolderRefusal::not_prepared: break;
    }
    // Placed after the switch, so a value without a case of its own also ends as a storage error.
    return NativeVoiceError::model_storage;
}

bool complete(const VoiceHostPorts& ports) {
    return ports.model_store && ports.speech_to_text && ports.speech && ports.capture && ports.input_routes &&
           ports.configuration && ports.push_to_talk;
}

// Moves the live part and the thread starter out of the inputs, so it can run once per inputs; the
// clock is copied because the caller reads it afterwards.
std::expected<std::shared_ptr<VoiceHost>, NativeVoiceError> open_in_folder(NativeVoiceInputs& inputs) {
    auto folder = observation::prepare_voice_folder(inputs.data_folder, inputs.clock->wall_now());
    if (!folder) return std::unexpected(refusal_code(folder.error()));
    if (const auto refused = error_of(check_model_folder(*folder))) return std::unexpected(*refused);

    std::shared_ptr<VoiceHostPorts> ports = inputs.make_ports ? inputs.make_ports(*folder) : nullptr;
    // A missing factory, a null result and an incomplete set all end as unavailable; the null test
    // must come first.
    if (!ports || !complete(*ports)) return std::unexpected(NativeVoiceError::unavailable);
    auto native = std::make_shared<LiveVoiceNative>(LiveVoiceNativeParts{.clock = inputs.clock, .live = std::move(inputs.live)});
    return open_voice_host(*folder, std::move(native), std::move(ports),
                           VoiceHostOptions{.clock = inputs.clock, .start_thread = std::move(inputs.start_thread)});
}

}  // namespace

VoiceCommandState start_native_voice(NativeVoiceInputs inputs) {
    auto opened = open_in_folder(inputs);
    VoiceCommandState state;
    state.clock = inputs.clock;
    if (opened) {
        // The failure code keeps its default here, so it means something only while the host is
        // null.
        state.host = std::move(*opened);
    } else {
        state.open_failure = opened.error();
        core::log::event(logger<"audio::host">(), core::log::Level::warn, "Voice host unavailable",
                         {{"error_code", std::string(text_of(opened.error()))}});
    }
    return state;
}

}  // namespace zv::voice
