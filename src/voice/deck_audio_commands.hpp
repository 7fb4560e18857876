#pragma once

// The deck's audio commands: its spoken voice, the radar output, press sounds,
// radio effects, the notice preferences and the driver's address. The deck's
// audio does not run in this program: each command checks its arguments as
// the front end must send them and then answers "unavailable", touching no
// state, file or device.

#include "core/json.hpp"
#include "ipc/command_row.hpp"
#include "voice/press_sound.hpp"
#include "voice/radar_output.hpp"
#include "voice/voice_services.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace zv::voice {

struct DeckAudioConfiguration {
    std::string voice_id;
    std::int32_t rate = 0;
    std::int32_t volume = 0;
    std::string language;
    bool auto_read = false;
    bool silence_on_braking = false;
};

struct ConfigureRadar {
    std::uint64_t revision = 0;
    RadarConfiguration configuration;
};

enum class PressSoundKind : std::uint8_t { tap, long_press };

struct DriverAddressRequest {
    std::uint64_t revision = 0;
    std::string address_name;
};
struct PressSoundsRequest {
    std::uint64_t revision = 0;
    PressSoundMode mode = PressSoundMode::none;
};
struct PressSoundTestRequest {
    std::uint64_t preference_revision = 0;
    std::uint64_t output_revision = 0;
    std::uint64_t radar_revision = 0;
    PressSoundKind kind = PressSoundKind::tap;
};
struct RadioEffectsRequest {
    std::uint64_t revision = 0;
    bool radio_cues = false;
    bool radio_noise = false;
    std::uint8_t background_volume = 0;
};
struct RadioEffectsTestRequest {
    std::uint64_t revision = 0;
    std::uint64_t output_revision = 0;
    std::uint64_t radar_revision = 0;
};
struct TelemetryNoticeRequest {
    std::uint64_t revision = 0;
    bool enabled = false;
};
struct AudioNoticeRequest {
    std::uint64_t revision = 0;
    bool toggle_acknowledgment = false;
};

// Object (exactly its fields) or array of its values in field order.
std::expected<DeckAudioConfiguration, core::JsonError> read_deck_audio_configuration(const core::Json& value);
std::expected<RadarConfiguration, core::JsonError> read_radar_configuration(const core::Json& value);
std::expected<ConfigureRadar, core::JsonError> read_configure_radar(const core::Json& value);

// Objects only, exactly their fields in any order; the bounds are checked
// once every field has been read, so a wrong type is told before a bound.
std::expected<DriverAddressRequest, core::JsonError> read_driver_address_request(const core::Json& value);
std::expected<PressSoundsRequest, core::JsonError> read_press_sounds_request(const core::Json& value);
std::expected<PressSoundTestRequest, core::JsonError> read_press_sound_test_request(const core::Json& value);
std::expected<RadioEffectsRequest, core::JsonError> read_radio_effects_request(const core::Json& value);
std::expected<RadioEffectsTestRequest, core::JsonError> read_radio_effects_test_request(const core::Json& value);
std::expected<TelemetryNoticeRequest, core::JsonError> read_telemetry_notice_request(const core::Json& value);
std::expected<AudioNoticeRequest, core::JsonError> read_audio_notice_request(const core::Json& value);

// Their rows, for the application's command table.
std::span<const ipc::CommandRowOf<VoiceServices>> deck_audio_command_rows();

}  // namespace zv::voice
