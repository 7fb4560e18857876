#pragma once

// Turns the private snapshot of the game's shared memory into one `LiveFrame`:
// the player's telemetry channels, the session block (clock, end time, lap
// limits, flags, phase), the session kind, the player's scoring values, the
// impact counter, a smoothed lap-position fraction and a race-start window.
// The decoder keeps what a frame is compared with (the previous scoring and
// telemetry copies and the shared blocks built from them), so that unchanged
// scoring is reused by reference and an unchanged tick publishes nothing.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "live/frame.hpp"
#include "live/frame_readings.hpp"
#include "live/lmu/coherent.hpp"
#include "live/lmu/roster.hpp"
#include "live/read_error.hpp"

namespace zv::live::lmu {

// Built only when the scoring block changed.
struct LmuSessionBlock {
    ChannelCheck end_time;       // f32 seconds
    ChannelCheck session_value;  // the f32 at 340 of the scoring information
    ChannelCheck max_laps;       // i32; derived 1,000,000 or more: no limit
    ChannelCheck laps_remaining; // i32
    ChannelCheck flags;          // u32, bit values of the session flags
    ChannelCheck game_phase;     // u32, 0 to 9
    std::uint8_t raw_phase = 0;
    ChannelCheck realtime;       // u32 0 or 1
    std::int32_t session_code = 0;
    ChannelCheck scoring_clock;
    ChannelCheck lap_length_m;
    std::optional<std::string> track_name;
};

// The telemetry names and session kind a frame's identity is resolved from.
struct LmuIdentityBlock {
    std::optional<std::string> vehicle_name;
    std::optional<std::string> track_name;
    SessionKind session_kind;
    std::uint64_t revision = 0;
};

struct LmuWheel {
    ChannelCheck brake;
    ChannelCheck rotation;
    ChannelCheck lateral_speed;
    ChannelCheck longitudinal_speed;
    ChannelCheck code;
};

// What the frame carries of the player beyond the shared channels.
struct LmuPlayerMeta {
    std::int32_t vehicle_id = 0;
    ChannelCheck frame_interval;
    double frame_interval_s = 0.0;
    ChannelCheck elapsed;  // the frame clock
    double elapsed_s = 0.0;
    ChannelCheck lap;
    double lap_start_s = 0.0;
    ChannelCheck time_in_lap;
    std::optional<std::string> vehicle_name;
    std::optional<std::string> track_name;
    ChannelCheck speed;
    ChannelCheck gear;
    ChannelCheck throttle;
    ChannelCheck brake;
    ChannelCheck steering;
    std::array<ChannelCheck, 2> clutch;
    ChannelCheck throttle_second;
    ChannelCheck brake_second;
    ChannelCheck fuel;
    ChannelCheck fuel_capacity;
    ChannelCheck sector_code;
    ChannelCheck in_pit_lane;
    ChannelCheck stopped_in_pit_lane;  // 1 stopped, 2 not
    std::array<ChannelCheck, 3> car_flags;
    std::uint8_t raw_car_code = 0;
    ChannelCheck energy_ratio;
    std::optional<std::string> further_text;
    ChannelCheck state_code;
    ChannelCheck mode_code;
    std::array<LmuWheel, 4> wheels;
    // From the scoring information block.
    ChannelCheck game_phase;
    ChannelCheck realtime;
    std::uint8_t session_code_a = 0;
    std::uint8_t session_code_b = 0;
    // From the player's scoring row, when there is one.
    bool has_scoring_row = false;
    ChannelCheck laps;
    std::uint8_t sector = 0;
    std::uint8_t finish_status = 0;
    std::array<ChannelCheck, 3> distances;
    std::array<ChannelCheck, 4> times;
    ChannelCheck last_lap_time;
    bool no_last_lap = false;
    std::int16_t penalties = 0;
    ChannelCheck controller;  // i32, -1 to 3
    std::int8_t raw_controller = -1;
    ChannelCheck in_pits;
    ChannelCheck in_garage_stall;
    ChannelCheck count_lap_code;
    ChannelCheck scoring_lap_start;
    double scoring_lap_start_s = 0.0;  // at full width
    std::optional<std::string> scoring_further_text;
    std::uint8_t shown_flag = 0;  // 6 blue
    bool fresh_copy = true;
};

// Clock continuity classes of a frame: 1 first or same clock, 2 unusable,
// 3 changed context or went back, 4 regular or gap, 5 early.
struct LmuContinuity {
    std::uint8_t kind = 0;
    double span_s = 0.0;
    double frame_s = 0.0;
    double missed_s = 0.0;
};

struct FrameDetail {
    std::int32_t build = 0;
    std::shared_ptr<const LmuScoringMeta> scoring;
    std::shared_ptr<const LmuSessionBlock> session;
    std::shared_ptr<const LmuIdentityBlock> identity;
    std::shared_ptr<const LmuPerCarTable> per_car;
    LmuPlayerMeta player;
    ChannelCheck session_flags;  // the block's flags, with 0x80000000 while the race start window is open
    bool race_start_open = false;
    ChannelCheck impacts;      // u32, derived
    ChannelCheck small_value;  // the generic block's f32
    LmuContinuity continuity;
    // What the features read, filled from the above by `attach_detail`.
    FrameReadings readings;
};

// Fills the detail's readings and hands the detail and its readings to the frame.
void attach_detail(LiveFrame& frame, std::shared_ptr<FrameDetail> detail);

// The steward's native readings of a decoded frame: the telemetry's session
// time, lap number and lap start, and the player's scoring row as the lap
// report (its clock, laps completed, last lap time, lap start and count-lap
// code), which a frame carries as fresh evidence only when the scoring block
// changed. The game publishes no lap-invalid flag, track-limit count or
// withheld time here; those readings stay unavailable. The source adds the
// clock continuity and the session rules.
NativeTimingBlock lmu_native_timing(const LmuPlayerMeta& m, const LmuScoringMeta& scoring, bool new_scoring);

// Session kind of a scoring session code.
SessionKind lmu_session_kind(std::int32_t code);

// Maximum and remaining laps of a maximum M and the scoring rows' leader.
struct LmuLaps {
    ChannelCheck max_laps;
    ChannelCheck remaining;
};
LmuLaps lmu_laps(std::int32_t max_laps, const LmuScoringMeta& scoring);

// Session flags of a game phase and the player's scoring row (null without one).
ChannelCheck lmu_session_flags(std::uint8_t phase, std::span<const std::uint8_t, 3> sector_flags, Bytes player_row);

// The counter of impacts the game stamps into the player's row.
struct ImpactCounter {
    std::optional<double> previous;
    std::uint32_t count = 0;

