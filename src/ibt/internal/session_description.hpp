#pragma once

// The session description of a session-info text, as far as the .ibt reader
// needs it: track id, the player's car and the class table, and the sector
// layout. A tolerant line reader written for this one text, not a YAML parser:
// a value that is missing, malformed, repeated where it must be unique, or
// over a limit leaves its member absent. It never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::ibt {

struct CarClassEntry {
    std::int32_t car_index = 0;
    std::string class_short_name;
    bool operator==(const CarClassEntry&) const = default;
};

struct SessionDescription {
    std::optional<std::uint32_t> track_id;  // never 0
    std::optional<std::string> own_car_name;
    std::optional<std::uint32_t> own_car_id;  // never 0
    std::optional<std::int32_t> own_car_index;
    // One element per driver entry whose car index no other entry repeats and
    // that names a class, in entry order.
    std::vector<CarClassEntry> car_classes;
    // Sector start fractions in sector order, rising strictly from 0 <= s < 1.
    std::optional<std::vector<double>> sector_starts;

    bool operator==(const SessionDescription&) const = default;
};

SessionDescription describe_session(std::string_view session_info);

// Value readers for WeekendInfo-style values.
// The first white-space-separated word as a number.
std::optional<float> leading_number(std::string_view value);
// Trailing percent signs and blanks removed, then as leading_number.
std::optional<float> percent_number(std::string_view value);
// Exactly a number and the unit C or F (converted); finite.
std::optional<float> celsius_value(std::string_view value);

}  // namespace zv::ibt
