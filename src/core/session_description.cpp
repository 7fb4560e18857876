/*
 * Turns the simulator's YAML-like session text into a SessionDescription, line by line and without
 * building a document tree. describe_session lets Reader collect lists and section keys through
 * the callbacks of walk_session_info, then has read_plain_scalars add pit limit, fuel density and
 * setup name to the finished description, and lastly takes the camera groups from CameraReader.
 * The walks share no state, so a refused camera section leaves the other values in place. Values
 * that are malformed, out of range or ambiguous are mostly left absent rather than guessed, and a
 * doubtful sector or camera list is dropped as a whole.
 */
#include "core/session_description.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/json.hpp"
#include "core/session_text.hpp"
#include "core/utf8.hpp"

namespace zv::core {

namespace {

// Going over a limit costs differently by list. A 129th session empties the whole description, a
// 65th sector, 17th tyre or 257th driver costs what is drawn from that list, and a camera limit
// costs the camera groups.
constexpr std::size_t kMaxSessions = 128;
constexpr std::size_t kMaxSectors = 64;
constexpr std::size_t kMaxTyres = 16;
constexpr std::size_t kMaxDrivers = 256;
constexpr std::size_t kMaxCameraGroups = 64;
constexpr std::size_t kMaxCamerasPerGroup = 32;
// Counted over all groups together. The two limits above would let 64 * 32 = 2048 cameras through,
// so 8 full groups already use this one up.
constexpr std::size_t kMaxCameras = 256;
// Longer texts are not worth the strict camera walk; their groups stay absent.
constexpr std::size_t kMaxCameraText = 2'097'152;
// Fits in 16 bits, so the narrowing cast in camera_number loses nothing.
constexpr std::uint32_t kMaxCameraNumber = 32767;
constexpr double kMaxTrackLengthM = 1'000'000.0;

// ---- value readers ----

// A YAML plain or quoted scalar: none for an empty value, a null word, an
// unclosed quote, or anything that starts like a tag, anchor, alias, block or
// flow collection.
std::optional<std::string_view> plain_scalar(std::string_view value) {
    value = trim(value);
    if (value.empty()) return std::nullopt;
    const char first = value.front();
    if (first == '"' || first == '\'') {
        // A lone quote is its own first and last character, so the length test is what refuses it.
        if (value.size() < 2 || value.back() != first) return std::nullopt;
        value = trim(value.substr(1, value.size() - 2));
        if (value.empty()) return std::nullopt;
        // Returned ahead of the null-word and first-character tests: a quoted "null" or "*x" is a
        // text like any other. Escapes between the quotes are not decoded.
        return value;
    }
    if (value == "~" || value == "null" || value == "Null" || value == "NULL") return std::nullopt;
    if (std::string_view("!&*>|[]{}").find(first) != std::string_view::npos) return std::nullopt;
    return value;
}

// The name of a camera group or camera: a text value without control characters.
std::optional<std::string> camera_text(std::string_view value) {
    auto text = unquote_scalar(value);
    if (text && has_control_character(*text)) return std::nullopt;
    return text;
}

// Decimal digits only, 32 bits, and never 0.
std::optional<std::uint32_t> identifier(std::string_view value) {
    value = trim(value);
    // Tested apart from the parser, so that a sign is refused here whatever the parser itself
    // accepts.
    if (!all_digits(value)) return std::nullopt;
    const auto id = parse_u32_plus(value);
    if (!id || *id == 0) return std::nullopt;
    return id;
}

// A number from 0 to 32767. Unlike in identifier, 0 is valid here.
std::optional<std::uint16_t> camera_number(std::string_view value) {
    const auto number = parse_u32_plus(trim(value));
    if (!number || *number > kMaxCameraNumber) return std::nullopt;
    return static_cast<std::uint16_t>(*number);
}

// Exactly two blank-separated tokens: a number, then its unit.
struct Measure {
    double number = 0.0;
    // A view, not a copy: it must not outlive the text the measure was read from.
    std::string_view unit;
};

// Checks the shape only. Sign, range and finiteness are left to the callers, which test them in
// their own units. "5.51km" is a single token and gives none.
std::optional<Measure> number_with_unit(std::string_view value) {
    const auto tokens = split_whitespace(value);
    if (tokens.size() != 2) return std::nullopt;
    const auto number = parse_float(tokens[0]);
    if (!number) return std::nullopt;
    return Measure{*number, tokens[1]};
}

// The limit in metres per second: "80 kph" gives 80 / 3.6, about 22.2. Any other unit, "mph" or
// "KPH" included, leaves the limit absent rather than misread.
std::optional<double> pit_speed_limit(std::string_view value) {
    const auto scalar = plain_scalar(value);
    if (!scalar) return std::nullopt;
    const auto kph = number_with_unit(*scalar);
    if (!kph || kph->unit != "kph" || !std::isfinite(kph->number) || kph->number <= 0.0) return std::nullopt;
    const double mps = kph->number / 3.6;
    // The tiniest positive doubles round to zero in the division, so the result is tested again.
    if (!std::isfinite(mps) || mps <= 0.0) return std::nullopt;
    return mps;
}

// A bare number in kilograms per litre, with both ends of the range included: 0.75 passes, while
// 750, the same density per cubic metre, does not.
std::optional<double> fuel_density(std::string_view value) {
    const auto scalar = plain_scalar(value);
    if (!scalar) return std::nullopt;
    const auto density = parse_float(*scalar);
    if (!density || !std::isfinite(*density) || *density < 0.3 || *density > 1.5) return std::nullopt;
    return density;
}

// The last component of a setup path, short and safe to show and compare.
std::optional<std::string> setup_name(std::string_view value) {
    const auto scalar = plain_scalar(value);
    if (!scalar) return std::nullopt;
    std::string_view name = *scalar;
    // Both kinds of slash end a directory: "cars\gt3/race.sto" gives "race.sto", extension kept. A
    // path that ends in a slash leaves an empty name, which is refused below.
    if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    name = trim(name);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // Two limits, because characters differ in bytes: 130 ASCII letters fail the count of 128, and
    // 100 three-byte characters fail the 256 bytes.
    if (name.size() > 256 || code_point_count(name) > 128) return std::nullopt;
    // A colon would let a drive prefix through when no slash follows it, as in "C:race.sto".
    if (has_control_character(name) || name.find(':') != std::string_view::npos) return std::nullopt;
    return std::string(name);
}

// "5.51 km", "3.2 mi" or "5510 m", in metres.
std::optional<double> track_length_m(std::string_view value) {
    const auto length = number_with_unit(value);
    if (!length) return std::nullopt;
    double metres_per_unit = 0.0;
    if (length->unit == "m") {
        metres_per_unit = 1.0;
    } else if (length->unit == "km") {
        metres_per_unit = 1000.0;
    } else if (length->unit == "mi") {
        metres_per_unit = 1609.344;
    } else {
        return std::nullopt;
    }
    const double metres = length->number * metres_per_unit;
    // Tested after the conversion, so one limit holds for the three units: 1000 km is the longest
    // length accepted, however it is written.
    if (!std::isfinite(metres) || metres <= 0.0 || metres > kMaxTrackLengthM) return std::nullopt;
    return metres;
}

// Has no absent result: unreadable text becomes unknown, the same value finish uses when the line
// is missing or repeated.
DynamicTrack dynamic_track(std::string_view value) {
    value = trim(value);
    if (value == "0") return DynamicTrack::no;
    if (value == "1") return DynamicTrack::yes;
    return DynamicTrack::unknown;
}

// A value that must occur once: a second line leaves it absent, whatever the
// two values were.
template <class T>
class Once {
public:
    // Counts the line even when its value could not be read. A good "TrackID: 5" followed by an
    // unreadable TrackID line therefore gives none, not 5.
    void read(std::optional<T> value) {
        ++lines_;
        value_ = std::move(value);
    }
    std::optional<T> get() const { return lines_ == 1 ? value_ : std::nullopt; }

private:
    std::size_t lines_ = 0;
    std::optional<T> value_;
};

// ---- first walk: the plain scalars of WeekendInfo and DriverInfo ----

void read_plain_scalars(std::string_view text, SessionDescription& d) {
    enum class Section { None, WeekendInfo, DriverInfo };
    Section section = Section::None;
    // The indent of the first indented line under the current header. Lines at another depth, such
    // as the fields of a driver entry, do not match it and are skipped, so that a nested key of
    // the same name is not taken for the section's own.
    std::optional<std::size_t> key_indent;
    // Headers are counted apart from the Once values: a second section that does not repeat a key
    // would leave that key's line count at one.
    std::size_t weekend_headers = 0;
    std::size_t driver_headers = 0;
    Once<double> pit_limit;
    Once<double> density;
    Once<std::string> setup;
    for_each_line(text, [&](std::string_view raw) {
        const std::optional<SessionLine> line = read_session_line(raw);
        if (!line) return;
        if (line->indent == 0) {
            // The whole line is compared, so a header with something after its colon is not
            // recognised. Any unindented line ends the section before it.
            const std::string_view header = trim(raw);
            key_indent.reset();
            if (header == "WeekendInfo:") {
                section = Section::WeekendInfo;
                ++weekend_headers;
            } else if (header == "DriverInfo:") {
                section = Section::DriverInfo;
                ++driver_headers;
            } else {
                section = Section::None;
            }
            return;
        }
        if (section == Section::None) return;
        if (!key_indent) key_indent = line->indent;
        // List entries may stand at the same indent as the section's keys, hence the separate test
        // for the dash.
        if (line->indent != *key_indent || line->body.front() == '-' || !line->has_colon) return;
        if (section == Section::WeekendInfo) {
            if (line->key == "TrackPitSpeedLimit") pit_limit.read(pit_speed_limit(line->value));
        } else if (line->key == "DriverCarFuelKgPerLtr") {
            density.read(fuel_density(line->value));
        } else if (line->key == "DriverSetupName") {
            setup.read(setup_name(line->value));
        }
    });
    // A second section of either kind makes its values ambiguous.
    if (weekend_headers < 2) d.pit_speed_limit_mps = pit_limit.get();
    if (driver_headers < 2) {
        d.fuel_density_kg_per_l = density.get();
        d.setup_name = setup.get();
    }
}

// ---- second walk: everything else but the cameras ----

enum class Section { None, WeekendInfo, DriverInfo, SessionInfo, SplitTimeInfo };
// Travels through walk_session_info as a plain int: Reader::list casts it out, and item and
// item_key cast it back.
enum class List { Drivers, DriverTires, Sessions, Sectors };

Section section_named(std::string_view name) {
    if (name == "WeekendInfo") return Section::WeekendInfo;
    if (name == "DriverInfo") return Section::DriverInfo;
    if (name == "SessionInfo") return Section::SessionInfo;
    if (name == "SplitTimeInfo") return Section::SplitTimeInfo;
    return Section::None;
}

// A repeated CarID line leaves the id absent; for the other fields the last line counts, even when
// its value is unreadable.
struct DriverEntry {
    std::optional<std::int32_t> car_idx;
    Once<std::uint32_t> car_id;
    std::optional<std::string> screen_name;
    std::optional<std::string> class_short_name;
};

struct SessionEntry {
    std::optional<std::int32_t> number;
    std::optional<std::string> type;
    std::optional<std::string> rubber_state;
    // The line counts let finish notice a key repeated within one entry, which the values alone
    // would hide since the later one overwrites the earlier.
    std::size_t number_lines = 0;
    std::size_t type_lines = 0;
};

struct TyreEntry {
    std::optional<std::int32_t> index;
    std::optional<std::string> compound;
};

struct SectorEntry {
    std::optional<std::uint32_t> number;
    std::optional<float> start;
    // Set by an unreadable or repeated line and not cleared again, so a later good line cannot
    // mend the entry. One failed entry costs the whole sector list.
    bool failed = false;
};

// The receiver that walk_session_info drives: list says whether a key opens a known list, item
// opens an entry in it, item_key fills the newest entry, and key takes the keys of the section
// itself. Call finish after a walk that succeeded; what depends on several lines, such as finding
// the own car, is settled there, so the order of sections does not matter.
class Reader {
public:
    std::optional<int> list(std::string_view section, std::string_view key) const {
        const Section s = section_named(section);
        if (s == Section::DriverInfo && key == "Drivers") return static_cast<int>(List::Drivers);
        if (s == Section::DriverInfo && key == "DriverTires") return static_cast<int>(List::DriverTires);
        if (s == Section::SessionInfo && key == "Sessions") return static_cast<int>(List::Sessions);
        if (s == Section::SplitTimeInfo && key == "Sectors") return static_cast<int>(List::Sectors);
        return std::nullopt;
    }

