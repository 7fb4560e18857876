#pragma once

// The session description of a session-info text, shared by the .ibt reader
// and the live iRacing source: track identity, names, length and surface
// temperature, pit speed limit, the player's car, fuel density, setup name,
// the class table, the sessions, the sector layout, the tyre compounds and the
// camera groups. A tolerant line reader written for this one text, not a YAML
// parser: a value that is missing, malformed, repeated where it must be
// unique, or over a limit leaves its member absent. It never fails.

#include <cstdint>
#include <memory>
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

struct SessionTypeEntry {
    std::int32_t session_number = 0;
    std::string session_type;
    bool operator==(const SessionTypeEntry&) const = default;
};

struct SessionRubberState {
    std::int32_t session_number = 0;
    std::string rubber_state;
    bool operator==(const SessionRubberState&) const = default;
};

struct TyreCompound {
    std::int32_t tyre_index = 0;  // 0 to 63
    std::string compound;
    bool operator==(const TyreCompound&) const = default;
};

struct Camera {
    std::uint16_t number = 0;  // 0 to 32767
    std::string name;
    bool operator==(const Camera&) const = default;
};

struct CameraGroup {
    std::uint16_t number = 0;  // 0 to 32767
    std::string name;
    std::vector<Camera> cameras;  // by rising camera number
    bool operator==(const CameraGroup&) const = default;
};

// The camera groups by rising group number, one read-only list shared by
// every copy of a description; compared by content.
struct CameraGroups {
    std::shared_ptr<const std::vector<CameraGroup>> list;

    explicit operator bool() const { return list != nullptr; }
    const std::vector<CameraGroup>& operator*() const { return *list; }
    const std::vector<CameraGroup>* operator->() const { return list.get(); }
    bool operator==(const CameraGroups& other) const {
        return list == other.list || (list && other.list && *list == *other.list);
    }
};

enum class DynamicTrack : std::uint8_t { no, yes, unknown };

struct SessionDescription {
    std::optional<double> pit_speed_limit_mps;  // from kph
    std::optional<double> fuel_density_kg_per_l;
    std::optional<double> track_length_m;
    // One element per driver entry whose car index no other entry repeats and
    // that names a class, in entry order.
    std::vector<CarClassEntry> car_classes;
    std::vector<SessionTypeEntry> session_types;
    std::vector<SessionRubberState> session_rubber_states;
    std::vector<TyreCompound> tyre_compounds;
    std::optional<std::string> setup_name;
    std::optional<std::string> track_display_name;
    std::optional<std::string> track_config_name;
    std::optional<std::string> own_car_name;
    // Sector start fractions in sector order, rising strictly from 0 <= s < 1.
    std::optional<std::vector<double>> sector_starts;
    std::optional<std::uint32_t> track_id;  // identifiers are never 0
    std::optional<std::uint32_t> session_id;
    std::optional<std::uint32_t> sub_session_id;
    std::optional<std::uint32_t> own_car_id;
    std::optional<std::int32_t> own_car_index;
    std::optional<float> track_surface_temp_c;
    CameraGroups camera_groups;  // empty when absent
    DynamicTrack dynamic_track = DynamicTrack::unknown;

    bool operator==(const SessionDescription&) const = default;
};

SessionDescription describe_session(std::string_view session_info);

// Value readers of session-info values, also used for the WeekendInfo values
// the .ibt reader reads itself.
// The first blank-separated token as a number.
std::optional<float> leading_number(std::string_view value);
// Trailing percent signs and blanks removed, then as leading_number.
std::optional<float> percent_number(std::string_view value);
// Exactly a number and the unit C or F (converted to Celsius); finite.
std::optional<float> celsius_value(std::string_view value);

}  // namespace zv::core
