#pragma once

// The reader of one Le Mans Ultimate telemetry file: a DuckDB database that
// the game writes, one table per channel. The database is opened read-only
// with every outside facility off and is never written; a file that carries
// views or macros, or a table above the row cap, is refused before any
// channel is read. Synchronous: run it on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "files/file_timestamps.hpp"
#include "lmu/internal/laps.hpp"
#include "lmu/internal/parse_error.hpp"
#include "telemetry/chronology.hpp"
#include "telemetry/lap_summary.hpp"
#include "files/session_facts.hpp"
#include "files/setup_snapshot.hpp"

namespace zv::lmu {

inline constexpr std::uint64_t kMaxRowsPerTable = 6'000'000;

// What the reader opens: the private copy of the game's file (with its
// write-ahead log beside it when there was one) and the digest of the
// source's content, which ties the lap chronologies to it. The digest may
// still be being taken while the channels are read: the reader asks for it
// once they are, and its failure is the read's.
struct LmuSource {
    std::filesystem::path database_path;
    std::function<std::expected<std::string, LmuParseError>()> content_digest;  // 64 lower-case hex digits
};

struct LmuParsedFile {
    // Track, car, class, layout, session type, simulator "lmu", track length
    // in km and the air and track temperatures; nothing else is set.
    files::SessionFacts header;
    double track_length_m = 0.0;
    // The "CarSetup" capture, or why there is none.
    files::SetupSnapshot car_setup;
    // One per lap of the split, in lap order.
    std::vector<telemetry::PitContext> pit_contexts;
    // One per lap of the split, in lap order.
    std::vector<std::optional<telemetry::DivuveddLapChronology>> lap_chronologies;
    // Each lap holds its own samples; nothing outside a lap is kept.
    LmuLapSplit laps;
    core::WallTime session_start;
};

// What the reader takes from its surroundings: the time zone of the date and
// time in file names, and the clock for a file that tells no start at all.
struct LmuReadContext {
    files::WallClockZone file_name_zone;
    const core::Clock& clock;
};

// `source_path` is the game's file as registered: its name gives the track
// when the metadata does not, and with its modification time the session
// start. Only `source.database_path` is opened.
std::expected<LmuParsedFile, LmuParseError> open_lmu_file(const std::filesystem::path& source_path,
                                                          const LmuSource& source, const LmuReadContext& context);

}  // namespace zv::lmu