    // False when the text must give the empty description.
    bool item(int list) {
        switch (static_cast<List>(list)) {
            case List::Sessions:
                if (sessions_.size() == kMaxSessions) return false;
                sessions_.emplace_back();
                break;
            case List::Drivers: open_capped(drivers_, kMaxDrivers, drivers_overflow_); break;
            case List::DriverTires: open_capped(tyres_, kMaxTyres, tyres_overflow_); break;
            case List::Sectors: open_capped(sectors_, kMaxSectors, sectors_overflow_); break;
        }
        return true;
    }

    void item_key(int list, std::string_view key, std::string_view value) {
        switch (static_cast<List>(list)) {
            case List::Drivers:
                // The entry past the limit was never opened, so without the overflow test its keys
                // would overwrite those of the last driver kept. The tyre and sector cases below
                // guard against the same.
                if (!drivers_overflow_ && !drivers_.empty()) driver_key(drivers_.back(), key, value);
                break;
            case List::Sessions:
                if (!sessions_.empty()) session_key(sessions_.back(), key, value);
                break;
            case List::DriverTires:
                if (!tyres_overflow_ && !tyres_.empty()) tyre_key(tyres_.back(), key, value);
                break;
            case List::Sectors:
                if (!sectors_overflow_ && !sectors_.empty()) sector_key(sectors_.back(), key, value);
                break;
        }
    }

