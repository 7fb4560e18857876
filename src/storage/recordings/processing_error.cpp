/*
 * Builds the display message for whichever alternative a ProcessedSessionError holds, through a
 * visitor with one overload per error type.
 */
#include "storage/recordings/processing_error.hpp"

namespace zv::storage {

namespace {

struct DisplayText {
    std::string operator()(const DatabaseError& e) const { return e.text(); }
    std::string operator()(const PreparationFailed& e) const {
        return "processed-session preparation failed: " + e.text;
    }
    // Starts with the spelling of kLapTooLargeCode and ends with the measured pair, such as
    // "(samples 100001 > 100000)".
    std::string operator()(const LapTooLarge& e) const {
        return "LAP_TOO_LARGE: lap " + std::to_string(e.lap) + " exceeds the local telemetry limit (" + e.field + " " +
               std::to_string(e.actual) + " > " + std::to_string(e.limit) + ")";
    }
    std::string operator()(const ReplayConflict& e) const { return "processed-session replay conflict: " + e.text; }
};

}  // namespace

std::string ProcessedSessionError::text() const { return std::visit(DisplayText{}, detail); }

}  // namespace zv::storage
