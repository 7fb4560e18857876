#pragma once

// The weather and track state of a programme stint: a snapshot at run open
// and at close, and a tracker of what changed in between, so a verdict can
// say the track was not the same track all stint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::programme_model {

// The latest live conditions as the live lap machine reads them.
struct LiveConditionsReading {
    std::optional<float> track_temp_c{};
    std::optional<float> track_temp_crew_c{};
    std::optional<float> air_temp_c{};
    std::optional<float> precipitation{};  // fraction
    std::optional<float> wind_speed_mps{};
    std::optional<float> wind_dir_rad{};
    std::optional<float> humidity{};  // fraction
    std::optional<float> fog{};       // fraction
    std::optional<float> time_of_day_s{};
    std::optional<float> fuel_l{};
    std::optional<std::uint8_t> wetness{};
    std::optional<bool> declared_wet{};
    std::optional<bool> dynamic_track{};
    std::optional<std::uint8_t> skies{};
    std::optional<std::string> rubber{};
    std::optional<std::string> tyre_compound{};
    friend bool operator==(const LiveConditionsReading&, const LiveConditionsReading&) = default;
};

// Stored values: rounded, percentages and degrees; absent when unknown.
struct StintConditions {
    std::optional<double> track_temp_c{};
    std::optional<double> track_temp_crew_c{};
    std::optional<double> air_temp_c{};
    std::optional<std::uint8_t> wetness{};
    std::optional<bool> wet{};
    std::optional<bool> declared_wet{};
    std::optional<double> precipitation_pct{};
    std::optional<std::uint8_t> skies{};
    std::optional<double> wind_speed_mps{};
    std::optional<double> wind_dir_deg{};
    std::optional<double> humidity_pct{};
    std::optional<double> fog_pct{};
    std::optional<double> time_of_day_s{};
    std::optional<std::string> rubber{};
    std::optional<bool> dynamic_track{};
    std::optional<double> fuel_l{};
    std::optional<std::string> tyre_compound{};
    friend bool operator==(const StintConditions&, const StintConditions&) = default;
};

enum class SurfaceState : std::uint8_t { dry = 0, wet = 1, mixed = 2, unknown = 3 };
enum class ConditionsChangeReason : std::uint8_t { wetness, precipitation, track_temp, declared_wet };
// "wetness", "precipitation", "trackTemp", "declaredWet".
std::string_view conditions_change_reason_text(ConditionsChangeReason reason);

struct TemperatureRange {
    bool set = false;
    float min = 0;
    float max = 0;
    friend bool operator==(const TemperatureRange&, const TemperatureRange&) = default;
};

struct ConditionsTracker {
    StintConditions open{};
    TemperatureRange track_temp{};
    TemperatureRange track_temp_crew{};
    std::optional<bool> raining{};  // the first precipitation sign
    bool precipitation_changed = false;
    std::optional<bool> declared_wet{};
    bool declared_wet_changed = false;
    std::optional<std::uint8_t> wetness{};
    bool wetness_changed = false;
    SurfaceState surface = SurfaceState::unknown;
    friend bool operator==(const ConditionsTracker&, const ConditionsTracker&) = default;
};

// The track temperature span, either reading, that counts as a change.
inline constexpr float kTrackTempChangeC = 3.0F;

StintConditions snapshot_conditions(const LiveConditionsReading& reading);
void track_conditions(ConditionsTracker& tracker, const LiveConditionsReading& reading);
// At run open: the snapshot, then the tracker fed that same reading.
ConditionsTracker divuved_stint_conditions(const LiveConditionsReading& reading);

struct ClosedConditions {
    StintConditions close{};
    std::vector<ConditionsChangeReason> reasons{};
    bool changed = false;
    SurfaceState surface_at_open = SurfaceState::unknown;
    SurfaceState surface_at_close = SurfaceState::unknown;
    friend bool operator==(const ClosedConditions&, const ClosedConditions&) = default;
};

// At run close: the close reading tracked, the close snapshot and the
// change reasons in their fixed order.
ClosedConditions close_stint_conditions(ConditionsTracker& tracker, const LiveConditionsReading& reading);

}  // namespace zv::programme_model
