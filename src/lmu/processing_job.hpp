#pragma once

// The one road by which a Le Mans Ultimate telemetry file reaches the
// database. Loading admits the file (size, write-ahead log), copies it
// privately under an ASCII name outside the game's folder while hashing it,
// and reads the copy on the blocking pool; the game's own file is never
// opened by the database engine and never written. The job then keeps the
// laps worth storing (on a second run of a file, untimed laps only when they
// were stored before), analyses them, stores the session in one transaction
// and its derived analysis in a second step that may fail without losing it.
// The database lock is taken for single steps only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "files/file_events.hpp"
#include "files/file_timestamps.hpp"
#include "lmu/internal/laps.hpp"
#include "lmu/internal/parse_error.hpp"
#include "lmu/internal/parser.hpp"
#include "storage/local_database.hpp"

namespace zv::lmu {

// Every file and write-ahead log is refused above this before it is read.
inline constexpr std::uint64_t kMaxLmuFileBytes = 209'715'200;
// A write-ahead log younger than this is taken as still being written.
inline constexpr std::int64_t kWalQuietSeconds = 300;

struct LmuProcessingContext {
    storage::LocalDatabase database;
    core::async::Executor blocking;
    const core::Clock* clock = nullptr;  // the system clock when null
    // File-name times are read in this zone; the machine's own in production.
    files::WallClockZone file_name_zone = files::WallClockZone::machine();
};

struct LmuProcessResult {
    std::string session_id;
    std::string track_name;
    std::string car_name;
    std::uint32_t laps_processed = 0;
    std::vector<LapDetail> lap_details;  // every stored lap, in lap order
};

// Whether a failure's display text says the file or the database was busy
// or the disk full, so that the file is worth trying again later.
bool is_transient_file_error(std::string_view text);

// Admits, copies and reads the file; the copy is gone when this returns.
core::async::Task<std::expected<LmuParsedFile, LmuParseError>> load_lmu_file(LmuProcessingContext context,
                                                                            std::filesystem::path path);

// Stores the parsed file's session. `file_id` names its lmu_files row, which
// becomes ready with the session; `laps` hears of every stored lap.
core::async::Task<std::expected<LmuProcessResult, LmuParseError>> run_lmu_processing_job(
    LmuProcessingContext context, LmuParsedFile parsed, std::optional<std::string> file_id,
    files::LapNoticeSender* laps = nullptr);

// Loads a registered file and stores it under its row.
core::async::Task<std::expected<LmuProcessResult, LmuParseError>> process_lmu_source_file(
    LmuProcessingContext context, std::filesystem::path path, files::LapNoticeSender* laps = nullptr);

}  // namespace zv::lmu