    void key(std::string_view section, std::string_view key, std::string_view value) {
        const Section s = section_named(section);
        if (s == Section::WeekendInfo) {
            // For the track length and display name the last line wins; the other keys here must
            // occur once or stay absent.
            if (key == "TrackLength") {
                track_length_ = track_length_m(value);
            } else if (key == "TrackDisplayName") {
                track_display_name_ = unquote_scalar(value);
            } else if (key == "TrackConfigName") {
                track_config_name_.read(unquote_scalar(value));
            } else if (key == "TrackID") {
                track_id_.read(identifier(value));
            } else if (key == "SessionID") {
                session_id_.read(identifier(value));
            } else if (key == "SubSessionID") {
                sub_session_id_.read(identifier(value));
            } else if (key == "TrackSurfaceTemp") {
                surface_temp_.read(celsius_value(value));
            } else if (key == "TrackDynamicTrack") {
                dynamic_track_.read(dynamic_track(value));
            }
        } else if (s == Section::DriverInfo && key == "DriverCarIdx") {
            driver_car_idx_.read(parse_car_idx(value));
        }
    }

    SessionDescription finish() const {
        SessionDescription d;
        d.track_length_m = track_length_;
        d.track_display_name = track_display_name_;
        d.track_config_name = track_config_name_.get();
        d.track_id = track_id_.get();
        d.session_id = session_id_.get();
        d.sub_session_id = sub_session_id_.get();
        d.track_surface_temp_c = surface_temp_.get();
        d.dynamic_track = dynamic_track_.get().value_or(DynamicTrack::unknown);
        // With entries left out, no car index can be shown to be unique, so an overflowed list
        // yields neither the own car nor any class.
        if (!drivers_overflow_) {
            if (const DriverEntry* own = own_entry()) {
                d.own_car_name = own->screen_name;
                d.own_car_id = own->car_id.get();
                d.own_car_index = own->car_idx;
            }
            for (const DriverEntry& e : drivers_) {
                // When two entries share a car index, neither is listed, as nothing tells which
                // class is right. Counting anew for each driver is quadratic, but over at most 256
                // entries.
                if (e.car_idx && e.class_short_name && count_car_idx(*e.car_idx) == 1) {
                    d.car_classes.push_back(CarClassEntry{*e.car_idx, *e.class_short_name});
                }
            }
        }
        // A number or type repeated in one session drops the types and rubber states of all
        // sessions, not just of that one.
        const bool sessions_repeated = std::ranges::any_of(
            sessions_, [](const SessionEntry& e) { return e.number_lines > 1 || e.type_lines > 1; });
        if (!sessions_repeated) {
            for (const SessionEntry& e : sessions_) {
                if (!e.number) continue;
                if (e.type) d.session_types.push_back(SessionTypeEntry{*e.number, *e.type});
                if (e.rubber_state) d.session_rubber_states.push_back(SessionRubberState{*e.number, *e.rubber_state});
            }
        }
        if (!tyres_overflow_) {
            for (const TyreEntry& e : tyres_) {
                // An entry without a compound or with an index outside 0 to 63 is skipped by
                // itself; the others stay.
                if (e.index && *e.index >= 0 && *e.index <= 63 && e.compound) {
                    d.tyre_compounds.push_back(TyreCompound{*e.index, *e.compound});
                }
            }
        }
        d.sector_starts = sector_starts();
        return d;
    }

private:
    // The entry past the limit is not kept; it marks the list as overflowed.
    template <class Entry>
    static void open_capped(std::vector<Entry>& entries, std::size_t limit, bool& overflow) {
        if (entries.size() == limit) {
            overflow = true;
        } else {
            entries.emplace_back();
        }
    }

