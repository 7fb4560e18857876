#pragma once

// Where the player's car is in one frame, as the simulator tells it: the
// live host's car location and the overlay runtime read the same answer.

#include <cstdint>

#include "live/frame.hpp"

namespace zv::live {

// iRacing's track surface: not in the world is the garage, its pit stall the
// pit stall, off track, approaching the pits and on track all driving. Le
// Mans Ultimate: the player's garage stall is the pit stall, anywhere else
// with the pit lane known is driving.
enum class CarPlace : std::uint8_t { garage = 0, pit_stall = 1, on_track = 2, unknown = 3 };

CarPlace car_place_of(const LiveFrame& frame);

}  // namespace zv::live
