#pragma once

// The game's scoring rows, decoded twice over: into the scoring metadata the
// source itself reads (per car laps, distance, place, class, pit and player
// bytes, plus the block's clock, lap length, session code and track name), and
// into the roster the frame carries for overlays and call-outs with its
// per-car table indexed by vehicle id. Both are rebuilt only when the scoring
// bytes change and are shared read-only once built.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/frame.hpp"
#include "live/lmu/coherent.hpp"
#include "live/read_error.hpp"

namespace zv::live::lmu {

// The little-endian value at `offset`; the caller has checked the length.
template <typename T>
T lmu_value_at(Bytes bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Counts: -1 is the game's "none" (sentinel), other negatives out of range.
ChannelCheck check_lmu_count(std::int32_t value);
// Times and lengths kept as f64 by the caller: not finite, or below 0 (out of
// range), are invalid; -0 reads as +0.
ChannelCheck check_lmu_finite_or_negative(double value);

// Slots of the per-car table: vehicle ids 0 to 127.
inline constexpr std::size_t kPerCarSlots = 128;

struct LmuScoringEntry {
    ChannelCheck laps;             // i32, count rule
    ChannelCheck lap_distance_m;   // f32; invalid only when not finite
    ChannelCheck last_lap_time;    // f32 seconds, hour-span rule
    ChannelCheck place;            // u32: 0 sentinel, above 104 out of range
    std::shared_ptr<const std::string> vehicle_class;  // absent when blank
    std::int32_t vehicle_id = 0;
    std::uint8_t in_pits = 0;
    std::uint8_t player = 0;
};

struct LmuScoringMeta {
    std::vector<LmuScoringEntry> entries;  // row order
    std::optional<std::string> track_name;
    ChannelCheck scoring_clock;  // f32 of the f64 below
    double scoring_clock_s = 0.0;
    ChannelCheck lap_length_m;
    double lap_length = 0.0;
    std::int32_t session_code = 0;

    // The row whose player byte is 1.
    const LmuScoringEntry* player() const;
};

// ("wrong_row_size", "scoring_info"), ("count_out_of_range", "scoring_vehicles"),
// ("ambiguous_vehicle_id", ...), ("invalid_bool", "flag"), ("ambiguous_player", ...).
std::expected<LmuScoringMeta, LiveReadError> decode_lmu_scoring(Bytes info, Bytes rows);

// One scoring row as the roster reads it.
struct LmuRosterRow {
    std::optional<std::string> driver_name;
    std::optional<std::string> car_number;
    std::optional<std::string> vehicle_class;
    std::optional<std::string> further_name;  // the text at 544
    double best_lap_time = 0.0;
    std::int32_t vehicle_id = 0;
    std::uint8_t place = 0;
};

// Every 584-byte row of `rows`, in order.
std::expected<std::vector<LmuRosterRow>, LiveReadError> read_roster_rows(Bytes rows);

struct LmuRosterEntry {
    std::optional<std::string> driver_name;
    std::optional<std::string> car_number;
    std::optional<std::string> class_name;
    std::optional<std::string> spare;  // carried and compared like the other texts
    std::optional<std::string> further_name;
    std::optional<std::uint32_t> class_key;
    std::optional<std::uint32_t> class_colour;  // 24-bit RGB
    std::uint32_t vehicle_id = 0;

    friend bool operator==(const LmuRosterEntry&, const LmuRosterEntry&) = default;
};

struct LmuPerCarSlot {
    bool present = false;
    ChannelCheck class_position;  // u32, derived; sentinel without a place
    ChannelCheck best_lap_time;   // f32 seconds

    friend bool operator==(const LmuPerCarSlot&, const LmuPerCarSlot&) = default;
};

using LmuPerCarTable = std::array<LmuPerCarSlot, kPerCarSlots>;

struct LmuRoster {
    std::vector<LmuRosterEntry> entries;  // row order, vehicle ids below 128 only
    LmuPerCarTable per_car{};
};

std::expected<LmuRoster, LiveReadError> build_lmu_roster(Bytes info, Bytes rows);

// The number after the first '#' of a vehicle name: one to four ASCII digits,
// leading zeros kept.
std::optional<std::string> car_number_of(std::string_view vehicle_name);

// FNV-1a over the class text, skipping blanks and line breaks and folding
// ASCII case; never 0.
std::uint32_t class_key(std::string_view vehicle_class);

// The colour of a known class by its letters and digits, else a palette entry
// chosen by the class key.
std::uint32_t class_colour(std::string_view vehicle_class);

// The roster as the frame carries it: vehicle id as the car index, the text at
// 544 as the car name.
CarRoster frame_roster(const LmuRoster& roster);

}  // namespace zv::live::lmu
