#pragma once

// The records the native voice answers the front end with, written key by
// key in a fixed order. Each writer takes a plain copy of the values (taken
// under the lock of the state it describes, written after the lock is let
// go) and appends the compact JSON text to a buffer. Bytes that stand for
// "none" (error 18, skip reason 12, save state 3) are written as null.

#include "core/json.hpp"
#include "voice/voice_records.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zv::voice {

// The published voice status. The defaults are the status a host starts with.
struct NativeVoiceState {
    bool enabled = false;
    std::optional<std::uint64_t> context_generation;
    std::optional<std::uint64_t> input_gesture_id;
    NativeVoicePhase phase = NativeVoicePhase::idle;
    bool preparing = false;
    bool model_installed = false;
    bool model_verified = false;
    bool native_input = false;
    bool tts_available = false;
    std::optional<Binding> binding;
    std::optional<DetectedControl> detected_control;
    std::uint8_t error = kNoVoiceError;  // a NativeVoiceError byte
    std::uint64_t completed_turns = 0;
    std::uint64_t cancelled_gestures = 0;
    bool qualifications_pending = true;
    std::optional<VoiceConfiguration> configuration;
    std::uint8_t not_speaking = kNoSkipReason;     // a VoiceSkipReason byte
    std::uint8_t saved_preference = kNoSaveState;  // a VoicePreferenceSaveState byte
};

struct NativeVoiceDeliveryCounts {
    std::uint64_t admitted = 0;
    std::uint64_t delivered = 0;
    std::uint64_t expired = 0;
    std::uint64_t cancelled = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t replays = 0;
    std::uint64_t capacity_rejections = 0;
};

struct NativeVoiceDeliveryState {
    std::optional<std::uint64_t> context_generation;  // none while the book is inactive
    bool pending = false;
    bool speaking = false;
    bool capacity_reached = false;
    NativeVoiceDeliveryCounts counts;
};

struct NativeVoiceMessage {
    std::string message_id;
    std::uint64_t remaining_ms = 0;
};

struct NativeVoiceMessages {
    std::uint64_t context_generation = 0;
    std::vector<NativeVoiceMessage> messages;
};

// The model's facts (id, size, digest, the engine build) come from the model
// store, which owns them; the rest from the published status and the job slot.
struct NativeVoiceModelState {
    std::string model_id;
    std::uint64_t expected_bytes = 0;
    std::string sha256;   // 64 lower-case hex digits
    std::string runtime;  // the speech engine build
    bool installed = false;
    bool verified = false;
    ModelPhase phase = ModelPhase::absent;
    std::uint64_t received_bytes = 0;
    std::uint8_t error = kNoVoiceError;  // a NativeVoiceError byte
};

struct NativeVoiceMicrophone {
    std::string id;
    std::string label;
    bool is_default = false;
};

struct NativeVoiceSpeechVoice {
    std::string id;
    std::string label;
};

struct NativeVoiceInput {
    std::string id;
    std::string label;
    InputDeviceKind kind = InputDeviceKind::keyboard;
};

struct NativeVoiceDevices {
    std::vector<NativeVoiceMicrophone> microphones;
    std::vector<NativeVoiceSpeechVoice> voices;
    std::vector<NativeVoiceInput> inputs;
};

// The records whose byte fields may hold a value with no text fail on one
// (a fault of the caller) and then leave `out` as it was.
std::expected<void, core::JsonError> write_native_voice_state(const NativeVoiceState& state, std::string& out);
void write_native_voice_delivery_state(const NativeVoiceDeliveryState& state, std::string& out);
void write_native_voice_messages(const NativeVoiceMessages& messages, std::string& out);
std::expected<void, core::JsonError> write_native_voice_model_state(const NativeVoiceModelState& state,
                                                                    std::string& out);
void write_native_voice_devices(const NativeVoiceDevices& devices, std::string& out);

// The bare JSON string of the code, the rejection of a voice command.
core::Json voice_error_value(NativeVoiceError error);

}  // namespace zv::voice
