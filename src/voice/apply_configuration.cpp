#include "voice/apply_configuration.hpp"

#include <algorithm>
#include <utility>

#include "devices/audio_input.hpp"
#include "voice/host_operations.hpp"
#include "voice/request_handler.hpp"
#include "voice/preference_files.hpp"

namespace zv::voice {
namespace {

bool refuse_configuration(VoiceHostRuntime& runtime, NativeVoiceError code) {
    runtime.listen_status = byte_of(code);
    return false;
}

bool microphone_present(const MicrophoneLister& list_microphones, const std::string& id) {
    const auto microphones = list_microphones();
    return microphones && std::any_of(microphones->begin(), microphones->end(),
                                      [&](const Microphone& microphone) { return microphone.id == id; });
}

bool voice_listed(SpeechLink& link, const std::string& id) {
    const std::vector<SpeechVoice> voices = link.voices();
    return std::any_of(voices.begin(), voices.end(), [&](const SpeechVoice& voice) { return voice.id == id; });
}

// The slots of the configuration before are let go: its context lease, its
// output, capture and radar leases, and the context generation moves on.
void reset_shared_slots(const HostBlocks& blocks) {
    blocks.context_slot->open();
    revoke_output_lease(*blocks.output_control);
    (void)saturating_increment(*blocks.context_generation);
    revoke_divuved_lease(*blocks.divuved_control);
    revoke_radar_lease(*blocks.radar_control);
}

}  // namespace

std::expected<std::vector<Microphone>, NativeVoiceError> list_default_microphones() {
    const std::unique_ptr<devices::AudioHost> host = devices::default_audio_host();
    if (!host) return std::unexpected(NativeVoiceError::microphone_lost);
    return list_microphones(*host);
}

bool save_voice_preference(VoiceHostRuntime& runtime, const VoiceConfiguration& configuration,
                           const MicrophoneLister& list_microphones) {
    VoiceHostPorts& ports = *runtime.ports;
    if (runtime.capture_stop) runtime.capture_stop->store(true);
    ports.capture->close_capture();
    start_over(runtime);
    // A detection under way ends here: its deadline, left standing, would
    // later release the route this configuration registers.
    runtime.detection_deadline.reset();

    // Held here until the configuration is in force: a stop on the way drops
    // it, and the speech thread ends with it.
    std::shared_ptr<SpeechLink> link = ports.speech->take_link();
    const bool released = reset_voice_context(runtime);
    runtime.listen_status = kNoVoiceError;
    if (!released) return refuse_configuration(runtime, NativeVoiceError::input_lost);
    if (!runtime.context.usable()) return refuse_configuration(runtime, NativeVoiceError::context_unavailable);
    if (!microphone_present(list_microphones, configuration.microphone_id)) {
        return refuse_configuration(runtime, NativeVoiceError::microphone_lost);
    }
    if (!link) link = ports.speech->start_thread();
    if (!link || !voice_listed(*link, configuration.voice_id)) return refuse_configuration(runtime, NativeVoiceError::tts_failed);

    // The engineer's voice binding is looked at on both sides of the
    // registration, so that a change while the routes open is caught.
    LiveVoiceHost& live = *runtime.blocks.live_host;
    const std::uint64_t generation = runtime.context.generation;
    if (voice_binding_generation(live) != generation) return refuse_configuration(runtime, NativeVoiceError::context_changed);
    const Binding& binding = configuration.binding;
    auto route = ports.input_routes->register_input_routes(binding, generation);
    if (!route) return refuse_configuration(runtime, NativeVoiceError::input_lost);
    if (voice_binding_generation(live) != generation) {
        (void)ports.input_routes->release_input_routes(*route);
        return refuse_configuration(runtime, NativeVoiceError::context_changed);
    }

    // A control held while the configuration was applied starts no press:
    // the first down counts only after a release.
    ports.push_to_talk->build_binding_gesture(binding, generation);
    (void)ports.push_to_talk->drop_binding_press(true);
    runtime.binding_copy = binding;
    ports.speech->hold_link(std::move(link));
    runtime.route = std::move(*route);
    store_voice_configuration(runtime, configuration);
    reset_shared_slots(runtime.blocks);
    renew_divuved_stop(runtime);

    runtime.model_load_cancel = fresh_stop_flag();
    runtime.preparing = true;
    runtime.model_request_number = saturating_add(runtime.model_request_number);
    if (!ports.speech_to_text->offer_load_model(
            SttLoadModel{.cancel = runtime.model_load_cancel, .request_number = runtime.model_request_number})) {
        runtime.listen_status = byte_of(NativeVoiceError::busy);
        (void)reset_voice_context(runtime);
        (void)ports.speech->take_link();
        return false;
    }
    runtime.unload_pending = true;

    // A file that cannot be written leaves the configuration in force all the same.
    if (validate_voice_binding(configuration) == kNoVoiceError) {
        (void)write_voice_preference(runtime.preference_path, configuration);
    }
    runtime.saved_configuration = configuration;
    return true;
}

bool ConfigurationApplier::save_voice_preference(VoiceHostRuntime& runtime, const VoiceConfiguration& configuration) {
    return voice::save_voice_preference(runtime, configuration, list_microphones_);
}

}  // namespace zv::voice