    static void driver_key(DriverEntry& e, std::string_view key, std::string_view value) {
        if (key == "CarIdx") {
            e.car_idx = parse_car_idx(value);
        } else if (key == "CarID") {
            e.car_id.read(identifier(value));
        } else if (key == "CarScreenName") {
            e.screen_name = unquote_scalar(value);
        } else if (key == "CarClassShortName") {
            e.class_short_name = unquote_scalar(value);
        }
    }

    static void session_key(SessionEntry& e, std::string_view key, std::string_view value) {
        if (key == "SessionNum") {
            ++e.number_lines;
            e.number = parse_i32(trim(value));
        } else if (key == "SessionType") {
            ++e.type_lines;
            e.type = unquote_scalar(value);
        } else if (key == "SessionTrackRubberState") {
            e.rubber_state = unquote_scalar(value);
        }
    }

    static void tyre_key(TyreEntry& e, std::string_view key, std::string_view value) {
        if (key == "TireIndex") {
            e.index = parse_i32(trim(value));
        } else if (key == "TireCompoundType") {
            e.compound = unquote_scalar(value);
        }
    }

    static void sector_key(SectorEntry& e, std::string_view key, std::string_view value) {
        if (key == "SectorNum") {
            const auto n = parse_u32_plus(trim(value));
            // A second SectorNum fails the entry even when it repeats the same number.
            if (!n || e.number) e.failed = true;
            e.number = n;
        } else if (key == "SectorStartPct") {
            const auto v = parse_float(trim(value));
            if (!v || e.start) e.failed = true;
            if (v) e.start = json_detail::to_f32(*v);
        }
    }

