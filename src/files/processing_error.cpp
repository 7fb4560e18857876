/*
 * Widens a telemetry parse error into the processing error and turns any processing error into
 * display text.
 */
#include "files/processing_error.hpp"

namespace zv::files {

ProcessingError to_processing_error(telemetry::TelemetryParseError error) {
    // The alternative keeps its type, and since the parse cases come first in the wider variant,
    // its index too.
    return std::visit([](auto&& e) -> ProcessingError { return std::move(e); }, std::move(error));
}

std::string error_message(const ProcessingError& error) {
    if (const auto* e = std::get_if<OpenFailed>(&error)) return "Failed to open file: " + e->error.message;
    if (const auto* e = std::get_if<ParseFailed>(&error)) return "Failed to parse IBT file: " + e->message;
    if (const auto* e = std::get_if<MissingVariable>(&error)) return "Required variable not found: " + e->name;
    if (const auto* e = std::get_if<DatabaseFailed>(&error)) return "Database error: " + e->message;
    if (const auto* e = std::get_if<DerivedIntelligenceFailed>(&error)) {
        return telemetry::derived_persistence_message(e->message);
    }
    // Dereferenced unchecked: the five text cases have returned above, so a new one needs its own
    // branch before this line.
    return telemetry::parse_error_message(*telemetry::as_parse_error(error));
}

}  // namespace zv::files
