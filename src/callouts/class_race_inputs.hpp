#pragma once

// What the tick hands the race-order call-outs (class gaps, class position,
// opponents in the pits): the views it builds from the live frame, copied
// for the tick. Kept apart from the trigger evaluation so that the families
// and the evaluation can both include it.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "callouts/payload.hpp"

namespace zv::callouts {

// The driver's flags as the race-order call-outs read them; no class gap is
// spoken under any of these.
struct RaceFlagReading {
    bool red = false;
    bool yellow = false;
    bool caution = false;
    bool checkered = false;
};

enum class LapFlag : std::uint8_t { absent = 0, set = 1, clear = 2 };

// The driver's class position with what its continuity is judged by: the
// source it came from, the lap list it was taken with and the completed
// lap that goes with it.
struct PositionObservation {
    std::uint64_t source = 0;
    std::array<std::uint64_t, 2> identity{};
    std::optional<std::uint64_t> change_stamp_us;  // when the position last changed
    PositionReading reading;
    std::uint32_t second_lap_counter = 0;
    std::optional<std::uint64_t> lap_event_age_ms;  // how long ago the last lap was completed
    LapFlag lap_flag = LapFlag::absent;
    std::uint64_t age_ms = 0;
    // The lap list the reading was taken with, and whether it still covers
    // the context's session.
    std::uint64_t lap_list = 0;
    std::uint32_t lap_list_index = 0;
    bool lap_list_covers_session = true;
    std::uint64_t session_marker = 0;
};

// One car of the opponent pit view; the surface is the simulator's: 0 not
// in world, 1 off track, 2 in the pit stall, 3 approaching the pits, 4 on track.
struct OpponentPitCarReading {
    std::array<std::uint8_t, 32> identity{};
    std::uint32_t car_index = 0;
    std::uint32_t class_position = 0;
    bool location_unknown = false;
    std::uint8_t surface = 0;
    bool on_pit_road = false;
    bool second_pit_flag = false;
    bool eligible = false;  // an opponent of the driver's class that may be named
    bool present = false;
};

inline constexpr std::uint8_t kSurfaceNotInWorld = 0;
inline constexpr std::uint8_t kSurfaceOffTrack = 1;
inline constexpr std::uint8_t kSurfacePitStall = 2;
inline constexpr std::uint8_t kSurfaceApproachingPits = 3;
inline constexpr std::uint8_t kSurfaceOnTrack = 4;

struct OpponentPitView {
    bool suspended = false;
    std::array<bool, 2> unusable{};
    std::uint64_t age_ms = 0;
    std::uint64_t freshness_limit_ms = 200;
    double session_time = 0.0;
    double second_time = 0.0;
    std::uint64_t tick_counter = 0;
    std::array<std::uint8_t, 40> key{};  // the session identity
    std::array<std::uint64_t, 2> header{};
    std::uint32_t driver_class_position = 0;
    std::vector<OpponentPitCarReading> cars;
};

struct ClassRaceInputs {
    std::optional<ClassGapView> class_gaps;
    std::optional<RaceFlagReading> driver_flags;
    std::optional<std::uint32_t> lap_number;
    std::optional<PositionObservation> position;
    std::optional<OpponentPitView> opponent_pits;
};

}  // namespace zv::callouts
