#pragma once

// Two pure services of the practice programme engine that the live lap
// machine and the programme commands share: whether the live car and track
// are the ones a programme run was activated for, and the capture of a clean
// lap as the run's ideal trace (lap fraction against elapsed time), against
// which later laps are compared live.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace zv::programmes {

// The text of `key` in a JSON object; none when the value is not an object,
// the key is missing or its value is not a string.
std::optional<std::string_view> json_text_field(const core::Json& value, std::string_view key);

// Compares two combos {"sim", "carId", "trackId", "layoutId"}; false for
// anything it cannot compare.
bool same_car_and_track(const core::Json& a, const core::Json& b);

// {"carId", "layoutId", "sim", "trackId"} of a canonical car and track key
// pair ("iracing:car:…"/"iracing:track:…", or "lmu:car:…"/"lmu:track:…#layout=…");
// none for a pair that does not follow that grammar.
std::optional<core::Json> identity_combo_value(std::string_view car_key, std::string_view track_key);

// Whether the live keys (car, track) name the stored combo; false when either is missing.
bool identity_matches_combo(const std::optional<std::pair<std::string, std::string>>& keys, const core::Json* combo);

// The numbers of iRacing's live keys: "iracing:track:" or "iracing:car:",
// then an optional "+" and digits within 32 bits ("+0045" is 45). Each key is
// read on its own; an absent key, another prefix, a sign or any other
// character, or a number beyond 32 bits gives none for that key.
struct IracingKeyNumbers {
    std::optional<std::uint32_t> track{};
    std::optional<std::uint32_t> car{};
    friend bool operator==(const IracingKeyNumbers&, const IracingKeyNumbers&) = default;
};
IracingKeyNumbers live_iracing_key_numbers(const std::optional<std::pair<std::string, std::string>>& keys);

// (lap fraction, elapsed milliseconds)
using IdealTracePoint = std::pair<double, double>;

inline constexpr std::size_t kIdealTraceMaxPoints = 4095;  // the end point included

struct IdealTrace {
    std::string identity;
    std::vector<std::uint32_t> sector_times_ms;
    // Starts at (0, 0) and ends at (1, lap time).
    std::vector<IdealTracePoint> points;
    std::optional<std::uint32_t> lap_number;
    std::uint32_t lap_time_ms = 0;

    bool operator==(const IdealTrace&) const = default;
};

// The thinned-out trace of a clean lap, or none for any input that does not
// describe one whole, consistent lap.
std::optional<IdealTrace> divuved_ideal_trace(std::string identity, std::optional<std::uint32_t> lap_number,
                                              std::uint32_t lap_time_ms, std::vector<std::uint32_t> sector_times_ms,
                                              std::vector<IdealTracePoint> points);

}  // namespace zv::programmes
