#pragma once

// Why one Le Mans Ultimate telemetry file could not be read or processed. The
// first seven cases are those of TelemetryParseError, in the same order; the
// order of all thirteen is their number.

#include <string>
#include <variant>

#include "files/file_outcome.hpp"
#include "telemetry/parse_error.hpp"

namespace zv::lmu {

// The file has no readable metadata.
struct FileNotFound {
    std::string text;
    bool operator==(const FileNotFound&) const = default;
};
// Any failure of the database engine: open, query, conversion.
struct DuckDb {
    std::string text;
    bool operator==(const DuckDb&) const = default;
};
// Copying the file or its write-ahead log failed.
struct FileLocked {
    std::string text;
    bool operator==(const FileLocked&) const = default;
};
// The game is still writing the write-ahead log.
struct WalActive {
    std::string text;
    bool operator==(const WalActive&) const = default;
};
// A refused file or malformed data.
struct InvalidData {
    std::string text;
    bool operator==(const InvalidData&) const = default;
};
// Storing the derived analysis failed.
struct DerivedPersistence {
    std::string text;
    bool operator==(const DerivedPersistence&) const = default;
};

using LmuParseError =
    std::variant<telemetry::TooManyLaps, telemetry::NoValidLaps, telemetry::LapsTooShort, telemetry::AllPitLaps,
                 telemetry::RequiredChannelMissing, telemetry::MemoryCeilingExceeded, telemetry::LapTooLarge,
                 FileNotFound, DuckDb, FileLocked, WalActive, InvalidData, DerivedPersistence>;

// The same case, unchanged.
LmuParseError from_telemetry_error(const telemetry::TelemetryParseError& error);

// The display text: the parse error's own text for the first seven cases,
// else "File not found: ...", "DuckDB error: ...", and so on.
std::string error_message(const LmuParseError& error);

// The file row of a final failure, as for .ibt files.
files::FailureOutcome failure_outcome(const LmuParseError& error);

}  // namespace zv::lmu
