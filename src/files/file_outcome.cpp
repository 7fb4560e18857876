/*
 * Turns a processing failure into the record kept for its file; the overload with the optional
 * parse error picks status and code, and the other two feed it.
 */
#include "files/file_outcome.hpp"

#include <utility>

namespace zv::files {

FailureOutcome failure_outcome(const telemetry::TelemetryParseError& error) {
    return failure_outcome(error, telemetry::parse_error_message(error));
}

FailureOutcome failure_outcome(const std::optional<telemetry::TelemetryParseError>& parse_error,
                               std::string message) {
    FailureOutcome outcome;
    outcome.error_message = std::move(message);
    // Without a parse error the default status already fits, so only the message is set.
    if (!parse_error) return outcome;
    if (std::holds_alternative<telemetry::TooManyLaps>(*parse_error)) {
        outcome.status = storage::TelemetryFileStatus::skipped_too_many_laps;
    }
    outcome.error_code = std::string(telemetry::parse_error_code(*parse_error));
    return outcome;
}

FailureOutcome failure_outcome(const ProcessingError& error) {
    return failure_outcome(telemetry::as_parse_error(error), error_message(error));
}

}  // namespace zv::files
