#pragma once

// The operations through which the host step and the request handler change
// the voice state: speaking a message, storing a configuration, resetting the
// voice context, keeping the push-to-talk route registered, and cleaning up
// after a listen. All run on the host thread.

#include <optional>

#include "voice/host_ports.hpp"
#include "voice/host_runtime.hpp"

namespace zv::voice {

// The live state is asked before speaking when the configuration silences
// the voice on braking, or when none is in force.
bool live_check_applies(const VoiceHostRuntime& runtime);

std::optional<SpeechSettings> effective_speech_settings(const VoiceHostRuntime& runtime);

void speak_voice_message(VoiceHostRuntime& runtime, const SharedVoiceMessage& message, bool replay);

// The driver asked to hear a message again: the one named, or the newest.
void replay_voice_message(VoiceHostRuntime& runtime, const std::optional<std::string>& message_id);

void store_voice_configuration(VoiceHostRuntime& runtime, std::optional<VoiceConfiguration> configuration);

// True when the input route was released cleanly.
bool reset_voice_context(VoiceHostRuntime& runtime);

void arm_ptt_route(VoiceHostRuntime& runtime);
// Forgets the configured binding's copy and its gesture.
void drop_binding_copy(VoiceHostRuntime& runtime);
bool release_ptt_route(VoiceHostRuntime& runtime);
bool is_ptt_route_current(const VoiceHostRuntime& runtime, std::string_view device, std::string_view control,
                          BindingMode mode, std::uint64_t generation);
void check_ptt_route(VoiceHostRuntime& runtime);

void stop_activity(VoiceHostRuntime& runtime);
void finish_listen_cleanup(VoiceHostRuntime& runtime);
void renew_divuved_stop(VoiceHostRuntime& runtime);

// The shared leases given up after speech failed: the settings permit, the
// context slot and the three lease blocks.
void withdraw_speech_leases(VoiceHostRuntime& runtime);

}  // namespace zv::voice
