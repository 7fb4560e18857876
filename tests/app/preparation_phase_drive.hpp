#pragma once

// A preparation phase driven on the iRacing stand-in through the real
// program, as the end-to-end suites drive it: race 1 at the stand-in's
// circuit in its car with a phase "fp" of stints of consecutive laps, a
// session that leaves the pit lane, comes in once and goes out again, the
// activation the front end sends, what the programme status says of the
// second stint's run, and the telemetry file of the session for the import.

#include "core/json.hpp"
#include "support/fake_backend.hpp"
#include "support/iracing_player/lap_recording.hpp"
#include "sync/races/race_match_read.hpp"
#include "sync/races/race_preparation.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zv::app::e2e {

// A stint of `min_laps` consecutive clean laps.
inline core::Json preparation_laps_item(const std::string& id, int stint, int min_laps) {
    return core::Json{{"id", id},
                      {"label", "Laps " + id},
                      {"completed", false},
                      {"measure", core::Json{{"stint", stint},
                                             {"role", "primary"},
                                             {"kind", "laps"},
                                             {"params", core::Json{{"minLaps", min_laps}, {"consecutive", true}}}}}};
}

// The backend holds race 1's preparation with the phase "fp" of `items`, and no race events.
inline void route_preparation_phase(test::FakeBackend& backend, const core::Json& items) {
    const core::Json phase{{"id", "fp"}, {"name", "Free practice"}, {"sessionType", "fp1"}, {"items", items}};
    const core::Json preparation{
        {"id", "prep-1"},
        {"race_event_id", "race-1"},
        {"updated_at", "2026-01-01T00:00:00+00:00"},
        {"phases", core::Json::array({phase})},
        {"context_state", "confirmed"},
        {"race", core::Json{{"sim", "iracing"}, {"source_car_id", "151"}, {"iracing_track_id", 261}}}};
    backend.route("GET", std::string(sync::kRacePreparationsPath),
                  test::FakeReply(200, core::Json::array({preparation}).dump()));
    backend.route("GET", std::string(sync::kRaceEventsPath), test::FakeReply(200, "[]"));
}

// `laps` laps from the line: in the pit lane for the first one and a half,
// out for three, in at half of the fifth and out again at half of the sixth,
// to stay out to the end.
inline std::vector<test::LapRecord> pit_twice_session(std::size_t laps, double lap_seconds, double hz) {
    std::vector<test::LapRecord> records =
        test::driven_laps(test::DrivePlan{.laps = laps, .lap_seconds = lap_seconds, .hz = hz});
    for (test::LapRecord& record : records) {
        const double at = record.lap - 1 + record.lap_dist_pct;
        record.on_pit_road = at < 1.5 || (at >= 4.5 && at < 5.5);
    }
    return records;
}

// The front end's activation of the phase on the live session.
inline core::Json preparation_phase_activation() {
    return core::Json{{"cmd", "program_activate"},
                      {"args", {{"source", {{"kind", "preparation"},
                                            {"raceEventId", "race-1"},
                                            {"phaseId", "fp"},
                                            {"acknowledgeUnverified", true}}}}}};
}

// The laps the open run has driven, from a programme status answer; -1 without a run.
inline std::int64_t run_laps_driven(const core::Json& status) {
    const core::Json& laps = status["ok"]["active"]["view"]["runLaps"];
    return laps.is_object() && laps["driven"].is_number_integer() ? laps["driven"].get<std::int64_t>() : -1;
}

// Whether a status answer shows the second stint's run of `attempt` open beyond `laps` driven laps.
inline std::function<bool(const core::Json&)> second_stint_run_beyond(int attempt, std::int64_t laps) {
    return [attempt, laps](const core::Json& status) {
        const core::Json& view = status["ok"]["active"]["view"];
        return status.contains("ok") && view.is_object() && view["stageIndex"] == 1 && view["run"].is_object() &&
               view["stages"][1]["attempt"] == attempt && run_laps_driven(status) > laps;
    };
}

// The session's telemetry file in the documents below `root`, started at
// `started_at`. Its laps are longer than the ones played, since the import
// keeps only laps a car could drive at this circuit; they span the time the
// program followed.
inline std::filesystem::path write_preparation_session_file(const std::filesystem::path& root,
                                                           std::chrono::sys_seconds started_at, double hz) {
    const std::filesystem::path file =
        root / "home" / "Documents" / "iRacing" / "telemetry" / "testgt_testring 2026-01-10 10-00-00.ibt";
    const std::vector<test::LapRecord> laps =
        test::driven_laps(test::DrivePlan{.laps = 3, .lap_seconds = 45.0, .hz = hz});
    if (!test::write_live_recording_file(laps, hz, started_at.time_since_epoch().count(), file)) return {};
    return file;
}

}  // namespace zv::app::e2e
