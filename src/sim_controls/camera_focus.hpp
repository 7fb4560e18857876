#pragma once

// Which car a camera selection follows: the car at a race position, the car
// with a car number, or one of the simulator's own focus modes. Tagged by
// `kind`; reading checks only the shape, while a position outside 1 to 64 is
// the camera selection's own refusal.

#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace zv::sim_controls {

enum class CameraFocusKind : std::uint8_t { position, car_number, leader, incident, most_exciting };

struct CameraFocus {
    CameraFocusKind kind = CameraFocusKind::leader;
    std::uint16_t position = 0;  // kind position only
    std::string number;          // kind car_number only

    friend bool operator==(const CameraFocus&, const CameraFocus&) = default;
};

// "position" takes only `position`, "carNumber" only `number`, the three
// modes no key; an object or the array of the kind and its value.
std::expected<CameraFocus, core::JsonError> read_camera_focus(const core::Json& value);

}  // namespace zv::sim_controls
