#pragma once

// The per-frame analysis of the live kernel: the lap recorder follows the lap
// being driven frame by frame, builds its trace, closes it at the line into a
// `ClosedLapRecord` with its derived lap time and flags, waits briefly for the
// simulator's official time of that lap, and publishes the closed lap with
// its class. It runs inside the kernel step for every input and never fails:
// a missing or malformed reading breaks the trace or leaves a value absent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kernel/lap/driver_inputs.hpp"
#include "kernel/kernel_types.hpp"
#include "kernel/lap/live_steward.hpp"
#include "kernel/native/observation_state.hpp"
#include "kernel/overlay_trace.hpp"
#include "kernel/lap/sector_timer.hpp"
#include "live/analysis_sink.hpp"
#include "programme_model/conditions.hpp"

namespace zv::kernel {

enum class Tristate : std::uint8_t { no = 0, yes = 1, unknown = 2 };

inline constexpr std::size_t kMaxTracePoints = 65'536;
inline constexpr double kLateWindowSeconds = 3.0;

// One point of the live lap trace.
struct LiveTracePoint {
    double lap_time = 0.0;  // seconds since the lap start
    float lap_fraction = 0.0f;
    float speed = 0.0f;
    float brake = 0.0f;
    float throttle = 0.0f;
    Tristate status = Tristate::unknown;  // the frame's pit-lane reading

    bool operator==(const LiveTracePoint&) const = default;
};

struct LapRecorderFlags {
    bool started_at_line = false;
    bool trace_broken = false;
    bool incomplete = false;  // point overflow, a frame without a point, or no pit-lane reading
    bool started_in_pit_lane = false;
    bool pit_lane_seen = false;
    bool in_pit_lane_last = false;
    bool off_track_held = false;
    bool caution_held = false;
    bool surface_present_throughout = true;
    bool began_leaving_pit_lane = false;

    bool operator==(const LapRecorderFlags&) const = default;
};

struct ClosedLapRecord {
    std::vector<LiveTracePoint> trace;
    // One per sector; none when the lap had no sector timing.
    std::optional<std::vector<SectorTime>> sector_times;
    std::optional<std::uint32_t> lap_sequence_at_start;
    std::optional<std::uint32_t> derived_lap_time_ms;
    std::optional<std::uint32_t> incidents;
    std::optional<std::uint32_t> incidents_at_line;
    bool incidents_trustworthy = false;
    std::uint32_t impact_count = 0;
    std::uint32_t stint_number = 0;
    LapRecorderFlags flags;
    std::uint8_t adapter_class = 0;
    std::optional<std::uint32_t> official_lap_time_ms;
    bool official_flagged = false;
    double late_window_end = 0.0;
    bool official_attached = false;
    std::uint32_t lap_number = 0;
    // Written by the live lap machine from the steward's queue.
    std::optional<StewardLapEvidence> steward_verdict;
    bool judged_clean = false;
};

enum class LapClass : std::uint8_t {
    in_lap = 0,
    out_lap = 1,
    first_lap = 2,
    caution = 3,
    off_track = 4,
    impact = 5,
    incident = 6,
    sim_not_clean = 7,
    discontinuity = 8,
    incomplete_coverage = 9,
    hampel = 10,
    clean = 11,
};

// "InLap" ... "Hampel"; the clean class has no name.
std::string_view lap_class_name(LapClass lap_class);
LapClass classify_closed_lap(const ClosedLapRecord& lap);

// The frame's readings at the previous frame, for the line interpolation.
struct LapStartSnapshot {
    double session_time = 0.0;
    float lap_fraction = 0.0f;
    std::optional<float> speed;
    std::optional<float> brake;
    std::optional<float> throttle;
};

struct TimingReadings {
    std::uint32_t completed_laps = 0;
    std::uint32_t second_counter = 0;
    bool vouches_delivery = false;
};

struct LapRecorder {
    LapRecorder() { trace.reserve(kMaxTracePoints); }

