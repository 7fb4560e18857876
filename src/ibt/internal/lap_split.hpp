#pragma once

// Cuts the records of an .ibt file into laps during the reader's single pass.
// A lap is the run of kept records that carry one lap number within one
// session number; when either changes, the lap is closed and judged (time,
// validity, completeness, clean driving, fuel, pit road at either end). Beside
// the laps the splitter tracks the contiguous stretches of the recording
// (segments) that tie each lap to its records and times in the file, and feeds
// the pit-context detector. Nothing here fails the parse: a missing channel
// switches off the feature that needs it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "files/lap_limits.hpp"
#include "files/pit_context.hpp"
#include "ibt/internal/var_table.hpp"
#include "telemetry/chronology.hpp"
#include "telemetry/lap_sample.hpp"
#include "telemetry/lap_summary.hpp"

namespace zv::ibt {

inline constexpr std::uint32_t kMaxValidLapMs = 899'999;

// Chronologies carry this digest until the file's own replaces it; a reader
// that was given no digest leaves it there.
inline constexpr std::string_view kPlaceholderDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The fastest lap a track of the session's "TrackLength" allows: its length
// at 120 m/s, at least 5 s (also when the length is missing).
std::uint32_t estimate_min_lap_ms(std::string_view session_info);

// At least 60 samples, coverage of at least 0.95, and no jump of lap distance
// above 0.05 between neighbours except a crossing of the line.
bool is_complete_lap(std::span<const telemetry::LapSample> samples);

// The distinct session numbers of the laps in order of first appearance.
std::vector<std::int32_t> session_numbers_in_order(std::span<const files::RecordedLap> laps);

class LapSplitter {
public:
    LapSplitter(const IbtVarTable& vars, double tick_rate, std::uint32_t min_lap_ms);

    // Takes one record whose Lap is not negative. True when the record belongs
    // to a lap; the caller then reads its sample and hands it to add_sample.
    bool observe(const IbtRow& row, std::uint64_t record_index);
    void add_sample(telemetry::LapSample sample);

    // Closes the open lap, attaches pit contexts, adopts corroborated lap
    // times and stamps every chronology with the file's content digest.
    std::vector<files::RecordedLap> finish(std::string_view source_digest) &&;

private:
    struct Accumulator {
        std::vector<telemetry::LapSample> samples;
        std::optional<telemetry::DivuveddLapChronology> chronology;
        bool chronology_broken = false;
        std::optional<std::uint32_t> chronology_segment;
        std::int32_t lap_number = 0;
        std::optional<std::int32_t> session_number;
        double start_time = 0.0;
        float start_fuel = 0.0F;
        std::optional<std::int32_t> first_incidents;
        std::optional<std::int32_t> latest_incidents;
        std::uint32_t off_track_records = 0;
        bool surface_seen = false;
        bool started_on_pit_road = false;
        bool ended_on_pit_road = false;
        float latest_dist_pct = 0.0F;
        float latest_fuel = 0.0F;
    };

    void track_segment(const IbtRow& row);
    void reset_lap(std::int32_t lap_number, const IbtRow& row);
    void advance_chronology(double session_time, std::uint64_t record_index);
    // Closes the open lap; `last` is the closing of the file's final lap.
    files::RecordedLap close_lap(std::int32_t session_number, float end_fuel, bool last);
    void adopt_native_times(std::vector<files::RecordedLap>& laps) const;

    IbtField session_time_var_;
    IbtField session_num_var_;
    IbtField lap_var_;
    IbtField lap_dist_pct_var_;
    IbtField on_pit_road_var_;
    IbtField fuel_level_var_;
    IbtField incidents_var_;
    IbtField track_surface_var_;

    double jump_limit_s_;
    double timer_tolerance_ms_;
    std::uint32_t min_lap_ms_;

    // Segment state for the whole file.
    std::uint32_t segment_ = 0;
    bool seen_valid_record_ = false;
    double previous_time_ = 0.0;
    std::int32_t previous_session_num_ = 0;
    std::int32_t previous_lap_ = 0;
    double segment_start_ = 0.0;
    bool chronology_supported_ = true;

    Accumulator open_;
    // Room for the samples of the next lap: as many as the last lap kept.
    std::size_t expected_samples_ = 0;
    std::vector<files::RecordedLap> laps_;
    files::PitContextDetector pits_;
};

}  // namespace zv::ibt