    std::size_t count_car_idx(std::int32_t idx) const {
        return static_cast<std::size_t>(std::ranges::count_if(drivers_, [&](const DriverEntry& e) {
            return e.car_idx == idx;
        }));
    }

    // The one and only entry that carries DriverCarIdx.
    const DriverEntry* own_entry() const {
        const auto idx = driver_car_idx_.get();
        // The test for an absent index matters beyond the count: an empty optional equals another
        // empty one, so find_if could pick a driver without CarIdx. A count of exactly one also
        // guarantees that the search finds an entry and that the iterator may be dereferenced.
        if (!idx || count_car_idx(*idx) != 1) return nullptr;
        const auto it = std::ranges::find_if(drivers_, [&](const DriverEntry& e) { return e.car_idx == idx; });
        return &*it;
    }

    // All or nothing. The map puts the entries in order of number, so the text may list them in
    // any order: 1 at 0.31, 0 at 0.0 and 2 at 0.67 give {0.0, 0.31, 0.67}.
    std::optional<std::vector<double>> sector_starts() const {
        if (sectors_overflow_ || sectors_.empty()) return std::nullopt;
        std::map<std::uint32_t, float> by_number;
        for (const SectorEntry& e : sectors_) {
            if (e.failed || !e.number || !e.start) return std::nullopt;
            // emplace does not replace an existing key; its false result is how a duplicate number
            // shows.
            if (!by_number.emplace(*e.number, *e.start).second) return std::nullopt;
        }
        std::vector<double> starts;
        std::uint32_t expected = 0;
        for (const auto& [number, start] : by_number) {
            // Numbers must run 0, 1, 2 without a gap: with 0 and 2, the second is compared with an
            // expected 1 and the list is refused.
            if (number != expected++) return std::nullopt;
            // Tested on the narrowed float, not on the number as parsed, so that a start which
            // becomes 1 in narrowing is refused too.
            if (!std::isfinite(start) || start < 0.0F || start >= 1.0F) return std::nullopt;
            if (!starts.empty() && static_cast<double>(start) <= starts.back()) return std::nullopt;
            starts.push_back(start);
        }
        return starts;
    }

