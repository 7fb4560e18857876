#include "voice/live_voice_native.hpp"

#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace zv::voice {

LiveVoiceNative::LiveVoiceNative(LiveVoiceNativeParts parts)
    : clock_(std::move(parts.clock)),
      overlay_(*clock_, std::move(parts.bindings), std::move(parts.views), std::nullopt, std::move(parts.live)) {}

// ---- the overlay runtime's operations --------------------------------------

std::optional<std::uint64_t> LiveVoiceNative::current_source_stamp() { return overlay_.current_source_stamp(); }

std::optional<std::uint64_t> LiveVoiceNative::current_binding_key() { return overlay_.current_binding_key(); }

std::optional<readout::TimingReadWindow> LiveVoiceNative::timing_read_window(std::uint64_t binding_key,
                                                                              std::uint64_t key) {
    return overlay_.timing_read_window(binding_key, key);
}

std::optional<readout::ViewFrameKey> LiveVoiceNative::timing_identity_record(std::uint64_t binding_key) {
    return overlay_.timing_identity_record(binding_key);
}

std::uint8_t LiveVoiceNative::threshold_status(std::uint64_t binding_key, const std::string& id) {
    return overlay_.threshold_status(binding_key, id);
}

bool LiveVoiceNative::is_at_rest(std::uint64_t binding_key) { return overlay_.is_at_rest(binding_key); }

std::uint8_t LiveVoiceNative::live_status_code(std::uint64_t binding_key) {
    return overlay_.live_status_code(binding_key);
}

std::uint8_t LiveVoiceNative::delivery_status(const readout::PendingCallout& pending) {
    return overlay_.delivery_status(pending);
}

readout::CalloutAnswer LiveVoiceNative::in_flight_callout(std::uint64_t binding_key) {
    return overlay_.in_flight_callout(binding_key);
}

readout::CalloutAnswer LiveVoiceNative::callout_if_current(std::uint64_t binding_key, std::string_view id) {
    return overlay_.callout_if_current(binding_key, id);
}

void LiveVoiceNative::append_pair_log(std::string_view text, std::uint32_t value) {
    overlay_.append_pair_log(text, value);
}

void LiveVoiceNative::append_text_log(std::string_view text) { overlay_.append_text_log(text); }

bool LiveVoiceNative::is_current_for_speech(const readout::PendingCallout& pending,
                                            const std::array<std::optional<std::string>, 2>& names_now) {
    return overlay_.is_current_for_speech(pending, names_now);
}

// ---- the engineer's voice operations ----------------------------------------
// Each answers what it answers without the engineer's voice bridge: the
// checks that come before the bridge run, and where the bridge would be asked
// the answer is the one for a bridge that has nothing to give.

bool LiveVoiceNative::binding_current(std::uint64_t generation) {
    return voice_binding_generation(*this) == generation;
}

std::optional<VoiceContext> LiveVoiceNative::current_voice_context(std::uint64_t) { return std::nullopt; }

std::expected<VoiceQuestion, NativeVoiceError> LiveVoiceNative::submit_voice_question(std::uint64_t generation,
                                                                                      std::uint64_t request_number,
                                                                                      std::string_view text,
                                                                                      core::MonotonicTime deadline) {
    if (deadline <= clock_->monotonic_now()) return std::unexpected(NativeVoiceError::deadline);
    // The engineer's code for an utterance it cannot take shares its byte with
    // "invalidConfiguration".
    if (request_number == 0 || text.size() > kVoiceQuestionTextLimit || core::trim_white_space(text).empty()) {
        return std::unexpected(NativeVoiceError::invalid_configuration);
    }
    if (!binding_current(generation)) return std::unexpected(NativeVoiceError::context_changed);
    // A binding without the bridge that would run its question.
    return std::unexpected(NativeVoiceError::unavailable);
}

VoiceAnswerPoll LiveVoiceNative::poll_voice_answer(const VoiceQuestion&, std::uint64_t generation) {
    if (!binding_current(generation)) return AnswerFailed{NativeVoiceError::context_changed};
    // No question runs: none was ever taken.
    return AnswerFailed{NativeVoiceError::cancelled};
}

// No question was taken, so there is none to mark.
void LiveVoiceNative::cancel_voice_question(std::uint64_t, const VoiceQuestion&) {}

VoiceMessageAnswer LiveVoiceNative::latest_voice_message(std::uint64_t generation) {
    if (!binding_current(generation)) return std::unexpected(NativeVoiceError::context_changed);
    return SharedVoiceMessage{};
}

VoiceMessageAnswer LiveVoiceNative::lookup_voice_message(std::uint64_t generation, std::string_view id) {
    if (!binding_current(generation) || !core::parse_uuid(id)) return std::unexpected(NativeVoiceError::context_changed);
    return SharedVoiceMessage{};
}

// No message of this host's making exists, so none still holds.
bool LiveVoiceNative::confirm_voice_message(const VoiceMessage&) { return false; }

}  // namespace zv::voice
