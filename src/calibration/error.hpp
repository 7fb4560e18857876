#pragma once

// The one error of track maps and track calibration.

#include <cstddef>
#include <string>

namespace zv::calibration {

struct CalibrationError {
    enum class Kind {
        SvgFetch,         // the server answered, but not with a usable document
        SvgParse,         // no usable path in the document or in the GPS data
        InsufficientGps,  // too few GPS fixes in the calibration lap
        NoGps,            // no GPS fix at all
        Database,         // a track-map table could not be written
        Network,          // the request could not be sent or its body not read
        NoOrigin,         // track maps are off: no origin is configured, nothing was requested
    };

    Kind kind = Kind::SvgParse;
    std::string text;       // SvgFetch, SvgParse, Database, Network
    std::size_t need = 0;   // InsufficientGps
    std::size_t got = 0;    // InsufficientGps

    static CalibrationError svg_fetch(std::string text) { return {Kind::SvgFetch, std::move(text)}; }
    static CalibrationError svg_parse(std::string text) { return {Kind::SvgParse, std::move(text)}; }
    static CalibrationError insufficient_gps(std::size_t need, std::size_t got) {
        return {Kind::InsufficientGps, {}, need, got};
    }
    static CalibrationError no_gps() { return {Kind::NoGps, {}}; }
    static CalibrationError database(std::string text) { return {Kind::Database, std::move(text)}; }
    static CalibrationError network(std::string text) { return {Kind::Network, std::move(text)}; }
    static CalibrationError no_origin() { return {Kind::NoOrigin, {}}; }

    std::string display() const;

    friend bool operator==(const CalibrationError&, const CalibrationError&) = default;
};

}  // namespace zv::calibration
