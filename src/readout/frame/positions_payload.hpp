#pragma once

// The positions payload of the standings, relative and track-relative widgets:
// the cars as the simulator's scoring places them, the player's neighbours on
// track and the session's progress, written as one JSON object.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/frame_readings.hpp"
#include "readout/frame/native_payload_json.hpp"
#include "readout/frame/runtime_rows.hpp"

namespace zv::readout {

enum class PositionsKind : std::uint8_t { native_standings = 0, native_position_neighbors = 1 };

struct PositionsSession {
    InfoSessionType session_type = InfoSessionType::unknown;
    SessionRemaining<double> remaining_time_s;
    std::optional<std::uint32_t> lap;
    SessionRemaining<std::uint32_t> total_laps;
};

// The track neighbours as the payload carries them.
struct TrackNeighbours {
    std::string policy;
    std::string scope;
    std::string population;
    live::FreshnessLease freshness;
    live::GuardState coherence = live::GuardState::unknown;
    ChannelObservation<double> track_length_m;
    ChannelObservation<double> player_lap_distance_m;
    std::vector<NeighbourRow> rows;  // at most 16
    std::uint64_t omitted_rows = 0;
    std::uint64_t excluded_rows = 0;
};

struct NativePositions {
    PositionsKind kind = PositionsKind::native_standings;
    live::FreshnessLease freshness;
    std::vector<PositionRow> rows;
    std::uint64_t omitted_rows = 0;
    std::optional<std::expected<TrackNeighbours, TrackRelativeReason>> track;
    std::optional<PositionsSession> session;
};

// The session type the widgets name for a live session kind.
InfoSessionType info_session_type(live::SessionKindTag tag);

// What the session's fuel and pit record says is left of the session.
SessionRemaining<double> remaining_seconds_of(const live::SessionLimit& limit);
SessionRemaining<std::uint32_t> remaining_laps_of(const live::SessionLimit& limit);

void write_json(FrameJson& out, const NativePositions& positions);

}  // namespace zv::readout
