#pragma once

// Turns one copied iRacing data row and the current session info into a
// `LiveFrame`: the core channel values with their checks, the session clock,
// the per-car rows and timing arrays, the scoring snapshot, the session kind
// and the identity keys. Every value is either valid or carries its issue; no
// step fails. Runs on the live-observer thread on the reader's private copy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/session_description.hpp"
#include "live/frame.hpp"
#include "live/frame_readings.hpp"
#include "live/iracing/channels.hpp"
#include "live/iracing/impact.hpp"
#include "live/iracing/roster.hpp"
#include "live/per_car_codes.hpp"

namespace zv::live::iracing {

using live::LimitState;
using live::SessionLimit;
using live::Wheel;
using live::WheelValues;
using IracingSessionClock = live::SessionClock;

// One car's timing values, by car index.
struct CarTiming {
    ChannelCheck est_time;        // f32 seconds
    ChannelCheck f2_time;         // f32 seconds
    ChannelCheck class_position;  // u32 1 to 64
    ChannelCheck best_lap_time;   // f32 seconds
    ChannelCheck tyre_compound;   // u32 0 to 31

    bool operator==(const CarTiming&) const = default;
};

using CarTimingArray = std::array<CarTiming, kCarSlots>;
using CarRows = std::array<PerCarEntry, kCarSlots>;

// Every scalar channel checked by its own rule, by `scalar_index`, with the
// values derived from more than one channel beside them.
struct CoreValues {
    std::array<ChannelCheck, kScalarChannels.size()> checks{};
    // SessionTime and ReplaySessionTime at full width; present when valid.
    std::optional<double> session_time_s;
    std::optional<double> replay_session_time_s;
    // The negated wheel angle over its maximum lock.
    ChannelCheck steering_input;
    std::array<WheelValues, 4> wheels{};

    const ChannelCheck& operator[](std::size_t index) const { return checks[index]; }
    const WheelValues& wheel(Wheel w) const { return wheels[static_cast<std::size_t>(w)]; }
};

// What the iRacing source decodes beyond the fields of `LiveFrame`.
struct FrameDetail {
    CoreValues core;
    IracingSessionClock session_clock;
    // The session info the frame was built with: roster, results, drivers,
    // names, fuel limits and the description.
    std::shared_ptr<const IracingSessionInfo> session_info;
    std::optional<SessionRecord> session_record;
    // The replay and camera controls' number of the session's type.
    std::optional<std::uint8_t> replay_session_type;
    ImpactReading impacts;  // u32 count, or unavailable with its issue
    // What the features read, filled from the above by `attach_detail`.
    FrameReadings readings;
};

// Fills the detail's readings and hands the detail and its readings to the frame.
void attach_detail(LiveFrame& frame, std::shared_ptr<FrameDetail> detail);

using Row = std::span<const std::byte>;

CoreValues decode_core_values(Row row, const ChannelBinding& binding);
WheelValues decode_wheel(Row row, const ChannelBinding& binding, Wheel wheel);
IracingSessionClock decode_session_clock(Row row, const ChannelBinding& binding);
void derive_session_codes(IracingSessionClock& clock, const AdapterDto& adapter);
CarRows decode_car_rows(Row row, const ChannelBinding& binding, const IracingSessionInfo& info);
// The rows the frame keeps, in car index order, each with its driver's name.
std::vector<PerCarEntry> filter_car_rows(const CarRows& rows, const IracingSessionInfo& info);
CarTimingArray decode_car_timing(Row row, const ChannelBinding& binding);
// What the frame carries of the cars: the rows `filter_car_rows` keeps, each
// with its name and its timing values, decoded for the kept cars alone and
// straight into the list the frame holds.
std::vector<PerCarEntry> decode_kept_car_rows(Row row, const ChannelBinding& binding, const IracingSessionInfo& info);

// The player's two codes of the per-car block (lap code and timing code of
// `live/per_car_codes.hpp`), from the session's state and flags and the
// player's own surface (value + 1) and pit-road readings.
struct PlayerCodes {
    std::uint8_t lap_code = kLapCodeUndecided;
    std::uint8_t timing_code = kTimingCodeUnknown;

    bool operator==(const PlayerCodes&) const = default;
};

PlayerCodes player_codes(const IracingSessionClock& clock, ChannelCheck track_surface, ChannelCheck on_pit_road,
                         bool player_row_present);

// The scoring sample of a frame, only when it can be placed: rows kept, a
// reviewed adapter, a usable track length and a valid session number.
std::shared_ptr<const ScoringBlock> build_scoring_snapshot(const LiveFrame& frame, Row row,
                                                           const ChannelBinding& binding,
                                                           const IracingSessionInfo& info,
                                                           const std::vector<PerCarEntry>& rows);

// Everything the frame needs from one read.
struct DecodeInput {
    Row row;
    const ChannelBinding* binding = nullptr;
    std::shared_ptr<const IracingSessionInfo> session_info;
    std::int32_t tick = 0;
    std::optional<std::uint32_t> tick_rate;
    std::uint64_t context_id = 0;
    std::uint64_t now_us = 0;
    std::uint64_t metadata_revision = 0;
};

// The whole frame of one read, impacts not yet counted (the source steps them
// after the read proved consistent and stores the reading in the detail).
// `detail` receives the decoded detail, which the caller attaches.
LiveFrame decode_iracing_frame(const DecodeInput& input, FrameDetail& detail);

}  // namespace zv::live::iracing
