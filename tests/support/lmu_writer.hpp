#pragma once

// Writes Le Mans Ultimate telemetry files for tests, through DuckDB itself: a
// `metadata` key/value table, one table per channel ("GPS Time" and the other
// sampled channels as `value DOUBLE` rows, "Wheel Speed" as four values, event
// channels as `ts DOUBLE` with an INTEGER, BOOLEAN or DOUBLE `value`), any
// further statements (views, macros, large tables), and statements left in the
// write-ahead log beside the file. A session plan generates a driven session
// on the 100 Hz master clock: laps timed or not by the game, pit stops, and
// channels at their own rates.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::test {

enum class LmuValueType { Double, Integer, Boolean };

// One row of an event channel; absent parts are written as NULL.
struct LmuEventRow {
    std::optional<double> ts;
    std::optional<double> value;
};

struct LmuEventChannel {
    LmuValueType type = LmuValueType::Integer;
    std::vector<LmuEventRow> rows;
};

struct LmuFile {
    // Written in order; an absent value is NULL. No `metadata` table when empty
    // and `metadata_table` is false.
    std::vector<std::pair<std::string, std::optional<std::string>>> metadata;
    bool metadata_table = true;
    // "GPS Time" and the sampled channels, by table name, in row order.
    std::map<std::string, std::vector<std::optional<double>>> values;
    std::optional<std::vector<std::array<double, 4>>> wheel_speed;
    // "Lap", "Gear", "ABS", "TC", "In Pits", "Lap Time", by table name.
    std::map<std::string, LmuEventChannel> events;
    // Run once the tables are written, before the file is checkpointed.
    std::vector<std::string> extra_sql;
    // Run after the checkpoint with checkpoints switched off, so that they stay
    // in the "<file>.wal" beside the file, as while the game is still writing.
    std::vector<std::string> wal_sql;

    void set_metadata(const std::string& key, std::optional<std::string> value);
    void erase_metadata(const std::string& key);
};

// Creates the file (replacing one that exists, and its write-ahead log).
// Fails with the engine's message.
std::expected<void, std::string> write_lmu_file(const std::filesystem::path& path, const LmuFile& file);

struct LmuLapPlan {
    double seconds = 90.0;
    bool timed = true;                       // the game logged an official time at the lap's end
    std::optional<double> official_seconds;  // default: `seconds`
    bool pit_out = false;                    // begins in the pits
    bool pit_in = false;                     // ends in the pits
};

struct LmuSessionPlan {
    double track_length_m = 4000.0;
    double start_time = 1000.0;     // "GPS Time" of the first tick
    double lead_in_seconds = 3.0;   // ticks before the first "Lap" row
    double tail_seconds = 2.0;      // ticks of the lap begun at the last "Lap" row
    std::int32_t first_lap_number = 1;
    std::vector<LmuLapPlan> laps;
    // Every n-th tick only, for channels the game samples below 100 Hz.
    std::map<std::string, std::size_t> slower_channels = {{"Fuel Level", 10}, {"Ambient Temperature", 100}};
    std::string track_name = "Test Ring";
    std::string car_name = "Prototype 963";
    std::optional<std::string> car_class = "Hypercar";
    std::string session_type = "Practice";
    std::optional<std::string> car_setup;  // JSON text under "CarSetup"
};

// Laps of `seconds` each, all timed.
LmuSessionPlan timed_laps(std::size_t count, double seconds = 90.0);

// A driven session as the game records it: every channel, the "Lap" row at
// each line crossing plus one for the lap under way when recording stopped,
// a "Lap Time" row at the end of each timed lap, and "In Pits" changes.
LmuFile make_lmu_session(const LmuSessionPlan& plan);

// Ticks of the master clock the session has.
std::size_t lmu_session_ticks(const LmuSessionPlan& plan);

}  // namespace zv::test