    std::optional<double> track_length_;
    std::optional<std::string> track_display_name_;
    Once<std::string> track_config_name_;
    Once<std::uint32_t> track_id_;
    Once<std::uint32_t> session_id_;
    Once<std::uint32_t> sub_session_id_;
    Once<float> surface_temp_;
    Once<DynamicTrack> dynamic_track_;
    Once<std::int32_t> driver_car_idx_;
    std::vector<SessionEntry> sessions_;
    std::vector<DriverEntry> drivers_;
    bool drivers_overflow_ = false;
    std::vector<TyreEntry> tyres_;
    bool tyres_overflow_ = false;
    std::vector<SectorEntry> sectors_;
    bool sectors_overflow_ = false;
};

// ---- third walk: the camera groups, strictly ----

struct CameraEntry {
    std::uint16_t number = 0;
    std::optional<std::string> name;
};

struct GroupEntry {
    std::uint16_t number = 0;
    std::size_t indent = 0;  // of its entry line
    std::optional<std::string> name;
    bool cameras_line = false;
    // Set by the group's first camera; later cameras of the group must stand at the same indent.
    std::optional<std::size_t> camera_indent;
    std::vector<CameraEntry> cameras;
};

// Any doubt about the camera section drops all of it: a partial list would
// name cameras the simulator does not have, or miss ones it has.
class CameraReader {
public:
    // False once the section is refused.
    bool line(std::string_view raw) {
        // The order of the tests below decides whom a line belongs to. With "- GroupNum" at indent
        // 1, GroupName and Cameras stand at 3, "- CameraNum" at 3 or deeper, and with it at 3,
        // CameraName at 5. Camera entries have to be caught before group_field, which refuses
        // lines with a dash.
        const std::optional<SessionLine> line = read_session_line(raw);
        if (!line) return true;
        if (line->indent == 0) {
            const bool camera_header = trim(raw) == "CameraInfo:";
            if (camera_header && seen_) return false;
            seen_ = seen_ || camera_header;
            in_section_ = camera_header;
            return true;
        }
        if (!in_section_) return true;
        if (!line->has_colon) return false;
        // Lines ahead of an empty-valued "Groups:" are passed over. If none follows, no group is
        // opened and finish returns nothing.
        if (!groups_indent_) {
            if (!line->entry && line->key == "Groups" && trim(line->value).empty()) groups_indent_ = line->indent;
            return true;
        }
        if (!line->entry && line->key == "Groups") return false;
        if (line->entry && line->key == "GroupNum") return open_group(*line);
        if (groups_.empty()) return false;
        GroupEntry& group = groups_.back();
        if (group.cameras_line && line->entry && line->key == "CameraNum" && line->indent >= group.indent + 2) {
            return open_camera(group, *line);
        }
        if (group.camera_indent && line->indent == *group.camera_indent + 2) {
            // back() has an element here: open_camera sets camera_indent just before it adds the
            // camera, and if it fails in between, read_camera_groups passes no further lines.
            return camera_field(group.cameras.back(), *line);
        }
        return group_field(group, *line);
    }

