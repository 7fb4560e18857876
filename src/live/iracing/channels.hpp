#pragma once

// The channels the live reader knows, bound by name to their place in a data
// row. The variable-header table is parsed into a map only when the layout
// changes; each read then reaches a value by its precomputed offset in the
// reader's private copy of the row.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "live/frame.hpp"
#include "live/iracing/memory_layout.hpp"

namespace zv::live::iracing {

// The variable types 0 to 5 of the layout, and two marks of a header the
// reader cannot use.
enum class ChannelKind : std::uint8_t {
    char_value = 0,
    bool_value = 1,
    int_value = 2,
    bit_field = 3,
    float_value = 4,
    double_value = 5,
    unknown_type = 6,  // a type code above 5
    unusable = 7,      // zero or negative count, negative offset, or values past the row
};

// Bytes one element of a type takes (1 for the marks, which are never read).
std::uint64_t element_size(ChannelKind kind);

struct ChannelEntry {
    std::uint64_t header_index = 0;
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
    ChannelKind kind = ChannelKind::unusable;

    bool operator==(const ChannelEntry&) const = default;
};

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using ChannelMap = std::unordered_map<std::string, ChannelEntry, NameHash, std::equal_to<>>;

// Parses `num_vars` headers of 144 bytes (`table` holds exactly them). A name
// runs to its first zero byte or fills all 32 bytes; empty names and names
// with a byte outside '!' to '~' are skipped, and the first header of a name wins.
ChannelMap build_channel_map(std::span<const std::byte> table, std::uint64_t buf_len);

enum class SlotStatus : std::uint8_t { bound = 0, absent = 1, wrong_type = 2, unusable = 3 };

// One scalar channel as bound.
struct ChannelSlot {
    SlotStatus status = SlotStatus::absent;
    ChannelKind kind = ChannelKind::unusable;
    std::uint64_t offset = 0;

    bool operator==(const ChannelSlot&) const = default;
};

// An array channel (per car, or a session value read as a one-element array).
struct ArraySlot {
    ChannelKind kind = ChannelKind::unusable;
    std::uint64_t offset = 0;
    std::uint64_t count = 0;

