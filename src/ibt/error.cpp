/*
 * Widens a telemetry parse error into this module's error variant, and turns a failure of either
 * origin into a message.
 */
#include "ibt/error.hpp"

#include <fmt/format.h>

namespace zv::ibt {

IbtProcessingError to_processing_error(telemetry::TelemetryParseError error) {
    // Each alternative moves across as its own type, so IbtProcessingError has to accept every
    // kind a parse error can hold, or this no longer compiles.
    return std::visit([](auto&& e) -> IbtProcessingError { return std::move(e); }, std::move(error));
}

std::string error_message(const IbtProcessingError& error) {
    if (const auto* e = std::get_if<OpenFailed>(&error)) return "Failed to open file: " + e->error.message;
    if (const auto* e = std::get_if<ParseFailed>(&error)) return "Failed to parse IBT file: " + e->message;
    if (const auto* e = std::get_if<MissingVariable>(&error)) return "Required variable not found: " + e->name;
    if (const auto* e = std::get_if<DatabaseFailed>(&error)) return "Database error: " + e->message;
    if (const auto* e = std::get_if<DerivedIntelligenceFailed>(&error)) {
        return "Derived intelligence persistence failed; retry processing this file: " + e->message;
    }
    return std::visit(
        [](const auto& e) -> std::string {
            // The visitor is compiled for every kind, including those answered above; the ones
            // that cannot form a parse error need the empty branch.
            if constexpr (std::is_constructible_v<telemetry::TelemetryParseError, decltype(e)>) {
                return telemetry::parse_error_message(telemetry::TelemetryParseError(e));
            } else {
                return {};
            }
        },
        error);
}

}  // namespace zv::ibt