    // Moves the names out of the collected entries, so it may be called once only, and not after
    // line has returned false. A group without a name or camera, or a camera without a name,
    // empties the whole result.
    CameraGroups finish() {
        if (!seen_ || groups_.empty()) return {};
        std::vector<CameraGroup> out;
        out.reserve(groups_.size());
        for (GroupEntry& g : groups_) {
            if (!g.name || g.cameras.empty()) return {};
            CameraGroup& group = out.emplace_back(CameraGroup{g.number, std::move(*g.name), {}});
            for (CameraEntry& c : g.cameras) {
                if (!c.name) return {};
                group.cameras.push_back(Camera{c.number, std::move(*c.name)});
            }
            // Camera numbers need to be unique within their group only; two groups may both have a
            // camera 1.
            if (!sort_unique(group.cameras)) return {};
        }
        if (!sort_unique(out)) return {};
        return CameraGroups{std::make_shared<const std::vector<CameraGroup>>(std::move(out))};
    }

private:
    // Sorted by number; false when two share a number.
    template <class T>
    static bool sort_unique(std::vector<T>& items) {
        // Sorting brings equal numbers next to each other, so comparing neighbours is enough to
        // find a duplicate.
        std::ranges::stable_sort(items, {}, &T::number);
        return std::ranges::adjacent_find(items, {}, &T::number) == items.end();
    }

    bool open_group(const SessionLine& line) {
        // Entries may stand level with the "Groups" key or deeper, but the first one fixes the
        // indent for the rest.
        if (line.indent < *groups_indent_) return false;
        if (group_indent_ && line.indent != *group_indent_) return false;
        group_indent_ = line.indent;
        if (groups_.size() == kMaxCameraGroups) return false;
        const auto number = camera_number(line.value);
        if (!number) return false;
        groups_.push_back(GroupEntry{.number = *number, .indent = line.indent});
        return true;
    }

    bool open_camera(GroupEntry& group, const SessionLine& line) {
        if (group.camera_indent && line.indent != *group.camera_indent) return false;
        group.camera_indent = line.indent;
        // Checked before the camera is added, so the 33rd of a group or the 257th overall refuses
        // the section instead of being cut off.
        if (group.cameras.size() == kMaxCamerasPerGroup || cameras_ == kMaxCameras) return false;
        const auto number = camera_number(line.value);
        if (!number) return false;
        group.cameras.push_back(CameraEntry{*number, std::nullopt});
        ++cameras_;
        return true;
    }

