/*
 * Widens telemetry errors into this module's error type, and renders such an error as a message
 * and as a failure outcome that carries the same message.
 */
#include "lmu/internal/parse_error.hpp"
#include "files/file_outcome.hpp"

#include <fmt/format.h>

#include "core/overloaded.hpp"

namespace zv::lmu {

LmuParseError from_telemetry_error(const telemetry::TelemetryParseError& error) {
    // Returning the held case converts it implicitly, so this compiles only while LmuParseError
    // can be built from every telemetry case.
    return std::visit([](const auto& e) -> LmuParseError { return e; }, error);
}

std::string error_message(const LmuParseError& error) {
    // An exact lambda beats the generic one at the end. A new case without its own lambda falls
    // through to that one, and compiles only if it converts to TelemetryParseError.
    return std::visit(
        core::Overloaded{
            [](const FileNotFound& e) { return fmt::format("File not found: {}", e.text); },
            [](const DuckDb& e) { return fmt::format("DuckDB error: {}", e.text); },
            [](const FileLocked& e) { return fmt::format("File is locked (LMU may still be writing): {}", e.text); },
            [](const WalActive& e) {
                return fmt::format("File is still being written (LMU has a fresh write-ahead log): {}", e.text);
            },
            [](const InvalidData& e) { return fmt::format("Invalid telemetry data: {}", e.text); },
            [](const DerivedPersistence& e) { return telemetry::derived_persistence_message(e.text); },
            // The seven telemetry parse cases.
            [](const auto& e) { return telemetry::parse_error_message(telemetry::TelemetryParseError(e)); },
        },
        error);
}

files::FailureOutcome failure_outcome(const LmuParseError& error) {
    return files::failure_outcome(telemetry::as_parse_error(error), error_message(error));
}

}  // namespace zv::lmu
