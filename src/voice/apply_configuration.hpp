#pragma once

// Putting a push-to-talk voice configuration into effect on the host thread:
// the voice context reset, the microphone and the speech voice checked, the
// binding's input routes registered between two looks at the engineer's
// voice binding, the shared slots reset, the speech model load offered to
// the worker, and the configuration saved in "voice-preference.json".

#include <expected>
#include <functional>
#include <vector>

#include "voice/host_ports.hpp"
#include "voice/microphone.hpp"
#include "voice/voice_host.hpp"

namespace zv::voice {

// The microphones present, or why they cannot be listed.
using MicrophoneLister = std::function<std::expected<std::vector<Microphone>, NativeVoiceError>()>;

// The microphones of the default audio host.
std::expected<std::vector<Microphone>, NativeVoiceError> list_default_microphones();

// True when applied. A failure leaves the voice context reset and its code in
// the runtime's listen status; the configuration is dropped and the one saved
// before stays the saved one.
bool save_voice_preference(VoiceHostRuntime& runtime, const VoiceConfiguration& configuration,
                           const MicrophoneLister& list_microphones);

class ConfigurationApplier final : public ConfigurationPort {
public:
    explicit ConfigurationApplier(MicrophoneLister list_microphones)
        : list_microphones_(std::move(list_microphones)) {}

    bool save_voice_preference(VoiceHostRuntime& runtime, const VoiceConfiguration& configuration) override;

private:
    MicrophoneLister list_microphones_;
};

}  // namespace zv::voice
