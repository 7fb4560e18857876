#pragma once

// The error of reading and processing one .ibt file: the seven telemetry parse
// cases first, then five cases that carry a text. The variant index is the
// error's case number.

#include <string>
#include <variant>

#include "telemetry/io_error.hpp"
#include "telemetry/parse_error.hpp"

namespace zv::files {

struct OpenFailed {
    telemetry::IoError error;  // any open, seek or read failure
    bool operator==(const OpenFailed&) const = default;
};
struct ParseFailed {
    std::string message;  // layout checks, the record ceiling, the session-info length
    bool operator==(const ParseFailed&) const = default;
};
struct MissingVariable {
    std::string name;
    bool operator==(const MissingVariable&) const = default;
};
struct DatabaseFailed {
    std::string message;
    bool operator==(const DatabaseFailed&) const = default;
};
struct DerivedIntelligenceFailed {
    std::string message;
    bool operator==(const DerivedIntelligenceFailed&) const = default;
};

using ProcessingError =
    std::variant<telemetry::TooManyLaps, telemetry::NoValidLaps, telemetry::LapsTooShort, telemetry::AllPitLaps,
                 telemetry::RequiredChannelMissing, telemetry::MemoryCeilingExceeded, telemetry::LapTooLarge,
                 OpenFailed, ParseFailed, MissingVariable, DatabaseFailed, DerivedIntelligenceFailed>;

ProcessingError to_processing_error(telemetry::TelemetryParseError error);

// "Failed to open file: ...", "Failed to parse IBT file: ...", or the parse
// error's own text for cases 0 to 6.
std::string error_message(const ProcessingError& error);

}  // namespace zv::files