    bool operator==(const ArraySlot&) const = default;
};

ChannelSlot lookup_scalar_channel(const ChannelMap& map, std::string_view name, ChannelKind expected);
// Present with the expected type and at least 64 elements.
std::optional<ArraySlot> lookup_array_channel(const ChannelMap& map, std::string_view name, ChannelKind expected);
// Present with the expected type and exactly one element.
std::optional<ArraySlot> lookup_session_channel(const ChannelMap& map, std::string_view name, ChannelKind expected);

// Per-car arrays are read at car indices 0 to 63.
inline constexpr std::size_t kCarSlots = 64;

// Reads of one value out of a row copy: the value, or why there is none
// (absent: not published; wrong type; unreadable: unusable geometry or bytes
// past the row). `T` is std::uint8_t for bools and chars, std::uint32_t for
// the 4-byte types (a float's bits), double for doubles.
template <class T>
std::expected<T, ChannelIssue> read_channel(std::span<const std::byte> row, const ChannelSlot& slot) {
    switch (slot.status) {
        case SlotStatus::absent: return std::unexpected(ChannelIssue::not_published);
        case SlotStatus::wrong_type: return std::unexpected(ChannelIssue::wrong_type);
        case SlotStatus::unusable: return std::unexpected(ChannelIssue::unreadable);
        case SlotStatus::bound: break;
    }
    if (slot.offset > row.size() || row.size() - slot.offset < sizeof(T)) {
        return std::unexpected(ChannelIssue::unreadable);
    }
    T value;
    std::memcpy(&value, row.data() + slot.offset, sizeof value);
    return value;
}

template <class T>
std::expected<T, ChannelIssue> read_array_element(std::span<const std::byte> row, const std::optional<ArraySlot>& slot,
                                                  std::size_t index) {
    if (!slot) return std::unexpected(ChannelIssue::not_published);
    if (index >= kCarSlots || index >= slot->count) return std::unexpected(ChannelIssue::unreadable);
    const std::uint64_t offset = slot->offset + index * element_size(slot->kind);
    if (offset > row.size() || row.size() - offset < sizeof(T)) return std::unexpected(ChannelIssue::unreadable);
    T value;
    std::memcpy(&value, row.data() + offset, sizeof value);
    return value;
}

inline std::expected<std::uint32_t, ChannelIssue> read_channel_u32(std::span<const std::byte> row,
                                                                   const ChannelSlot& slot) {
    return read_channel<std::uint32_t>(row, slot);
}

// ---- the channel table ---------------------------------------------------------

// Scalars must have exactly one element; per-car arrays at least 64; session
// values are read as one-element arrays.
struct ChannelSpec {
    std::string_view name;
    ChannelKind kind;
};

// Every scalar channel, each name once: the core values, driver inputs, gaps, weather,
// car setup and pit service, timing, replay and camera state, and the four tyres.
inline constexpr auto kScalarChannels = std::to_array<ChannelSpec>({
    {"Speed", ChannelKind::float_value}, {"Gear", ChannelKind::int_value},
    {"Brake", ChannelKind::float_value}, {"Throttle", ChannelKind::float_value},
    {"Lap", ChannelKind::int_value}, {"LapDistPct", ChannelKind::float_value},
    {"SessionTime", ChannelKind::double_value}, {"LapCompleted", ChannelKind::int_value},
    {"LapLastLapTime", ChannelKind::float_value}, {"LapCurrentLapTime", ChannelKind::float_value},
    {"IsOnTrack", ChannelKind::bool_value}, {"OnPitRoad", ChannelKind::bool_value},
    {"SessionNum", ChannelKind::int_value}, {"SessionUniqueID", ChannelKind::int_value},
    {"FuelLevel", ChannelKind::float_value}, {"ClutchRaw", ChannelKind::float_value},
    {"LFbrakeLinePress", ChannelKind::float_value}, {"RFbrakeLinePress", ChannelKind::float_value},
    {"LRbrakeLinePress", ChannelKind::float_value}, {"RRbrakeLinePress", ChannelKind::float_value},
    {"SteeringWheelPctTorqueSign", ChannelKind::float_value},
    {"SteeringWheelPctTorque", ChannelKind::float_value}, {"CarDistAhead", ChannelKind::float_value},
    {"CarDistBehind", ChannelKind::float_value}, {"DisplayUnits", ChannelKind::int_value},
    {"TrackTempCrew", ChannelKind::float_value}, {"AirTemp", ChannelKind::float_value},
    {"TrackWetness", ChannelKind::int_value}, {"Skies", ChannelKind::int_value},
    {"WeatherDeclaredWet", ChannelKind::bool_value}, {"Precipitation", ChannelKind::float_value},
    {"RelativeHumidity", ChannelKind::float_value}, {"FogLevel", ChannelKind::float_value},
    {"WindVel", ChannelKind::float_value}, {"WindDir", ChannelKind::float_value},
    {"SessionTimeOfDay", ChannelKind::float_value}, {"dcBrakeBias", ChannelKind::float_value},
    {"dcABS", ChannelKind::float_value}, {"dcTractionControl", ChannelKind::float_value},
    {"dcTractionControl2", ChannelKind::float_value}, {"dcFuelMixture", ChannelKind::float_value},
    {"PitSvFlags", ChannelKind::bit_field}, {"PitSvFuel", ChannelKind::float_value},
    {"dpFuelAutoFillActive", ChannelKind::bool_value}, {"PitSvTireCompound", ChannelKind::int_value},
    {"PitSvLFP", ChannelKind::float_value}, {"PitSvRFP", ChannelKind::float_value},
    {"PitSvLRP", ChannelKind::float_value}, {"PitSvRRP", ChannelKind::float_value},
    {"PlayerCarMyIncidentCount", ChannelKind::int_value}, {"SteeringWheelAngle", ChannelKind::float_value},
    {"SteeringWheelAngleMax", ChannelKind::float_value}, {"Clutch", ChannelKind::float_value},
    {"BrakeRaw", ChannelKind::float_value}, {"ThrottleRaw", ChannelKind::float_value},
    {"BrakeABSactive", ChannelKind::bool_value}, {"RPM", ChannelKind::float_value},
    {"YawRate", ChannelKind::float_value}, {"LatAccel", ChannelKind::float_value},
    {"LongAccel", ChannelKind::float_value}, {"LapDeltaToBestLap", ChannelKind::float_value},
    {"LapDeltaToBestLap_OK", ChannelKind::bool_value}, {"LapDeltaToSessionBestLap", ChannelKind::float_value},
    {"LapDeltaToSessionBestLap_OK", ChannelKind::bool_value}, {"LapBestLapTime", ChannelKind::float_value},
    {"PlayerTrackSurface", ChannelKind::int_value}, {"IsReplayPlaying", ChannelKind::bool_value},
    {"ReplayPlaySpeed", ChannelKind::int_value}, {"ReplayPlaySlowMotion", ChannelKind::bool_value},
    {"EngineWarnings", ChannelKind::bit_field}, {"FuelUsePerHour", ChannelKind::float_value},
    {"FuelLevelPct", ChannelKind::float_value}, {"PlayerTireCompound", ChannelKind::int_value},
    {"PlayerCarPosition", ChannelKind::int_value}, {"PlayerCarClassPosition", ChannelKind::int_value},
    {"RadioTransmitCarIdx", ChannelKind::int_value}, {"PlayerCarIdx", ChannelKind::int_value},
    {"CarLeftRight", ChannelKind::bit_field}, {"ReplaySessionNum", ChannelKind::int_value},
    {"ReplaySessionTime", ChannelKind::double_value}, {"CamGroupNumber", ChannelKind::int_value},
    {"CamCameraNumber", ChannelKind::int_value}, {"CamCarIdx", ChannelKind::int_value},
    {"IsDiskLoggingEnabled", ChannelKind::bool_value}, {"LFtempCL", ChannelKind::float_value},
    {"LFtempCM", ChannelKind::float_value}, {"LFtempCR", ChannelKind::float_value},
    {"LFpressure", ChannelKind::float_value}, {"LFcoldPressure", ChannelKind::float_value},
    {"LFwearL", ChannelKind::float_value}, {"LFwearM", ChannelKind::float_value},
    {"LFwearR", ChannelKind::float_value}, {"RFtempCL", ChannelKind::float_value},
    {"RFtempCM", ChannelKind::float_value}, {"RFtempCR", ChannelKind::float_value},
    {"RFpressure", ChannelKind::float_value}, {"RFcoldPressure", ChannelKind::float_value},
    {"RFwearL", ChannelKind::float_value}, {"RFwearM", ChannelKind::float_value},
    {"RFwearR", ChannelKind::float_value}, {"LRtempCL", ChannelKind::float_value},
    {"LRtempCM", ChannelKind::float_value}, {"LRtempCR", ChannelKind::float_value},
    {"LRpressure", ChannelKind::float_value}, {"LRcoldPressure", ChannelKind::float_value},
    {"LRwearL", ChannelKind::float_value}, {"LRwearM", ChannelKind::float_value},
    {"LRwearR", ChannelKind::float_value}, {"RRtempCL", ChannelKind::float_value},
    {"RRtempCM", ChannelKind::float_value}, {"RRtempCR", ChannelKind::float_value},
    {"RRpressure", ChannelKind::float_value}, {"RRcoldPressure", ChannelKind::float_value},
    {"RRwearL", ChannelKind::float_value}, {"RRwearM", ChannelKind::float_value},
    {"RRwearR", ChannelKind::float_value},
});

// The per-car arrays.
inline constexpr auto kPerCarChannels = std::to_array<ChannelSpec>({
    {"CarIdxLapDistPct", ChannelKind::float_value}, {"CarIdxLapCompleted", ChannelKind::int_value},
    {"CarIdxPosition", ChannelKind::int_value}, {"CarIdxOnPitRoad", ChannelKind::bool_value},
    {"CarIdxLastLapTime", ChannelKind::float_value}, {"CarIdxTrackSurface", ChannelKind::int_value},
    {"CarIdxEstTime", ChannelKind::float_value}, {"CarIdxF2Time", ChannelKind::float_value},
    {"CarIdxClassPosition", ChannelKind::int_value}, {"CarIdxBestLapTime", ChannelKind::float_value},
    {"CarIdxTireCompound", ChannelKind::int_value},
});

// The session values.
inline constexpr auto kSessionChannels = std::to_array<ChannelSpec>({
    {"SessionTimeTotal", ChannelKind::double_value}, {"SessionTimeRemain", ChannelKind::double_value},
    {"SessionLapsTotal", ChannelKind::int_value}, {"SessionLapsRemainEx", ChannelKind::int_value},
    {"SessionState", ChannelKind::int_value}, {"SessionFlags", ChannelKind::bit_field},
    {"PitSvFlags", ChannelKind::bit_field}, {"PlayerCarPitSvStatus", ChannelKind::int_value},
    {"PitstopActive", ChannelKind::bool_value},
});

namespace detail {
template <std::size_t N>
consteval std::size_t index_in(const std::array<ChannelSpec, N>& table, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i].name == name) return i;
    }
    throw "not a channel of this table";  // a compile error in a constant evaluation
}
}  // namespace detail

