#pragma once

// The driver's preference for radar audio ("local-voice/radar-output-
// preference.json"): a switch, a volume and the output device. Only read:
// a missing or refused file means there is no preference.

#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zv::voice {

inline constexpr std::string_view kRadarOutputFileName = "radar-output-preference.json";
inline constexpr std::size_t kRadarOutputFileLimit = 1024;

struct RadarConfiguration {
    bool enabled = false;
    std::uint8_t volume = 0;  // at most 100
    std::string device_id;    // "output:" and 64 lower-case hex digits

    bool operator==(const RadarConfiguration&) const = default;
};

bool validate_radar_configuration(const RadarConfiguration& configuration);

// An object with exactly "enabled", "volume" and "deviceId", or the array of
// the three values in that order; white space around it only. The rules of
// validate_radar_configuration are not part of decoding.
std::expected<RadarConfiguration, core::JsonError> decode_radar_configuration(std::string_view text);

// The preference when the file is a regular file (not a link) of at most
// 1,024 bytes that decodes into a valid record; none otherwise, silently.
std::optional<RadarConfiguration> read_radar_output_preference(const std::filesystem::path& path);

}  // namespace zv::voice
