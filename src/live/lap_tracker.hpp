#pragma once

// Follows the player's laps frame by frame: finds the start/finish crossing
// from the lap number and lap fraction, times the lap by interpolating the
// crossing, waits briefly for the simulator's own lap time and prefers it when
// it agrees, and marks each lap with what makes it less trustworthy.

#include <cstdint>
#include <optional>
#include <vector>

#include "live/frame.hpp"

namespace zv::live {

// Quality flags by index; a lap record keeps the ascending list of set ones.
enum class LapFlag : std::uint8_t {
    started_mid_lap = 0,
    gap = 1,
    coverage_unproven = 2,
    crossing_unseen = 3,
    session_changed = 4,
    reconnected = 5,
    discontinuity = 6,
    missing_track_signal = 7,
};

// How a lap started when it did not start at a seen line crossing: kind k sets
// flag k. 4 follows a session change, 5 a new source context.
inline constexpr std::uint8_t kStartGap = 1;
inline constexpr std::uint8_t kStartSessionChanged = 4;
inline constexpr std::uint8_t kStartReconnected = 5;
inline constexpr std::uint8_t kStartDiscontinuity = 6;

enum class Tri : std::uint8_t { no = 0, yes = 1, unknown = 2 };

enum class LapTimeOrigin : std::uint8_t { native = 0, derived = 1, unavailable = 2 };

struct OpenLap {
    bool crossing_interpolated = false;  // started at an interpolated crossing
    double start_clock = 0.0;
    std::optional<std::uint64_t> missed_ticks = 0;
    std::optional<std::int32_t> start_lap_number;
    std::optional<float> highest_fraction;
    std::optional<float> highest_after_line;
    std::uint8_t flags = 0;  // bit i: quality flag i
    std::uint64_t frames = 0;
    std::uint32_t pit_transitions = 0;
    bool fraction_went_back = false;
    bool left_track = false;
    bool below_half_seen = false;  // the fraction dropped below 0.5 since the start
    bool pit_unknown = false;
    bool pit_visited = false;
    Tri last_pit = Tri::unknown;

    bool operator==(const OpenLap&) const = default;
};

struct LapRecord {
    std::uint32_t ordinal = 0;  // records built, this one included
    double start_clock = 0.0;
    std::optional<std::int32_t> start_lap_number;
    std::optional<std::int32_t> lap_number;  // at closing
    std::vector<std::uint8_t> flags;         // ascending indices
    bool partial = false;
    std::uint64_t frames = 0;
    std::optional<std::uint64_t> missed_ticks;
    PitObservation pit;
    // Once decided.
    LapTimeOrigin origin = LapTimeOrigin::unavailable;
    std::optional<double> seconds;  // rounded to 1 ms
    std::uint8_t quality = 0;

    bool operator==(const LapRecord&) const = default;
};

// What the tracker remembers of the previous frame.
struct LapReadings {
    bool fraction_usable = false;
    double clock = 0.0;
    float fraction = 0.0f;
    ChannelCheck lap_number;
    ChannelCheck last_lap_time;
    ChannelCheck current_lap_time;
    Tri pit = Tri::unknown;
    // The last-lap time before its latest change, and when that change was seen.
    ChannelCheck last_lap_before_change;
    std::optional<double> last_lap_changed_at;
};

// A closed lap waiting for the simulator's own time.
struct PendingLap {
    LapRecord record;
    std::optional<double> crossing_time;  // lap time by the interpolated crossing
    ChannelCheck last_lap_before;         // L0: the simulator's time as it stood before the crossing
    ChannelCheck current_before;          // C: the running lap time the frame before the crossing showed
    double step_to_crossing = 0.0;        // S
    double closing_clock = 0.0;
    double deadline = 0.0;  // closing clock + 3 s
    float period = 0.0f;    // P, the expected frame period
    bool closing_mark = false;
};

struct LapTracker {
    OpenLap open;
    std::optional<OpenLap> closed;  // the lap the last close moved out
    std::optional<double> closed_time;
    bool crossing_now = false;
    double crossing_clock = 0.0;
    bool closed_now = false;
    std::optional<LapReadings> previous;
    std::optional<PendingLap> pending;
    std::optional<LapRecord> last_closed;
    std::optional<std::int32_t> lap_count;
    std::uint32_t records_built = 0;  // saturating; keys the timing window
    std::uint32_t restarts = 0;       // saturating; keys the timing window
    bool pending_crossing = false;
};

// A fresh tracker whose open lap started with `start_kind` (0 none, 1 to 6).
LapTracker new_lap_tracker(std::uint8_t start_kind, std::optional<std::int32_t> start_lap_number);
// Closes the open lap and opens one with no start kind; counts a restart.
void reset_lap_tracker(LapTracker& tracker);
// As reset, with a start kind and the pit value the new lap starts from.
void restart_lap_tracker(LapTracker& tracker, std::uint8_t start_kind, Tri pit);
// Forgets the open and pending laps and the previous readings; counts a restart.
void clear_lap_tracker(LapTracker& tracker);
// Moves the open lap into the closed slot with its time rounded to 1 ms.
void close_lap(LapTracker& tracker, std::optional<double> seconds);
// Counts one record and builds it from `lap`; partial when `partial_kind` is not 0.
LapRecord lap_record_from_tracker(LapTracker& tracker, const OpenLap& lap, std::uint8_t partial_kind);

// Advances the tracker with one accepted, observable frame and how it followed
// the previous one.
void advance_lap_tracker(LapTracker& tracker, const LiveFrame& frame, const ObservationStep& step);

// Seconds rounded to whole milliseconds, halves away from zero.
double round_to_ms(double seconds);

}  // namespace zv::live
