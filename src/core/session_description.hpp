#pragma once

// The session description of a session-info text, shared by the .ibt reader
// and the live iRacing source: track id and length, the player's car and the
// class table, the session list and the sector layout. A tolerant line reader
// written for this one text, not a YAML parser: a value that is missing,
// malformed, repeated where it must be unique, or over a limit leaves its
// member absent. It never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::core {

struct CarClassEntry {
    std::int32_t car_index = 0;
    std::string class_short_name;
    bool operator==(const CarClassEntry&) const = default;
};

// One item of the "Sessions:" list of SessionInfo, values trimmed.
struct SessionEntry {
    std::optional<std::int32_t> number;
    std::optional<std::string> type;
    std::optional<std::string> name;
    bool operator==(const SessionEntry&) const = default;
};

struct SessionDescription {
    std::optional<std::uint32_t> track_id;  // never 0
    // From TrackLength ("5.1 km", "3.2 mi"); the first such line.
    std::optional<double> track_length_m;
    std::optional<std::string> own_car_name;
    std::optional<std::uint32_t> own_car_id;  // never 0
    std::optional<std::int32_t> own_car_index;
    // One element per driver entry whose car index no other entry repeats and
    // that names a class, in entry order.
    std::vector<CarClassEntry> car_classes;
    // The sessions in text order (at most 128; more give the empty description).
    std::vector<SessionEntry> sessions;
    // Sector start fractions in sector order, rising strictly from 0 <= s < 1.
    std::optional<std::vector<double>> sector_starts;

    bool operator==(const SessionDescription&) const = default;
};

SessionDescription describe_session(std::string_view session_info);

}  // namespace zv::core
