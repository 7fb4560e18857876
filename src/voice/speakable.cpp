/*
 * Decides whether a message may be spoken, first from the clock and then from the live host. The
 * first failing test gives the reason, so a message that is both late and replaced counts as
 * expired. The full check adds a time budget and a confirmation by the live host; the check made
 * during speech omits both, because the budget measures the whole text and not what remains of it.
 */
#include "voice/speakable.hpp"

#include <chrono>

namespace zv::voice {
namespace {

constexpr std::uint8_t kNoLiveSessionReason = byte_of(VoiceSkipReason::no_live_session);
constexpr std::uint8_t kSourceChanged = byte_of(VoiceSkipReason::source_changed);

}  // namespace

std::uint8_t judge_live_reason(std::uint8_t reason, const VoiceMessage& message, bool replay) {
    if (reason == kNoSkipReason) return kNoSkipReason;
    const bool plain_callout = message.is_callout() && !message.urgent;
    // With 13, a non-urgent call-out is held back as no_live_session, but the same call-out passes
    // when replayed, as does a reply.
    if (reason == kLiveUndecided) return plain_callout && !replay ? kNoLiveSessionReason : kNoSkipReason;
    if (message.is_callout() && message.urgent && reason != kSourceChanged) return kNoSkipReason;
    return reason;
}

std::uint8_t check_message_live(LiveVoiceHost& live, const VoiceMessage& message) {
    return live.delivery_status(readout::PendingCallout{message.message_id, message.binding_generation});
}

std::uint8_t check_speakable(LiveVoiceHost& live, const VoiceMessage& message, bool replay, bool live_check,
                             core::MonotonicTime now, bool full) {
    if (now >= message.deadline) return byte_of(VoiceSkipReason::expired);
    if (full) {
        const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(message.deadline - now).count();
        // The expiry test above keeps the remaining time from being negative before this unsigned
        // cast. Division rounds down: 2,999 ms gives 41,986 / 1,000 = 41 bytes, so a text of 42
        // bytes is too long. Size counts bytes, not characters.
        const std::uint64_t speakable = static_cast<std::uint64_t>(left_ms) * kSpokenBytesPerSecond / 1000;
        if (speakable < message.text.size()) return byte_of(VoiceSkipReason::too_long);
    }
    if (now < message.created_at) return kSourceChanged;
    if (voice_binding_generation(live) != message.binding_generation) return kSourceChanged;
    if (live_check) {
        const std::uint8_t reason = judge_live_reason(check_message_live(live, message), message, replay);
        if (reason != kNoSkipReason) return reason;
    }
    if (full && !live.confirm_voice_message(message)) return kSourceChanged;
    // A replay is looked up by its id, so an older message can still be found. Otherwise the
    // message has to be the latest one, and a newer arrival makes it count as changed.
    const VoiceMessageAnswer copy = replay ? live.lookup_voice_message(message.binding_generation, message.message_id)
                                           : live.latest_voice_message(message.binding_generation);
    // The answer can fail or hold no message, hence the two tests before the comparison of the
    // whole record.
    if (!copy || !*copy || **copy != message) return kSourceChanged;
    return kNoSkipReason;
}

bool speakable_while_speaking(LiveVoiceHost& live, const VoiceMessage& message, bool replay, bool live_check,
                              core::MonotonicTime now) {
    return check_speakable(live, message, replay, live_check, now, false) == kNoSkipReason;
}

std::optional<CombinedVoiceSettings> combine_voice_settings(const std::optional<VoiceConfiguration>& configuration) {
    if (!configuration) return std::nullopt;
    CombinedVoiceSettings combined{configuration->voice_id, configuration->language, 0, 100,
                                   configuration->auto_read, configuration->silence_on_braking, 2};
    // Automatic reading turned off gives the same empty result as having no configuration.
    if (combined.volume == 0 || !combined.auto_read || !is_voice_language(combined.language)) return std::nullopt;
    return combined;
}

}  // namespace zv::voice
