/*
 * Builds the message for a calibration error from the fields its kind uses: insufficient_gps(50,
 * 12) reads "need at least 50 samples, got 12", while NoGps and NoOrigin have fixed texts.
 */
#include "calibration/error.hpp"

#include <fmt/format.h>

namespace zv::calibration {

std::string CalibrationError::display() const {
    switch (kind) {
        case Kind::SvgFetch:
            return fmt::format("Failed to fetch SVG: {}", text);
        case Kind::SvgParse:
            return fmt::format("Failed to parse SVG path: {}", text);
        case Kind::InsufficientGps:
            return fmt::format("Insufficient GPS data: need at least {} samples, got {}", need, got);
        case Kind::NoGps:
            return "No GPS data available in samples";
        case Kind::Database:
            return fmt::format("Database error: {}", text);
        case Kind::Network:
            return fmt::format("Network error: {}", text);
        case Kind::NoOrigin:
            return "No track-map origin is configured";
    }
    // Reached only when kind holds a value outside the enumerators, as each of them returns above.
    return text;
}

}  // namespace zv::calibration
