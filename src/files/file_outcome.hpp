#pragma once

// What a failed processing attempt leaves on its file row, the same for both
// simulators: a telemetry parse error is recorded with its code (too many
// laps as "skipped_too_many_laps", the others as "parse_error"); any other
// failure is "parse_error" without a code. The message is always the error's
// display text. Whether a failure is transient (and the row goes back to
// "discovered" instead) is the recorder's decision, not this table's.

#include <optional>
#include <string>

#include "files/processing_error.hpp"
#include "storage/recordings/file_registry.hpp"
#include "telemetry/parse_error.hpp"

namespace zv::files {

struct FailureOutcome {
    storage::TelemetryFileStatus status = storage::TelemetryFileStatus::parse_error;
    std::optional<std::string> error_code;  // the parse error's code; none for other failures
    std::string error_message;              // the display text

    bool operator==(const FailureOutcome&) const = default;
};

FailureOutcome failure_outcome(const telemetry::TelemetryParseError& error);

// `parse_error` is the telemetry case of a simulator's error when it is one
// (telemetry::as_parse_error), `message` its display text.
FailureOutcome failure_outcome(const std::optional<telemetry::TelemetryParseError>& parse_error,
                               std::string message);

FailureOutcome failure_outcome(const ProcessingError& error);

}  // namespace zv::files
