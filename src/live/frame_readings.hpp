#pragma once

// What the features read of a frame beyond its own fields: the session block,
// the player's controls, settings, tyres and wheels, and the session text's
// description and drivers. Each decoder fills the record from its own decoded
// detail and stores it in that detail, so the frame's pointer to it shares the
// detail's allocation and a frame copy costs one reference more. A value the
// decoder's simulator does not publish stays invalid with `not_published`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/session_description.hpp"
#include "live/frame.hpp"

namespace zv::live {

// A session limit (time or laps): a value, no limit at all, or invalid.
enum class LimitState : std::uint8_t { valid = 0, unbounded = 1, invalid = 2 };

struct SessionLimit {
    LimitState state = LimitState::invalid;
    ChannelIssue issue = ChannelIssue::not_published;  // when invalid
    double value = 0.0;                                // seconds or laps; when valid

    bool operator==(const SessionLimit&) const = default;
};

// The session block of a simulator that publishes its limits, state and pit
// service (iRacing's numbering).
struct SessionClock {
    SessionLimit time_total;
    SessionLimit time_remaining;
    SessionLimit laps_total;
    SessionLimit laps_remaining;
    ChannelCheck state;  // i32, 0 to 6
    ChannelCheck flags;  // u32, the bits as read
    ChannelCheck pit_service_flags;   // u32, at most 127
    ChannelCheck pit_service_status;  // i32, 0 to 2 or 100 to 105
    ChannelCheck pitstop_active;      // u32 0 or 1
    // Derived from the above by the decoder.
    std::uint8_t phase = 6;             // 0 to 5 for states 1 to 6; 6 otherwise
    std::uint8_t pit_service_code = 9;  // 0 to 2, 3 to 8 for 100 to 105; 9 otherwise
    AdapterDto adapter;

    bool operator==(const SessionClock&) const = default;
};

// The tyre values of one wheel.
struct WheelValues {
    std::array<ChannelCheck, 3> temperatures;  // inner-left, middle, right carcass
    std::array<ChannelCheck, 2> pressures;     // hot, cold
    std::array<ChannelCheck, 3> wear;

    bool operator==(const WheelValues&) const = default;
};

enum class Wheel : std::uint8_t { left_front = 0, right_front = 1, left_rear = 2, right_rear = 3 };

// One wheel's motion, as the slip estimate reads it.
struct WheelMotion {
    ChannelCheck rotation;            // f32 rad/s
    ChannelCheck lateral_speed;       // f32 m/s
    ChannelCheck longitudinal_speed;  // f32 m/s
};

// One item of the session text's driver list. A key that fails its parse is
// absent; the first occurrence of a repeated key is kept.
struct DriverEntry {
    std::optional<std::uint16_t> car_idx;  // 0 to 64
    std::optional<std::string> car_number;  // one to three decimal digits
    std::optional<std::uint32_t> car_class_id;
    std::optional<bool> is_spectator;  // absent: unknown
    std::optional<bool> is_pace_car;
    std::optional<std::string> user_name;
    std::optional<std::int32_t> user_id;
    std::optional<std::string> license;
    std::optional<bool> is_ai;
    std::optional<std::uint32_t> irating;  // 1 to 100000
    std::optional<std::string> car_path;
    std::optional<std::uint32_t> class_colour;  // 24 bits
    std::optional<std::string> class_short_name;
    std::optional<std::uint32_t> class_est_lap_ms;
    std::optional<std::uint32_t> car_id;
    // CarIdx, CarNumber, IsSpectator or CarIsPaceCar repeated or unreadable.
    bool roster_invalid = false;
    // CarIdx, IsSpectator or CarIsPaceCar repeated or unreadable.
    bool flags_invalid = false;
    // CarClassID or CarID repeated or unreadable.
    bool class_invalid = false;

    bool operator==(const DriverEntry&) const = default;
};

// The player's pedals, steering and brakes as the simulator reports them.
struct DriverControls {
    // As the driver pressed them, and after the simulator's filtering.
    ChannelCheck throttle_raw;
    ChannelCheck throttle_filtered;
    ChannelCheck brake_raw;
    ChannelCheck brake_filtered;
    ChannelCheck clutch_raw;
    ChannelCheck clutch_filtered;
    // The simulator's own clutch reading: the filtered one on iRacing, the
    // first on Le Mans Ultimate.
    ChannelCheck clutch;
    ChannelCheck steering;  // f32, the negated wheel angle over its lock on iRacing
    // Front left, front right, rear left, rear right.
    std::array<ChannelCheck, 4> brake_line_pressures;
    std::array<ChannelCheck, 4> wheel_brake_pressures;
    ChannelCheck abs_active;
    ChannelCheck force_feedback;  // the signed torque
    ChannelCheck steering_ratio;  // the wheel's maximum angle
};

// The car settings the pit controls show: brake bias, ABS, traction control,
// its second stage and the fuel mixture, in that order.
inline constexpr std::size_t kCarSettings = 5;

struct FrameReadings {
    // The decoder that filled the record.
    SimulatorKind simulator = SimulatorKind::iracing;
    ChannelCheck session_flags;  // u32; the top bit while a race start window is open
    SessionClock session_clock;  // iRacing
    ChannelCheck position;       // i32, the player's overall position
    ChannelCheck air_temp_c;     // f32
    ChannelCheck track_temp_c;   // f32
    ChannelCheck track_wetness;  // i32
    ChannelCheck display_units;  // i32: 0 imperial, 1 metric
    ChannelCheck rpm;            // f32
    std::array<ChannelCheck, kCarSettings> car_settings;  // f32
    ChannelCheck engine_warnings;    // u32 bits
    ChannelCheck pit_fuel_litres;    // f32, the fuel the pit service will add
    ChannelCheck pit_tyre_compound;  // i32, the compound the pit service will fit
    DriverControls controls;
    std::array<WheelValues, 4> tyres{};
    std::array<WheelMotion, 4> wheel_motion{};
    // The session text's description and drivers (text order), where the
    // simulator publishes one; shared by every frame of the same text.
    std::shared_ptr<const core::SessionDescription> description;
    std::shared_ptr<const std::vector<DriverEntry>> drivers;
};

// The record filled by `simulator`'s decoder, or null when the frame carries
// none from it.
inline const FrameReadings* readings_from(const LiveFrame& frame, SimulatorKind simulator) {
    return frame.readings && frame.readings->simulator == simulator ? frame.readings.get() : nullptr;
}

// The frame's record, or an empty one (every value unpublished) when it has none.
const FrameReadings& readings_of(const LiveFrame& frame);

// The track wetness level of a usable reading within 0 to 255; none otherwise.
std::optional<std::uint8_t> track_wetness_level(const ChannelCheck& wetness);

}  // namespace zv::live
