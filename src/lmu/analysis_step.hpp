#pragma once

// The analysis half of storing a parsed Le Mans Ultimate file: what an
// earlier run of the file left in the database, which laps are stored this
// time (untimed laps only where they were stored before), and the corner,
// sector and session analysis of those laps. Only reads the database.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "lmu/internal/laps.hpp"
#include "lmu/internal/parse_error.hpp"
#include "lmu/internal/parser.hpp"
#include "storage/recordings/earlier_run_rows.hpp"
#include "storage/local_database.hpp"
#include "telemetry/session_intelligence.hpp"
#include "telemetry/track_template.hpp"

namespace zv::lmu {

// The files are read on a 100 Hz master clock.
inline constexpr double kLmuSampleRateHz = 100.0;

// A lap's number as stored and announced: a negative one as 0.
inline std::uint32_t stored_lap_number(const LapDetail& detail) {
    return static_cast<std::uint32_t>(std::max(detail.lap_number, 0));
}

// (lap number, lap time in ms) of the laps of a stored session.
using storage::StoredLapKeys;

struct EarlierRun {
    std::optional<std::string> file_session;  // the session of the file row, when it has one
    // The session an earlier run stored the file's laps in: the one session
    // holding the first chronicled lap's content and segment, else the file
    // row's own session; its laps, when there is one.
    std::optional<std::string> session;
    std::optional<StoredLapKeys> stored_laps;
};

// Reads the earlier run with the database lock taken for each query alone.
// `parsed` must outlive the task.
core::async::Task<std::expected<EarlierRun, LmuParseError>> find_earlier_run(storage::LocalDatabase database,
                                                                            const LmuParsedFile& parsed,
                                                                            std::optional<std::string> file_id);

// The laps to store, in lap order: `selected` less, when an earlier run
// stored laps, the untimed ones it did not store (NoValidLaps when that
// leaves none). Logs what the selection left out of the split.
std::expected<std::vector<std::size_t>, LmuParseError> keep_storable_laps(
    const LmuLapSplit& split, std::vector<std::size_t> selected, const std::optional<StoredLapKeys>& stored_laps);

struct LmuLapAnalysis {
    // One per kept lap, in order; their samples are views of the split's.
    std::vector<telemetry::LapIntelligenceInput> inputs;
    telemetry::DerivedIntelligence intelligence;
};

// The corners and sectors of each kept lap, timed by its official time where
// the file has one, and the session intelligence over them all.
LmuLapAnalysis analyse_lmu_laps(const LmuLapSplit& split, std::span<const std::size_t> kept,
                                std::optional<double> track_length_km);

}  // namespace zv::lmu
