#pragma once

// The error of preparing and storing a processed session. Its display text is
// what the file pipelines record on the file row.

#include "storage/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace zv::storage {

struct PreparationFailed {
    std::string text;
    bool operator==(const PreparationFailed&) const = default;
};

// One lap is over a local telemetry limit; `field` is "samples",
// "decoded_bytes" or "compressed_bytes".
struct LapTooLarge {
    std::uint32_t lap = 0;
    std::string field;
    std::uint64_t actual = 0;
    std::uint64_t limit = 0;
    bool operator==(const LapTooLarge&) const = default;
};

struct ReplayConflict {
    std::string text;
    bool operator==(const ReplayConflict&) const = default;
};

struct ProcessedSessionError {
    std::variant<DatabaseError, PreparationFailed, LapTooLarge, ReplayConflict> detail;

    static ProcessedSessionError preparation_failed(std::string text) { return {PreparationFailed{std::move(text)}}; }

    std::string text() const;
    bool operator==(const ProcessedSessionError&) const = default;
};

// The error code the file pipelines record with a lap-too-large text.
inline constexpr std::string_view kLapTooLargeCode = "LAP_TOO_LARGE";

}  // namespace zv::storage
