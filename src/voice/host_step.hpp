#pragma once

// One pass of the host thread: look at what changed since the previous pass
// (the engineer's voice context, the queued requests, the worker's replies,
// the engineer's answer, the speech thread, the proactive messages), advance
// the voice accordingly, publish the result and say how long to wait. Nothing
// here blocks.

#include <chrono>
#include <cstdint>
#include <optional>

#include "voice/host_runtime.hpp"
#include "voice/speakable.hpp"

namespace zv::voice {

inline constexpr std::chrono::milliseconds kBusyWait{20};
inline constexpr std::chrono::milliseconds kIdleWait{200};
inline constexpr std::chrono::seconds kListenCap{120};
// A saved configuration is restored only while the front end is watching.
inline constexpr std::chrono::milliseconds kRestoreWatchWindow{2000};
inline constexpr std::uint32_t kRestoreRetries = 5;
inline constexpr std::size_t kLongestVoiceText = 32'768;

std::chrono::nanoseconds step_voice_host(VoiceHostRuntime& runtime);


// The published state: the context lease, the delivery copy, the voice status.
void publish_voice_state(VoiceHostRuntime& runtime);

// The save state the front end sees for the saved configuration.
std::optional<VoicePreferenceSaveState> saved_preference_state(const VoiceHostRuntime& runtime);

}  // namespace zv::voice
