#pragma once

// The wire forms that the file commands and the batch runners of both
// simulators hand to the front end: the error reply of a telemetry parse
// failure, the details of a file's failure event, and the error reply of a
// local database failure.
// The progress of an operation is written by the registry itself
// (core::operation_progress_to_json), since every file family shares it.

#include <string>

#include "core/command_error.hpp"
#include "core/json.hpp"
#include "files/processing_error.hpp"
#include "storage/error.hpp"
#include "telemetry/parse_error.hpp"

namespace zv::files {

// {"code","message","context","i18nKey","i18nParams"}: the parse error's code,
// its user text, its parameters, its translation key and the parameters again.
core::Json parse_error_command_object(const telemetry::TelemetryParseError& error);
// The object above as text; the plain user text when it cannot be written.
std::string parse_error_command_json(const telemetry::TelemetryParseError& error);

// The further keys of "processing_failed": the error's display text, and its
// code, translation key and parameters for a telemetry parse error (nulls otherwise).
core::Json processing_failed_detail(const ProcessingError& error);

// "DATABASE_ERROR" with the error's text as message and no context.
core::CommandError database_command_error(storage::DatabaseError error);

}  // namespace zv::files
