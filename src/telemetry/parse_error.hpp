#pragma once

// Why a telemetry file yields no storable laps. Shared by both file families;
// the order of the cases is their number in the file-processing error.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace zv::telemetry {

struct TooManyLaps {
    std::uint64_t laps = 0;
    std::uint64_t limit = 0;
    bool operator==(const TooManyLaps&) const = default;
};
struct NoValidLaps {
    bool operator==(const NoValidLaps&) const = default;
};
struct LapsTooShort {
    std::uint32_t min_ms = 0;
    bool operator==(const LapsTooShort&) const = default;
};
struct AllPitLaps {
    bool operator==(const AllPitLaps&) const = default;
};
struct RequiredChannelMissing {
    std::string channel;
    bool operator==(const RequiredChannelMissing&) const = default;
};
struct MemoryCeilingExceeded {
    std::uint64_t laps = 0;
    std::uint64_t limit = 0;
    bool operator==(const MemoryCeilingExceeded&) const = default;
};
struct LapTooLarge {
    std::int64_t lap = 0;
    std::string dimension;
    std::uint64_t actual = 0;
    std::uint64_t limit = 0;
    bool operator==(const LapTooLarge&) const = default;
};

using TelemetryParseError = std::variant<TooManyLaps, NoValidLaps, LapsTooShort, AllPitLaps,
                                         RequiredChannelMissing, MemoryCeilingExceeded, LapTooLarge>;

// "TOO_MANY_LAPS", "NO_VALID_LAPS", ... as the front end knows them.
std::string_view parse_error_code(const TelemetryParseError& error);
// The user-facing text, e.g. "Required telemetry channel missing: SessionTime".
std::string parse_error_message(const TelemetryParseError& error);

}  // namespace zv::telemetry
