/*
 * Loads the radar audio preference through a size-capped file read, a decode and a range check,
 * and a failure in one of them gives no preference. Decoding alone does not limit the volume or
 * check the device id, so a direct caller of the decoder has to validate the result itself.
 */
#include "voice/radar_output.hpp"

#include "core/try.hpp"
#include "devices/input_routes.hpp"
#include "voice/preference_files.hpp"

#include <array>
#include <utility>

namespace zv::voice {

namespace {

constexpr std::uint8_t kMostRadarVolume = 100;
// The decoder picks fields by index into this list, so a reordering here needs the same change
// there.
constexpr std::array<std::string_view, 3> kRadarFields{"enabled", "volume", "deviceId"};
constexpr core::RecordShape kRadarShape{.name = "RadarConfiguration", .fields = kRadarFields};

}  // namespace

bool validate_radar_configuration(const RadarConfiguration& configuration) {
    return configuration.volume <= kMostRadarVolume && devices::has_digest_suffix(configuration.device_id, "output:");
}

std::expected<RadarConfiguration, core::JsonError> decode_radar_configuration(std::string_view text) {
    return decode_preference_record(
        text, kRadarShape, "struct RadarConfiguration",
        [](const core::Record& record) -> std::expected<RadarConfiguration, core::JsonError> {
            RadarConfiguration configuration;
            configuration.enabled = ZV_TRY(record.get<bool>(kRadarFields[0]));
            configuration.volume = ZV_TRY(record.get<std::uint8_t>(kRadarFields[1]));
            configuration.device_id = ZV_TRY(record.get<std::string>(kRadarFields[2]));
            return configuration;
        });
}

std::optional<RadarConfiguration> read_radar_output_preference(const std::filesystem::path& path) {
    const auto file = read_preference_file(path, kRadarOutputFileLimit);
    if (file.status != PreferenceFile::Status::read) return std::nullopt;
    auto configuration = decode_radar_configuration(file.bytes);
    // The decode result is tested first because a failed one holds no value to validate. A volume
    // of 101 is refused here.
    if (!configuration || !validate_radar_configuration(*configuration)) return std::nullopt;
    return std::move(*configuration);
}

}  // namespace zv::voice