    ChannelCheck observe(double stamp, double magnitude, std::optional<double> session_time);
};

inline constexpr double kImpactMinMagnitude = 200.0;

// Open for 5 s of scoring clock from the green light of a race.
struct RaceStartWindow {
    std::optional<std::uint8_t> phase;
    std::optional<double> clock;
    std::optional<std::int32_t> session_code;
    bool opened = false;    // already opened in this session
    bool pending = false;   // green seen before a valid clock
    std::optional<double> end;

    bool observe(std::optional<double> clock_s, std::int32_t session_code, std::uint8_t phase, bool race);
};

// Inputs of one lap-position step.
struct LapPositionInput {
    std::optional<double> clock;
    std::optional<std::int32_t> lap;
    std::optional<double> lap_start;
    std::optional<double> speed;
    std::optional<double> lap_length;
    ChannelCheck scoring_fraction;
    std::optional<double> scoring_stamp;
    bool new_scoring = false;
};

// The scoring fraction of a lap distance, capped at 0.999.
ChannelCheck lmu_scoring_fraction(double distance, ChannelCheck length_check, double length);

// Smooths the scoring fraction between the game's few scoring updates a second.
class LapPositionEstimator {
public:
    ChannelCheck step(const LapPositionInput& in);
    void clear() { *this = {}; }

private:
    std::optional<std::int32_t> lap_;
    std::optional<double> clock_;
    std::optional<double> lap_start_;
    std::optional<double> anchor_;
    std::optional<double> anchor_lap_start_;
    bool anchor_lap_start_kept_ = false;
    std::optional<double> output_;
    std::optional<double> hold_since_;
    // The extrapolation: its value, base time and last time.
    std::optional<double> ext_value_;
    double ext_base_ = 0.0;
    double ext_last_ = 0.0;
};

// A decoded step: a frame, or what the source does instead.
enum class LmuDecodeStatus : std::uint8_t {
    frame,         // a frame to publish
    no_change,     // nothing changed since the previous frame
    reset,         // the game left the session or has no player car
    closing,       // the game is shutting its shared memory down
};

struct LmuDecoded {
    LmuDecodeStatus status = LmuDecodeStatus::no_change;
    std::optional<LiveFrame> frame;    // without its detail, which the source completes
    std::optional<FrameDetail> detail;
};

// The decoder's state between frames; cleared at every open and reset.
class LmuDecoder {
public:
    // `stamp_us` is the step's change stamp (start plus time spent waiting).
    std::expected<LmuDecoded, LiveReadError> decode(Bytes snapshot, std::uint64_t stamp_us);

    // Drops every cache and the estimator (a reset of the decoded state).
    void reset();
    // A reset that also restarts the identity revision and race-start window.
    void reopen();

    std::uint64_t identity_revision() const { return identity_revision_; }
    std::optional<std::int32_t> build() const { return build_; }

private:
    std::optional<OwnedBytes> previous_info_;
    std::optional<OwnedBytes> previous_rows_;
    std::optional<OwnedBytes> previous_player_;
    std::shared_ptr<const LmuScoringMeta> scoring_;
    std::shared_ptr<const LmuSessionBlock> session_;
    std::shared_ptr<const CarRoster> roster_;
    std::optional<LmuRoster> roster_source_;
    std::shared_ptr<const LmuPerCarTable> per_car_table_;
    std::shared_ptr<const PerCarBlock> per_car_;
    std::shared_ptr<const LmuIdentityBlock> identity_;
    std::optional<std::int32_t> identity_build_;
    std::optional<std::int32_t> identity_vehicle_;
    std::optional<std::int32_t> identity_session_code_;
    std::optional<double> previous_elapsed_;
    std::uint64_t identity_revision_ = 0;
    std::optional<std::uint64_t> scoring_stamp_;
    std::optional<std::uint64_t> metadata_stamp_;
    std::uint64_t telemetry_stamp_ = 0;
    std::optional<std::int32_t> build_;
    RaceStartWindow race_start_;
    ImpactCounter impacts_;
    LapPositionEstimator lap_position_;
};

}  // namespace zv::live::lmu
