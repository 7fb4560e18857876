#pragma once

// The stored record of one lap sample: each channel as a small scaled integer
// (or the speed as a 32-bit float), optional channels left absent. The local
// database builds it and sets the scales; this is its JSON text, which lap
// reads write a second time to check stored objects byte for byte.

#include <cstdint>
#include <optional>
#include <string>

namespace zv::telemetry {

struct CompressedTelemetrySample {
    std::uint8_t v = 2;  // encoding version
    std::uint32_t ts = 0;  // ms since the lap's first sample
    float s = 0.0F;        // speed
    std::uint16_t d = 0;   // lap position
    std::uint16_t b = 0;   // brake
    std::uint16_t th = 0;  // throttle
    std::uint16_t r = 0;   // engine speed
    std::int8_t g = 0;     // gear
    std::int16_t st = 0;   // steering
    std::int16_t la = 0;   // lateral acceleration
    std::int16_t lo = 0;   // longitudinal acceleration
    std::optional<std::int32_t> lt;  // latitude
    std::optional<std::int32_t> ln;  // longitude
    std::optional<std::int16_t> cl;  // clutch
    std::optional<std::int16_t> yr;  // yaw rate
    std::optional<std::int16_t> yw;  // yaw
    std::optional<std::int16_t> vx;
    std::optional<std::int16_t> vy;
    std::optional<std::int16_t> vz;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    std::optional<std::int16_t> sx;  // track-map position
    std::optional<std::int16_t> sy;
    std::optional<std::int16_t> va;  // vertical acceleration
    std::optional<std::int16_t> pi;  // pitch
    std::optional<std::int16_t> ro;  // roll
    std::optional<std::uint8_t> fl;  // status flags
    std::optional<std::uint16_t> fu;  // fuel level
    std::optional<bool> ab;  // ABS active
    std::optional<bool> tc;  // traction control active

    bool operator==(const CompressedTelemetrySample&) const = default;
};

// Appends the record's object (no surrounding brackets or commas) to `out`.
// Nothing is allocated per record beyond the growth of `out`.
void serialize_compressed_telemetry_sample(const CompressedTelemetrySample& sample, std::string& out);

}  // namespace zv::telemetry