// Where a name sits in its table, computed at compile time: a misspelt name
// does not build.
consteval std::size_t scalar_index(std::string_view name) { return detail::index_in(kScalarChannels, name); }
consteval std::size_t per_car_index(std::string_view name) { return detail::index_in(kPerCarChannels, name); }
consteval std::size_t session_index(std::string_view name) { return detail::index_in(kSessionChannels, name); }

// What decides whether a cached binding still fits the memory: the header's
// geometry and the session-info counter.
struct LayoutKey {
    std::int32_t var_header_offset = 0;
    std::uint64_t var_table_bytes = 0;
    std::int32_t num_vars = 0;
    std::int32_t buf_len = 0;
    RowList rows;
    std::int32_t session_info_update = 0;

    bool operator==(const LayoutKey&) const = default;
};

// The key of `header` with its checked rows, and whether `key` is that key,
// compared in place: a read that finds its binding still fits copies no rows.
LayoutKey layout_key_of(const MemoryHeader& header, const RowList& rows);
bool is_layout_key_of(const LayoutKey& key, const MemoryHeader& header, const RowList& rows);

// A variable header of a bound channel, kept to notice a rewrite of it.
struct WatchedHeader {
    std::uint64_t index = 0;
    std::array<std::byte, kVarHeaderBytes> bytes{};
};

struct ChannelBinding {
    LayoutKey key;
    std::array<ChannelSlot, kScalarChannels.size()> scalars{};
    std::array<std::optional<ArraySlot>, kPerCarChannels.size()> per_car{};
    std::array<std::optional<ArraySlot>, kSessionChannels.size()> session{};
    // Ascending header index.
    std::vector<WatchedHeader> watched;
    // The table's bytes from the first watched header to the last as bound:
    // when the span reads the same, so does every watched header in it.
    std::vector<std::byte> watched_span;

    const ChannelSlot& scalar(std::size_t index) const { return scalars[index]; }
};

// Binds every channel of the tables against `map` and collects the headers of
// those found for watching. `table` is the copied variable-header table.
ChannelBinding bind_channels(const ChannelMap& map, std::span<const std::byte> table, LayoutKey key);

}  // namespace zv::live::iracing
