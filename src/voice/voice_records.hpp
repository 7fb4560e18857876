#pragma once

// The vocabulary every part of the native voice shares: its one-byte failure
// codes, why the voice is not speaking, the phases of a voice turn and of the
// model job, and the push-to-talk configuration. The texts are what the front
// end reads; the byte values are what the host keeps in memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::voice {

// One byte in memory; 18 stands for "no error" where the error is optional.
enum class NativeVoiceError : std::uint8_t {
    unavailable = 0,
    busy = 1,
    invalid_configuration = 2,
    context_unavailable = 3,
    context_changed = 4,
    microphone_lost = 5,
    input_lost = 6,
    model_integrity = 7,
    stt_failed = 8,
    provider_failed = 9,
    tts_failed = 10,
    cancelled = 11,
    deadline = 12,
    no_speech = 13,
    download_failed = 14,
    download_timeout = 15,
    model_storage = 16,
    model_folder_linked = 17,
};
inline constexpr std::uint8_t kNoVoiceError = 18;

std::string_view text_of(NativeVoiceError error);
std::optional<NativeVoiceError> native_voice_error_from_byte(std::uint8_t value);

// Why the voice is not speaking; 12 is none.
enum class VoiceSkipReason : std::uint8_t {
    braking = 0,
    stale_telemetry = 1,
    unmeasured_telemetry = 2,
    no_live_session = 3,
    no_message = 4,
    expired = 5,
    busy = 6,
    too_long = 7,
    chat_only = 8,
    source_changed = 9,
    permission = 10,
    storage = 11,
};
inline constexpr std::uint8_t kNoSkipReason = 12;

std::string_view text_of(VoiceSkipReason reason);
std::optional<VoiceSkipReason> voice_skip_reason_from_byte(std::uint8_t value);

enum class NativeVoicePhase : std::uint8_t {
    idle = 0,
    listening = 1,
    transcribing = 2,
    thinking = 3,
    speaking = 4,
    interrupted = 5,
    cancelled = 6,
    error = 7,
};
std::string_view text_of(NativeVoicePhase phase);

// 3 is none.
enum class VoicePreferenceSaveState : std::uint8_t { pending = 0, retrying = 1, unavailable = 2 };
inline constexpr std::uint8_t kNoSaveState = 3;
std::string_view text_of(VoicePreferenceSaveState state);

enum class ModelPhase : std::uint8_t { absent = 0, downloading = 1, importing = 2, ready = 3, cancelled = 4, error = 5 };
std::string_view text_of(ModelPhase phase);

enum class InputDeviceKind : std::uint8_t { keyboard = 0, hid_buttons = 1 };
std::string_view text_of(InputDeviceKind kind);

enum class BindingMode : std::uint8_t { hold = 0, toggle = 1 };
std::string_view text_of(BindingMode mode);
std::optional<BindingMode> binding_mode_from_text(std::string_view text);

// The push-to-talk control: which device, which of its controls, and whether
// the driver holds it while speaking or presses it once to start and once to stop.
struct Binding {
    std::string device_stable_id;  // "raw:" and 64 lower-case hex digits
    std::string control_id;
    BindingMode mode = BindingMode::hold;

    bool operator==(const Binding&) const = default;
};

// The push-to-talk voice configuration, as stored in "voice-preference.json".
struct VoiceConfiguration {
    Binding binding;
    std::string microphone_id;  // "mic:" and 64 lower-case hex digits
    std::string voice_id;       // "voice:" and 64 lower-case hex digits
    std::string language;       // "en" or "es"
    bool auto_read = false;
    bool silence_on_braking = false;

    bool operator==(const VoiceConfiguration&) const = default;
};

// The control that binding detection heard pressed, offered to the driver as
// the push-to-talk control.
struct DetectedControl {
    std::string device_stable_id;
    std::string control_id;

    bool operator==(const DetectedControl&) const = default;
};

}  // namespace zv::voice
