#pragma once

// Where the driver's car is, as far as this machine can tell: from the live
// service's state and the newest frame the analysis worker took while live
// observation runs, else only from whether a simulator runs at all. A reader
// never waits on the live runtime: its lock is tried a few times, then the
// process scan decides.

#include <chrono>
#include <cstdint>

#include "live/car_place.hpp"
#include "live/frame.hpp"
#include "observation/live_service.hpp"

namespace zv::observation {

// In this order; from `pit_stall` on the driver may be in the car.
enum class CarLocation : std::uint8_t {
    sim_closed = 0,
    garage = 1,
    pit_stall = 2,
    on_track = 3,
    live_off = 4,
    unknown = 5,
};

// The car's place in one frame.
using live::CarPlace;
using live::car_place_of;

// The newest frame the service's analysis worker took, or none (no worker,
// nothing taken yet, or the source gone since).
live::SharedFrame read_live_observation(const LiveService& service);

// Tries of the runtime's lock before the process scan decides alone.
inline constexpr int kCarLocationTries = 10;
inline constexpr std::chrono::milliseconds kCarLocationRetry{20};

// `service` null: no live host. Blocks up to about 200 ms (the tries and the
// process scan): call it on the blocking pool.
CarLocation read_car_location(LiveService* service);

// The driver may be in the car: pit stall, on track, live off or unknown.
constexpr bool driver_may_be_in_car(CarLocation location) { return location >= CarLocation::pit_stall; }

}  // namespace zv::observation
