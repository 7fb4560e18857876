#pragma once

// A recording of laps driven by plan, laid out for the iRacing player: the
// lap channels plus the signals live timing needs (on track at speed, no
// replay, one session id), with the session info of a four-car field. The
// player's track surface is the simulator's code throughout (3 on track).

#include <cmath>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/ibt_writer.hpp"
#include "support/iracing_player/live_image.hpp"
#include "support/session_info_text.hpp"

namespace zv::test {

// The writer of a recording of laps already driven (`driven_laps`, edited by
// the caller: pit lane stretches, surfaces), ticking at `hz`, and the fill of
// its rows from `records`, which must outlive the fill; with `pedals`, the
// driver holds the throttle open and leaves the brake alone, so the live lap
// recorder can trace every frame.
inline std::pair<IbtWriter, IbtRowFill> live_recording_writer(const std::vector<LapRecord>& records, double hz,
                                                              bool pedals) {
    IbtWriter writer = lap_recording_writer(live_session_info_text(4));
    if (pedals) {
        writer.add_channel({.name = "Throttle", .type = IbtType::Float});
        writer.add_channel({.name = "Brake", .type = IbtType::Float});
    }
    // The simulator says how often it ticks; the reader paces itself on it.
    writer.set_overrides({.tick_rate = static_cast<std::int32_t>(std::lround(hz))});
    writer.add_channel({.name = "IsOnTrack", .type = IbtType::Bool});
    writer.add_channel({.name = "IsReplayPlaying", .type = IbtType::Bool});
    writer.add_channel({.name = "Speed", .type = IbtType::Float});
    writer.add_channel({.name = "SessionUniqueID", .type = IbtType::Int});
    writer.add_channel({.name = "PlayerCarIdx", .type = IbtType::Int});
    IbtRowFill fill = [&records, pedals](std::size_t i, IbtRow& row) {
        set_lap_record(row, records[i]);
        row.set("IsOnTrack", 1);
        row.set("Speed", 50.0);
        row.set("SessionUniqueID", 5);
        row.set("PlayerCarIdx", kLiveSessionPlayerCar);
        if (pedals) {
            row.set("Throttle", 1.0);
            row.set("Brake", 0.0);
        }
    };
    return {std::move(writer), std::move(fill)};
}

// That recording laid out for the iRacing player.
inline std::expected<IbtPieces, std::string> live_recording_of(const std::vector<LapRecord>& records, double hz,
                                                               bool pedals = true) {
    auto [writer, fill] = live_recording_writer(records, hz, pedals);
    return split_ibt(writer.bytes(records.size(), fill));
}

// The telemetry file the simulator leaves of that recording, for a session
// that started at `start_date` (seconds since 1970).
inline std::expected<void, std::string> write_live_recording_file(const std::vector<LapRecord>& records, double hz,
                                                                  std::int64_t start_date,
                                                                  const std::filesystem::path& path) {
    auto [writer, fill] = live_recording_writer(records, hz, true);
    writer.set_disk_header({.start_date = start_date});
    return writer.write_file(path, records.size(), fill);
}

inline std::expected<IbtPieces, std::string> live_lap_recording(const DrivePlan& plan, std::int32_t track_surface = 3) {
    std::vector<LapRecord> records = driven_laps(plan);
    for (LapRecord& record : records) record.track_surface = track_surface;
    return live_recording_of(records, plan.hz, false);
}

}  // namespace zv::test
