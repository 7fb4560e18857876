#pragma once

// Whether a message may be spoken now, against the live host's verdict and
// the time left before its deadline, and the speech settings a configuration
// gives. The host's step and its operations both ask; nothing here touches
// the host thread's state.

#include <cstdint>
#include <optional>

#include "core/clock.hpp"
#include "voice/host_ports.hpp"
#include "voice/host_slots.hpp"

namespace zv::voice {

// The voice reads about 14 bytes of text a second.
inline constexpr std::uint64_t kSpokenBytesPerSecond = 14;
// The live host's answer while it cannot yet tell.
inline constexpr std::uint8_t kLiveUndecided = 13;

// How a live verdict stands for a message: 12 passes; an undecided live
// state holds back only a non-urgent call-out that was not asked for; an
// urgent call-out goes through anything but a changed source.
std::uint8_t judge_live_reason(std::uint8_t reason, const VoiceMessage& message, bool replay);
// The live host's verdict on the message.
std::uint8_t check_message_live(LiveVoiceHost& live, const VoiceMessage& message);

// Whether the message may be spoken now: 12, or the reason it may not.
std::uint8_t check_speakable(LiveVoiceHost& live, const VoiceMessage& message, bool replay, bool live_check,
                             core::MonotonicTime now, bool full);
bool speakable_while_speaking(LiveVoiceHost& live, const VoiceMessage& message, bool replay, bool live_check,
                              core::MonotonicTime now);

std::optional<CombinedVoiceSettings> combine_voice_settings(const std::optional<VoiceConfiguration>& configuration);

}  // namespace zv::voice