    // Unknown keys are ignored, while a dash line, a second name or an unusable name refuses the
    // section.
    static bool camera_field(CameraEntry& camera, const SessionLine& line) {
        if (line.entry || line.key == "CameraNum") return false;
        if (line.key != "CameraName") return true;
        if (camera.name) return false;
        camera.name = camera_text(line.value);
        return camera.name.has_value();
    }

    static bool group_field(GroupEntry& group, const SessionLine& line) {
        // Also the catch-all for lines that line could not place: a wrong indent or an unexpected
        // list entry ends up here and refuses the section.
        if (line.entry || line.indent != group.indent + 2) return false;
        if (line.key == "GroupNum") return false;
        if (line.key == "GroupName") {
            if (group.name) return false;
            group.name = camera_text(line.value);
            return group.name.has_value();
        }
        if (line.key == "Cameras") {
            // The key must have no value of its own and occur once per group. Until it is seen,
            // line does not accept camera entries for the group.
            if (group.cameras_line || !trim(line.value).empty()) return false;
            group.cameras_line = true;
        }
        return true;
    }

    bool seen_ = false;
    bool in_section_ = false;
    std::optional<std::size_t> groups_indent_;
    std::optional<std::size_t> group_indent_;
    std::vector<GroupEntry> groups_;
    // Running total over all groups, held against kMaxCameras.
    std::size_t cameras_ = 0;
};

CameraGroups read_camera_groups(std::string_view text) {
    CameraReader reader;
    bool ok = true;
    // The short circuit keeps the reader from being called again after a refusal, although the
    // walk still visits the remaining lines.
    for_each_line(text, [&](std::string_view line) { ok = ok && reader.line(line); });
    return ok ? reader.finish() : CameraGroups{};
}

}  // namespace

// Reader goes first, because its result is the description the other two walks add to, and when
// its walk fails they do not run at all. A text too long for the camera walk still gets everything
// else.
SessionDescription describe_session(std::string_view session_info) {
    Reader reader;
    if (!walk_session_info(session_info, reader, SectionHeader::without_trailing_colons)) return SessionDescription{};
    SessionDescription d = reader.finish();
    read_plain_scalars(session_info, d);
    if (session_info.size() <= kMaxCameraText) d.camera_groups = read_camera_groups(session_info);
    return d;
}

// Reads the first word and ignores what follows, so "12.5 km/h" gives 12.5 without a look at the
// unit. Empty text or a first word that is no number gives none.
std::optional<float> leading_number(std::string_view value) {
    const auto words = split_whitespace(value);
    if (words.empty()) return std::nullopt;
    const auto number = parse_float(words.front());
    if (!number) return std::nullopt;
    return json_detail::to_f32(*number);
}

// Strips the percent signs at the end but does not scale: "45 %" gives 45, not 0.45. The second
// trim removes the blank left in front of the sign.
std::optional<float> percent_number(std::string_view value) {
    value = trim(value);
    while (!value.empty() && value.back() == '%') value.remove_suffix(1);
    return leading_number(trim(value));
}

// Needs a number and a unit of exactly "C" or "F": "77 F" gives (77 - 32) * 5 / 9 = 25, and a bare
// "25" gives none, since its scale would be a guess.
std::optional<float> celsius_value(std::string_view value) {
    const auto temperature = number_with_unit(value);
    if (!temperature) return std::nullopt;
    double celsius = 0.0;
    if (temperature->unit == "C") {
        celsius = temperature->number;
    } else if (temperature->unit == "F") {
        celsius = (temperature->number - 32.0) * 5.0 / 9.0;
    } else {
        return std::nullopt;
    }
    const float result = json_detail::to_f32(celsius);
    // Tested after narrowing, because a finite double can lie beyond the range of a float.
    if (!std::isfinite(result)) return std::nullopt;
    return result;
}

}  // namespace zv::core
