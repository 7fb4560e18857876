/*
 * Translates the voice enums to their front-end texts and, for some, bytes or texts back to enums.
 * The larger enums use tables indexed by the numeric enum value, so table order and enum values
 * must change together. The byte conversions take their bounds from the table sizes, which is what
 * keeps the "none" bytes from turning into enum values.
 */
#include "voice/voice_records.hpp"

#include <array>

namespace zv::voice {

namespace {

// The 18 entries fill indexes 0 to 17, which makes 18 free to mean none; a further error would
// take that byte, so the constant must move with it. Too few texts would still compile and leave
// empty ones at the end.
constexpr std::array<std::string_view, 18> kErrorTexts{
    "unavailable",  "busy",        "invalidConfiguration", "contextUnavailable", "contextChanged", "microphoneLost",
    "inputLost",    "modelIntegrity", "sttFailed",         "providerFailed",     "ttsFailed",      "cancelled",
    "deadline",     "noSpeech",    "downloadFailed",       "downloadTimeout",    "modelStorage",   "modelFolderLinked",
};

constexpr std::array<std::string_view, 12> kSkipTexts{
    "braking", "staleTelemetry", "unmeasuredTelemetry", "noLiveSession", "noMessage",     "expired",
    "busy",    "tooLong",        "chatOnly",            "sourceChanged", "permission",    "storage",
};

constexpr std::array<std::string_view, 8> kPhaseTexts{"idle",     "listening",   "transcribing", "thinking",
                                                      "speaking", "interrupted", "cancelled",    "error"};

// Three texts, so the byte 3 for none lies just past the end.
constexpr std::array<std::string_view, 3> kSaveTexts{"pending", "retrying", "unavailable"};

constexpr std::array<std::string_view, 6> kModelPhaseTexts{"absent", "downloading", "importing",
                                                           "ready",  "cancelled",   "error"};

}  // namespace

// The checked access throws for a value outside the table instead of reading past it.
std::string_view text_of(NativeVoiceError error) { return kErrorTexts.at(static_cast<std::size_t>(error)); }

// The check comes before the cast: 17 gives the linked-folder error, while 18 and above give none.
std::optional<NativeVoiceError> native_voice_error_from_byte(std::uint8_t value) {
    if (value >= kErrorTexts.size()) return std::nullopt;
    return static_cast<NativeVoiceError>(value);
}

std::string_view text_of(VoiceSkipReason reason) { return kSkipTexts.at(static_cast<std::size_t>(reason)); }

std::optional<VoiceSkipReason> voice_skip_reason_from_byte(std::uint8_t value) {
    if (value >= kSkipTexts.size()) return std::nullopt;
    return static_cast<VoiceSkipReason>(value);
}

std::string_view text_of(NativeVoicePhase phase) { return kPhaseTexts.at(static_cast<std::size_t>(phase)); }

std::string_view text_of(VoicePreferenceSaveState state) { return kSaveTexts.at(static_cast<std::size_t>(state)); }

std::string_view text_of(ModelPhase phase) { return kModelPhaseTexts.at(static_cast<std::size_t>(phase)); }

// Two-way choice without a table: any value other than keyboard reads as "hidButtons".
std::string_view text_of(InputDeviceKind kind) { return kind == InputDeviceKind::keyboard ? "keyboard" : "hidButtons"; }

std::string_view text_of(BindingMode mode) { return mode == BindingMode::hold ? "hold" : "toggle"; }

// The match is exact and case-sensitive, so "Hold" gives none; these two words must stay equal to
// those written above.
std::optional<BindingMode> binding_mode_from_text(std::string_view text) {
    if (text == "hold") return BindingMode::hold;
    if (text == "toggle") return BindingMode::toggle;
    return std::nullopt;
}

}  // namespace zv::voice
