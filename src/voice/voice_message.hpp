#pragma once

// The records the voice host takes from the engineer side: one proactive
// voice message (a call-out or an engineer reply) and the voice context that
// the call-out loop leases. Both are shared read-only once built.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"

namespace zv::voice {

// Origin marker of a message that a call-out produced; any other value is an
// engineer reply.
inline constexpr std::uint8_t kCalloutOrigin = 1;
// First marker of a message that may be read out without being asked for.
inline constexpr std::uint8_t kAutoSpeakable = 1;

struct VoiceMessage {
    std::string message_id;
    std::string digest;
    std::string conversation_id;
    std::string binding_digest;
    std::optional<std::string> binding_alt_digest;
    std::uint64_t account_epoch = 0;
    std::uint8_t provider = 0;
    std::string text;
    std::optional<std::string> related_id;
    core::MonotonicTime created_at{};
    core::MonotonicTime deadline{};
    std::uint64_t binding_generation = 0;
    bool urgent = false;
    std::uint8_t speak_marker = 0;
    std::uint8_t origin = 0;

    bool is_callout() const { return origin == kCalloutOrigin; }
    // Two copies are the same message only when every field agrees.
    bool operator==(const VoiceMessage&) const = default;
};

using SharedVoiceMessage = std::shared_ptr<const VoiceMessage>;

// What the call-out loop needs to speak for the engineer in force: the live
// session it belongs to, the two handles it speaks through, the binding it
// speaks for and the language of the voice.
struct VoiceContext {
    std::string session_identity;
    std::uint64_t context_revision = 0;
    std::shared_ptr<const void> live_handle;
    std::shared_ptr<const void> engineer_handle;
    std::optional<std::string> conversation_id;
    std::optional<std::string> binding_digest;
    std::string language;

    bool operator==(const VoiceContext&) const = default;
};

}  // namespace zv::voice
