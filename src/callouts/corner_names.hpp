#pragma once

// The name of the next corner, announced a short way before an iRacing car
// reaches it: the corner map of the track (the places the driver named, each
// at a lap fraction, with a lead time), the car's position from the frame,
// and the held announcement that becomes the tick's named place. Each corner
// is announced at most once per lap, and the search runs only when the car
// moved by a plausible distance since the previous frame.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "callouts/payload.hpp"
#include "live/frame.hpp"
#include "readout/frame/runtime.hpp"

namespace zv::callouts {

// A track layout: the simulator's track id and its layout name.
struct CornerTrackKey {
    std::uint32_t track_id = 0;
    std::string configuration;

    auto operator<=>(const CornerTrackKey&) const = default;
};

// A named place: its identifier, its label (the spoken name) and the lap
// fraction at which it begins.
struct CornerAnchor {
    std::string id;
    std::string label;
    double fraction = 0.0;
};

struct CornerList {
    bool enabled = false;  // the driver switched corner names on for the track
    double lead_s = 0.0;   // how far ahead, in seconds at the car's speed, a corner is announced
    std::vector<CornerAnchor> corners;
};

// The corner lists by track layout; the generation moves with every change.
struct CornerMapStore {
    std::uint64_t generation = 0;
    std::map<CornerTrackKey, CornerList> tracks;

    const CornerList* lookup(const CornerTrackKey& key) const;
};

// Where the car is, from one iRacing frame.
struct CornerContext {
    CornerTrackKey track;
    std::int64_t session_id = 0;
    std::int32_t session_num = 0;
    live::SessionIdentityDto identity;
    double track_length_m = 0.0;
    std::int32_t lap = 0;
    double lap_fraction = 0.0;  // 0 up to but not including 1
    double speed_mps = 0.0;
    std::int64_t sample = 0;  // the frame's tick
    double sample_time_s = 0.0;
};

// The context of a frame that holds an iRacing session with the car's lap,
// position, speed, session time and the track's id and length; none otherwise.
std::optional<CornerContext> build_corner_context(const readout::CommittedFrame& frame);

struct CornerAnnouncement {
    CornerContext context;      // refreshed with every frame it is held through
    NamedPlace place;           // id "corner_<session>_<session number>_<lap>_<corner id>", the label
    std::int32_t lap = 0;
    double position_laps = 0.0;  // lap + the corner's fraction
    std::uint64_t deadline_us = 0;
};

// What the corner names keep between ticks.
struct CornerNameState {
    // The track and session the rest belongs to.
    std::optional<std::pair<CornerTrackKey, std::pair<std::int64_t, std::int32_t>>> key;
    bool store_loaded = false;
    std::uint64_t store_generation = 0;
    std::optional<CornerContext> context;
    std::optional<CornerAnnouncement> announcement;
    std::set<std::pair<std::int32_t, std::string>> announced;  // (lap, corner id)

    // As new: after a reset of the loop or on another track.
    void reset();
};

// One tick: the corner announced for this tick, to become the tick's named
// place, or none. `store` is none while no corner map is loaded.
std::optional<NamedPlace> step_corner_names(CornerNameState& state, const readout::CommittedFrame& frame,
                                            const CornerMapStore* store, std::uint64_t now_us);

}  // namespace zv::callouts