    std::vector<LiveTracePoint> trace;
    bool has_trace = false;  // not idle
    double lap_start = 0.0;
    std::optional<std::uint32_t> lap_sequence_at_start;
    std::optional<std::uint32_t> incidents_at_start;
    // The lap's incident reading was present and never fell, and no late
    // incident of the previous lap arrived during it.
    bool incidents_trustworthy = false;
    std::uint32_t impact_increase = 0;
    // The last present readings of the two counters.
    std::optional<std::uint32_t> last_incidents;
    std::optional<std::uint32_t> last_impacts;
    float last_fraction = 0.0f;
    LapRecorderFlags flags;
    std::optional<LapStartSnapshot> snapshot;
    std::optional<TimingReadings> timing;
    std::optional<double> last_session_time;
    std::optional<double> off_track_since;  // the session time the off-track reading began
    Tristate pit_lane = Tristate::unknown;  // the last known reading
    std::uint32_t run_counter = 0;
    std::optional<ClosedLapRecord> pending;
    SectorTimer sectors;
};

// What the lap recorder asks of the live lap machine in one frame.
struct LapMachineRequests {
    bool rebuild = false;       // a lap started at the line
    bool sector_reset = false;  // the lap's timing broke
    bool stint_reset = false;   // the session clock or the timing view restarted
    bool programme_flush = false;  // the car left the pit lane
};


// The per-frame analysis state of the kernel.
struct FrameAnalysis {
    std::optional<ObservationEpoch> epoch;
    LapRecorder recorder;
    // Raised when a source-lost notice opens a new epoch; the worker's idle duty reads it.
    bool source_lost_mark = false;
    // The closed laps published by the latest step, in order.
    std::vector<ClosedLapRecord> published;
    // The lap closed at the line in the latest step.
    std::optional<ClosedLapRecord> closed_at_line;
    LapMachineRequests requests;
    // The last track length reading (NaN-aware: a NaN never equals it).
    std::optional<double> track_length;
    // The simulator's sector split points as last read.
    std::optional<std::vector<double>> split_points;
    // The latest observed frame's driver inputs, and which of them its
    // simulator publishes.
    DriverInputs driver_inputs;
    DriverInputCapabilities input_capabilities;
    // Shared with the overlay fast lane, which copies it under its own lock.
    std::shared_ptr<OverlayTraceCell> overlay_trace = std::make_shared<OverlayTraceCell>();
};

// What the frame step hands the live lap machine for one frame.
enum class TimingTag : std::uint32_t { elapsed_absent = 0, elapsed_present = 1, no_timing = 2 };
enum class TrackPresence : std::uint8_t { in_pits = 0, on_track = 1, undetermined = 2 };

// The steward code of a lap without a mark.
inline constexpr std::uint8_t kNoStewardMark = 9;

struct LapMachineInput {
    TimingTag timing = TimingTag::no_timing;
    double lap_elapsed = 0.0;  // seconds, with `elapsed_present`
    std::optional<float> brake;
    std::optional<float> speed;
    std::optional<std::uint32_t> incidents;
    std::optional<std::uint32_t> lap_number;
    double frame_time = 0.0;
    double lap_fraction = 0.0;
    std::uint32_t impacts = 0;
    bool in_pit = false;
    bool lap_timing_valid = false;
    bool out_lap = false;
    bool discontinuity = false;
    bool dirty = false;
    bool surface_observed = false;
    bool off_track_held = false;
    bool caution_held = false;
    TrackPresence track_presence = TrackPresence::undetermined;
    std::uint8_t steward_code = kNoStewardMark;
    std::vector<ClosedLapRecord> closed_laps;  // oldest first
    std::optional<ClosedLapRecord> closed_at_line;
    std::uint32_t stint_number = 0;
    bool rebuild = false;
    bool sector_reset = false;
    bool stint_reset = false;
    bool programme_flush = false;
    // The car is out of the world: in the garage (iRacing's reading only).
    bool in_garage = false;
    // The frame's session and its car and track identity (valid for this call only).
    std::optional<live::SessionKey> session;
    const live::SessionIdentityDto* identity = nullptr;
    // The track and weather readings of the frame, for the programme's conditions.
    programme_model::LiveConditionsReading conditions{};

    bool has_timing() const { return timing != TimingTag::no_timing; }
    bool has_elapsed() const { return timing == TimingTag::elapsed_present; }
};

// Drops the trace and the pending lap, goes idle and counts one more run.
void reset_lap_recorder(LapRecorder& recorder);

// The official time of the pending closed lap when the record names its lap.
void attach_official_time(LapRecorder& recorder, const OfficialLapRecord& record);

// Seconds as whole milliseconds, rounded; none or negative is 0, and the
// largest value stands for anything beyond it.
std::uint32_t clamp_milliseconds(double seconds);

}  // namespace zv::kernel
