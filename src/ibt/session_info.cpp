/*
 * Collects the facts of a recording from its session-info text. read_session_info_facts combines
 * three sources: the structured description of the text, the driver entry that scan_player_entry
 * finds for the player's car, and plain key lookups through find_session_value. Where sources
 * overlap, the order of the tests decides which one wins. Each lookup walks the text again from
 * the top and no state is kept between calls. The map of sub-session types is built in a pass of
 * its own, and session_type_for_num answers from such a map.
 */
#include "ibt/session_info.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/session_text.hpp"
#include "core/session_description.hpp"
#include "core/utf8.hpp"
#include "files/session_facts.hpp"

namespace zv::ibt {

using core::trim;
using core::for_each_line;
using core::parse_float;
using core::parse_i32;
using core::parse_i64;
using core::split_whitespace;
using core::celsius_value;
using core::leading_number;
using core::percent_number;

namespace {

bool indented(std::string_view line) {
    return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// The rest of a trimmed line after `prefix`, trimmed; none when the line does
// not start with it.
std::optional<std::string_view> after(std::string_view trimmed, std::string_view prefix) {
    // The prefixes passed in end with a colon, so a longer key that merely begins with the same
    // word does not match.
    if (!trimmed.starts_with(prefix)) return std::nullopt;
    return trim(trimmed.substr(prefix.size()));
}

struct PlayerEntry {
    std::optional<std::int32_t> car_idx;
    std::optional<std::int32_t> irating;
    std::optional<std::int32_t> license_level;
    std::optional<std::string> license_string;
    std::optional<std::string> car_screen_name;
    std::optional<std::string> car_class_short_name;
};

// The DriverInfo driver entry whose CarIdx is the player's.
std::optional<PlayerEntry> scan_player_entry(std::string_view text, std::int32_t player_idx) {
    // Outside waits for DriverInfo, InSection for its Drivers list, and InDrivers gathers entries.
    // An entry is judged only when it closes: for player 2, the lines after "- CarIdx: 2" fill
    // entry, and the next "- CarIdx:" line closes it and sets found.
    enum class State { Outside, InSection, InDrivers };
    State state = State::Outside;
    bool in_entry = false;
    PlayerEntry entry;
    bool found = false;

    const auto close_entry = [&] {
        // An empty car_idx does not compare equal to player_idx, so such an entry is dropped.
        if (in_entry && entry.car_idx == player_idx) found = true;
        in_entry = false;
    };
    for_each_line(text, [&](std::string_view line) {
        if (found) return;
        const std::string_view t = trim(line);
        if (state == State::Outside) {
            if (t == "DriverInfo:") state = State::InSection;
            return;
        }
        // An unindented key ends the section unless it starts with Driver or Pace; those are
        // treated as still belonging to it.
        if (!indented(line) && line.find(':') != std::string_view::npos && !t.starts_with("Driver") &&
            !t.starts_with("Pace")) {
            close_entry();
            in_entry = false;
            state = State::Outside;
            return;
        }
        if (t == "Drivers:") {
            state = State::InDrivers;
            return;
        }
        if (state != State::InDrivers) return;
        if (const auto idx = after(t, "- CarIdx:")) {
            // Closing must come before entry is reset. If the entry just closed was the player's,
            // the return keeps its values from being overwritten by the next driver.
            close_entry();
            if (found) return;
            // A number that does not parse gives an entry that never matches.
            entry = PlayerEntry{};
            entry.car_idx = parse_i32(*idx);
            in_entry = true;
            return;
        }
        if (!in_entry) return;
        if (const auto v = after(t, "IRating:")) {
            if (!v->empty()) entry.irating = parse_i32(*v);
        } else if (const auto v = after(t, "LicLevel:")) {
            if (!v->empty()) entry.license_level = parse_i32(*v);
        } else if (const auto v = after(t, "LicString:")) {
            // Kept even when empty, unlike the class name below, which stays unset without a
            // value.
            entry.license_string = std::string(*v);
        } else if (const auto v = after(t, "CarScreenName:")) {
            entry.car_screen_name = std::string(*v);
        } else if (const auto v = after(t, "CarClassShortName:")) {
            if (!v->empty()) entry.car_class_short_name = std::string(*v);
        }
    });
    // The last entry has no following line to close it when the text ends inside the list, so it
    // is judged here.
    if (!found) close_entry();
    if (!found) return std::nullopt;
    return entry;
}

// Values above 2147483647 give none, where a plain cast would turn them negative.
std::optional<std::int32_t> non_negative_i32(std::optional<std::uint32_t> v) {
    if (!v || *v > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

// A missing key and a value that does not parse both give none. Only the first non-empty value is
// tried, so a later line with the same key does not help if that one fails to parse. The text
// handed to parse is gone on return, so T must not point into it.
template <class T, class F>
std::optional<T> parse_value(std::string_view text, std::string_view key, F&& parse) {
    const auto value = find_session_value(text, key);
    if (!value) return std::nullopt;
    return parse(*value);
}

}  // namespace

// Neither section nor indentation is looked at: the first line in the whole text that has the key
// and a value wins. Keys behind a list dash do not match, because the line then starts with the
// dash.
std::optional<std::string> find_session_value(std::string_view text, std::string_view key) {
    std::optional<std::string> result;
    for_each_line(text, [&](std::string_view line) {
        if (result) return;
        const std::string_view t = trim(line);
        // The length test guards the index that follows it. The colon must come straight after the
        // key, so a search for "TrackName" does not stop at a "TrackNameLong:" line.
        if (t.size() <= key.size() || !t.starts_with(key) || t[key.size()] != ':') return;
        const std::string_view value = trim(t.substr(key.size() + 1));
        // A key with nothing after it leaves result empty, so the search goes on to a later line.
        if (!value.empty()) result = std::string(value);
    });
    return result;
}

std::optional<float> parse_track_length_km(std::string_view text) {
    const auto parts = split_whitespace(text);
    if (parts.empty()) return std::nullopt;
    const auto number = parse_float(parts[0]);
    if (!number) return std::nullopt;
    double km = *number;
    if (parts.size() >= 2 && core::ascii_lower(parts[1]) == "mi") km *= 1.60934;
    return core::json_detail::to_f32(km);
}

std::string session_type_or_practice(std::optional<std::string> type) {
    return type ? std::move(*type) : std::string("Practice");
}

// The fallback serves only an empty map. If the map has entries but not this number, the answer is
// "Practice" whatever the fallback says.
std::string session_type_for_num(const SessionTypes& types, std::int32_t session_num, std::string_view fallback) {
    if (types.empty()) return std::string(fallback);
    const auto it = types.find(session_num);
    return it != types.end() ? it->second : std::string("Practice");
}

// Cuts off a comment that starts with a semicolon: "1 ; on" gives true. Words such as "true" and
// an empty value give none.
std::optional<bool> parse_ini_switch(std::string_view text) {
    const std::string_view value = trim(text.substr(0, text.find(';')));
    if (value == "0") return false;
    if (value == "1") return true;
    return std::nullopt;
}

// A SessionType line belongs to the last SessionNum line before it, and a later type for the same
// number replaces the earlier one. The list ends at an unindented line with a colon.
SessionTypes session_types_by_number(std::string_view text) {
    SessionTypes types;
    bool in_list = false;
    // A plain pair rather than an optional: GCC 12 misreads the optional here.
    bool has_current = false;
    std::int32_t current = 0;
    for_each_line(text, [&](std::string_view line) {
        const std::string_view t = trim(line);
        if (in_list && !indented(line) && line.find(':') != std::string_view::npos) in_list = false;
        if (!in_list) {
            // Also the line that closed the list may open it again.
            if (t == "Sessions:") {
                in_list = true;
                has_current = false;
            }
            return;
        }
        if (const auto num = after(t, "- SessionNum:")) {
            const auto parsed = parse_i32(*num);
            // A number that does not parse clears has_current, so the type that follows is dropped
            // instead of being stored under the previous number.
            has_current = parsed.has_value();
            current = parsed.value_or(0);
        } else if (const auto type = after(t, "SessionType:")) {
            if (has_current && !type->empty()) types[current] = std::string(*type);
        }
    });
    // Serves the log message only; the returned map is the same with or without it.
    if (types.size() >= 2) {
        std::string names;
        for (const auto& [num, type] : types) {
            if (!names.empty()) names += ", ";
            names += type;
        }
        core::log::event(core::log::target("ibt::parser"), core::log::Level::info,
                         fmt::format("Multi-session IBT detected: {} sub-sessions ({})", types.size(), names));
    }
    return types;
}

// A fact that is not found stays unset, except the session type, which always gets a text. The
// later steps rely on the player entry and the description taken near the top.
SessionInfoFacts read_session_info_facts(std::string_view text) {
    const core::SessionDescription description = core::describe_session(text);
    SessionInfoFacts out;
    files::SessionFacts& f = out.facts;

    if (auto name = find_session_value(text, "TrackDisplayName")) {
        f.track_name = std::move(*name);
    } else if (auto plain = find_session_value(text, "TrackName")) {
        f.track_name = std::move(*plain);
    }
    f.track_config = find_session_value(text, "TrackConfigName");
    f.track_length_km = parse_value<float>(text, "TrackLength", parse_track_length_km);

    std::optional<PlayerEntry> player;
    // Without a readable DriverCarIdx there is no index to look for, and player stays empty.
    if (const auto idx = parse_value<std::int32_t>(text, "DriverCarIdx", parse_i32)) {
        player = scan_player_entry(text, *idx);
    }
    // The description has precedence, and the scanned entry fills in only where it has no name.
    if (description.own_car_name) {
        f.car_name = *description.own_car_name;
    } else if (player && player->car_screen_name) {
        f.car_name = *player->car_screen_name;
    }
    if (description.own_car_index) {
        for (const core::CarClassEntry& c : description.car_classes) {
            if (c.car_index == *description.own_car_index) {
                f.car_class = c.class_short_name;
                break;
            }
        }
    }
    // Covers both a description without an own car index and one whose class list lacks that car.
    if (!f.car_class && player) f.car_class = player->car_class_short_name;

    auto type = find_session_value(text, "SessionType");
    // SessionName is asked only when no SessionType line has a value; without either the type
    // becomes "Practice".
    if (!type) type = find_session_value(text, "SessionName");
    f.session_type = session_type_or_practice(std::move(type));
    core::log::event(core::log::target("ibt::parser"), core::log::Level::info,
                     fmt::format("Parsed base session type: {}", f.session_type));

    f.subsession_id = parse_value<std::int64_t>(text, "SubSessionID", parse_i64);
    f.air_temp_c = parse_value<float>(text, "TrackAirTemp", celsius_value);
    f.track_temp_c = parse_value<float>(text, "TrackSurfaceTemp", celsius_value);
    f.sim_version = find_session_value(text, "BuildVersion");
    f.wind_speed_ms = parse_value<float>(text, "TrackWindVel", leading_number);
    f.wind_dir_rad = parse_value<float>(text, "TrackWindDir", leading_number);
    f.skies = find_session_value(text, "TrackSkies");
    f.track_width_m = parse_value<float>(text, "TrackWidth", leading_number);
    f.season_id = parse_value<std::int32_t>(text, "SeasonID", parse_i32);
    f.race_week = parse_value<std::int32_t>(text, "RaceWeek", parse_i32);
    f.relative_humidity = parse_value<float>(text, "RelativeHumidity", percent_number);
    // The second key is also tried when the first is present but does not parse, since parse_value
    // gives none for both.
    if (!f.relative_humidity) f.relative_humidity = parse_value<float>(text, "TrackRelativeHumidity", percent_number);
    f.fog_level = parse_value<float>(text, "FogLevel", percent_number);
    if (!f.fog_level) f.fog_level = parse_value<float>(text, "TrackFogLevel", percent_number);
    f.precipitation = parse_value<float>(text, "TrackPrecipitation", percent_number);

    // The ids come from the description alone; there is no plain key lookup to fall back on.
    f.track_id = non_negative_i32(description.track_id);
    f.car_id = non_negative_i32(description.own_car_id);
    // These three have the scanned entry as their only source, so without a player entry they are
    // not filled in.
    if (player) {
        f.irating = player->irating;
        f.license_level = player->license_level;
        f.license_string = player->license_string;
    }

    // Without sector starts in the description the output list gets no elements.
    if (description.sector_starts) {
        for (double start : *description.sector_starts) out.sector_starts.push_back(static_cast<float>(start));
    }
    out.session_types = session_types_by_number(text);
    return out;
}

}  // namespace zv::ibt
