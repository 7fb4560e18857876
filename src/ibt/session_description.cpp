/*
 * Reads the session-info text line by line, telling sections, lists and entries apart by
 * indentation, and condenses it into a description of the track, the own car, the car classes and
 * the sector starts. describe_session feeds the lines to one Reader, which collects entries as
 * they come; finish then judges duplicates, gaps and overflow over the whole text. A fact that is
 * ambiguous or malformed is left out, not guessed. The free functions at the end are separate from
 * the Reader and read single values that carry a unit.
 */
#include "ibt/internal/session_description.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/json.hpp"
#include "ibt/scan.hpp"

namespace zv::ibt {

namespace {

// Passing a limit has a different effect for each list: a 129th session empties the whole
// description, a 257th driver drops the own car and the car classes, and a 65th sector drops the
// sector starts.
constexpr std::size_t kMaxSessions = 128;
constexpr std::size_t kMaxSectors = 64;
constexpr std::size_t kMaxDrivers = 256;

enum class Section { None, WeekendInfo, DriverInfo, SessionInfo, SplitTimeInfo };
enum class List { Drivers, DriverTires, Sessions, Sectors };

struct DriverEntry {
    std::optional<std::int32_t> car_idx;
    std::optional<std::uint32_t> car_id;
    // Remembers that a CarID line was met even if its value was refused, since car_id is empty in
    // both cases. "CarID: 0" followed by "CarID: 5" thus gives no id instead of 5.
    bool car_id_seen = false;
    std::optional<std::string> screen_name;
    std::optional<std::string> class_short_name;
};

struct SectorEntry {
    std::optional<std::uint32_t> number;
    std::optional<float> start;
    // Set when a number or start is unreadable or repeated, and not cleared again. It costs the
    // whole list of sector starts, not just this entry.
    bool failed = false;
};

struct OpenList {
    List kind;
    std::size_t key_indent;
    // Taken from the first entry of the list. Entries at another depth count as nested and are
    // passed over.
    std::optional<std::size_t> entry_indent;
};

// Trimmed; one pair of matching double or single quotes removed; trimmed again.
std::optional<std::string> text_value(std::string_view value) {
    value = trim(value);
    // The size check keeps a lone quote from serving as both ends of a pair, where size() - 2
    // would wrap.
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\''))) {
        value = trim(value.substr(1, value.size() - 2));
    }
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

// Decimal digits only, 32 bits, and never 0.
std::optional<std::uint32_t> identifier(std::string_view value) {
    value = trim(value);
    // parse_u32_plus accepts a leading plus, which an identifier must not have.
    if (value.empty() || value.front() == '+') return std::nullopt;
    const auto id = parse_u32_plus(value);
    if (!id || *id == 0) return std::nullopt;
    return id;
}

// A car index: signed 32-bit, accepted from 0 to 63.
std::optional<std::int32_t> car_index(std::string_view value) {
    const auto idx = parse_i32(trim(value));
    if (!idx || *idx < 0 || *idx > 63) return std::nullopt;
    return idx;
}

// A tab counts as one column, just like a space.
std::size_t indentation(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
}

// Apart from trailing colons the name has to stand alone: "DriverInfo:" matches, while
// "DriverInfo: x" gives None and the lines under it have no effect.
Section section_named(std::string_view header) {
    header = trim(header);
    while (!header.empty() && header.back() == ':') header.remove_suffix(1);
    if (header == "WeekendInfo") return Section::WeekendInfo;
    if (header == "DriverInfo") return Section::DriverInfo;
    if (header == "SessionInfo") return Section::SessionInfo;
    if (header == "SplitTimeInfo") return Section::SplitTimeInfo;
    return Section::None;
}

// The section is part of the match, so a Sessions key outside SessionInfo opens no list. Nothing
// is kept from DriverTires, but as a list its lines go to field, which ignores them, and not to
// section_key.
std::optional<List> list_named(Section section, std::string_view key) {
    if (section == Section::DriverInfo && key == "Drivers") return List::Drivers;
    if (section == Section::DriverInfo && key == "DriverTires") return List::DriverTires;
    if (section == Section::SessionInfo && key == "Sessions") return List::Sessions;
    if (section == Section::SplitTimeInfo && key == "Sectors") return List::Sectors;
    return std::nullopt;
}

// Takes the lines in text order through line, then gives the result through finish. section_ and
// list_ say where the current line stands. drivers_ and sectors_ are not cleared when a list
// closes, so a second Drivers list adds to the first.
class Reader {
public:
    // False when the text must give the empty description.
    bool line(std::string_view line) {
        const std::size_t indent = indentation(line);
        const std::string_view body = line.substr(indent);
        // The blank test has to come first, because body.front() needs a character to look at.
        if (trim(body).empty() || body.front() == '#') return true;
        if (indent == 0) {
            section_ = section_named(line);
            // An unindented line also closes the open list; otherwise entries of the next section
            // would be added to it.
            list_.reset();
            return true;
        }
        // The dash needs a blank after it, so a key such as "-1" is not taken for an entry.
        const bool entry = body.size() >= 2 && body[0] == '-' && (body[1] == ' ' || body[1] == '\t');
        const std::string_view content = entry ? body.substr(2) : body;
        const std::size_t colon = content.find(':');
        if (colon == std::string_view::npos) return true;
        const std::string_view key = trim(content.substr(0, colon));
        const std::string_view value = content.substr(colon + 1);

        if (list_) {
            if (entry) {
                if (!list_->entry_indent) list_->entry_indent = indent;
                if (indent != *list_->entry_indent) return true;
                if (!open_entry()) return false;
                field(key, value);
                return true;
            }
            if (indent > list_->key_indent) {
                // Fields line up with the first key after the dash and its blank: with entries at
                // column 1 they are read at column 3, and deeper lines are skipped. has_entry_ is
                // tested first because entry_indent is empty until an entry has been met.
                if (has_entry_ && indent == *list_->entry_indent + 2) field(key, value);
                return true;
            }
            list_.reset();  // a key of the section again
        }
        // Also reached by the line that has just closed a list, so one list can directly follow
        // another.
        if (!entry && trim(value).empty()) {
            if (const auto kind = list_named(section_, key)) {
                list_ = OpenList{*kind, indent, std::nullopt};
                has_entry_ = false;
                return true;
            }
        }
        section_key(key, value);
        return true;
    }

    SessionDescription finish() const {
        SessionDescription d;
        // A second TrackID line makes the id ambiguous, so it is left out even if both lines
        // agree.
        if (track_id_lines_ == 1) d.track_id = track_id_;
        // After an overflow an entry that was not stored could share a car index with a stored
        // one, so the uniqueness checks below would prove nothing.
        if (!drivers_overflow_) {
            const auto own = own_entry();
            if (own) {
                d.own_car_name = own->screen_name;
                d.own_car_id = own->car_id;
                d.own_car_index = own->car_idx;
            }
            for (const DriverEntry& e : drivers_) {
                // If two drivers both have CarIdx 4, neither gives a class entry.
                if (e.car_idx && e.class_short_name && count_car_idx(*e.car_idx) == 1) {
                    d.car_classes.push_back(CarClassEntry{*e.car_idx, *e.class_short_name});
                }
            }
        }
        d.sector_starts = sector_starts();
        return d;
    }

private:
    bool open_entry() {
        has_entry_ = true;
        switch (list_->kind) {
            case List::Sessions:
                if (sessions_ == kMaxSessions) return false;
                ++sessions_;
                break;
            case List::Drivers:
                if (drivers_.size() == kMaxDrivers) {
                    drivers_overflow_ = true;
                } else {
                    drivers_.emplace_back();
                }
                break;
            case List::Sectors:
                if (sectors_.size() == kMaxSectors) {
                    sectors_overflow_ = true;
                } else {
                    sectors_.emplace_back();
                }
                break;
            case List::DriverTires: break;
        }
        return true;
    }

    void field(std::string_view key, std::string_view value) {
        // Once a list has overflowed, the last stored entry is no longer the one being read, so
        // its fields must not be written there.
        if (list_->kind == List::Drivers && !drivers_overflow_ && !drivers_.empty()) {
            DriverEntry& e = drivers_.back();
            if (key == "CarIdx") {
                e.car_idx = car_index(value);
            } else if (key == "CarID") {
                e.car_id = e.car_id_seen ? std::nullopt : identifier(value);
                e.car_id_seen = true;
            } else if (key == "CarScreenName") {
                e.screen_name = text_value(value);
            } else if (key == "CarClassShortName") {
                e.class_short_name = text_value(value);
            }
        } else if (list_->kind == List::Sectors && !sectors_overflow_ && !sectors_.empty()) {
            SectorEntry& e = sectors_.back();
            if (key == "SectorNum") {
                const auto n = parse_u32_plus(trim(value));
                // A repeated number fails the entry even if it has the same value.
                if (!n || e.number) e.failed = true;
                e.number = n;
            } else if (key == "SectorStartPct") {
                const auto v = parse_float(trim(value));
                if (!v || e.start) e.failed = true;
                if (v) e.start = core::json_detail::to_f32(*v);
            }
        }
    }

    void section_key(std::string_view key, std::string_view value) {
        if (section_ == Section::WeekendInfo && key == "TrackID") {
            ++track_id_lines_;
            track_id_ = identifier(value);
        } else if (section_ == Section::DriverInfo && key == "DriverCarIdx") {
            ++driver_car_idx_lines_;
            driver_car_idx_ = car_index(value);
        }
    }

    std::size_t count_car_idx(std::int32_t idx) const {
        // An entry with an empty car_idx equals no index and is not counted.
        return static_cast<std::size_t>(std::count_if(drivers_.begin(), drivers_.end(), [&](const DriverEntry& e) {
            return e.car_idx == idx;
        }));
    }

    // The one and only entry that carries DriverCarIdx.
    std::optional<DriverEntry> own_entry() const {
        if (driver_car_idx_lines_ != 1 || !driver_car_idx_) return std::nullopt;
        if (count_car_idx(*driver_car_idx_) != 1) return std::nullopt;
        for (const DriverEntry& e : drivers_) {
            if (e.car_idx == driver_car_idx_) return e;
        }
        return std::nullopt;
    }

    std::optional<std::vector<double>> sector_starts() const {
        if (sectors_overflow_ || sectors_.empty()) return std::nullopt;
        // The map sorts by sector number, so the order in the text does not matter. The numbers
        // must run 0, 1, 2 and so on without a gap or repeat, and the starts must rise strictly
        // within 0 to below 1. Starts of 0, 0.31 and 0.65 pass; 0, 0.65 and 0.31 give no list at
        // all.
        std::map<std::uint32_t, float> by_number;
        for (const SectorEntry& e : sectors_) {
            if (e.failed || !e.number || !e.start) return std::nullopt;
            if (!by_number.emplace(*e.number, *e.start).second) return std::nullopt;
        }
        std::vector<double> starts;
        std::uint32_t expected = 0;
        for (const auto& [number, start] : by_number) {
            if (number != expected++) return std::nullopt;
            if (!std::isfinite(start) || start < 0.0F || start >= 1.0F) return std::nullopt;
            if (!starts.empty() && static_cast<double>(start) <= starts.back()) return std::nullopt;
            starts.push_back(start);
        }
        return starts;
    }

    Section section_ = Section::None;
    std::optional<OpenList> list_;
    bool has_entry_ = false;

    std::size_t track_id_lines_ = 0;
    std::optional<std::uint32_t> track_id_;
    std::size_t driver_car_idx_lines_ = 0;
    std::optional<std::int32_t> driver_car_idx_;
    std::size_t sessions_ = 0;
    std::vector<DriverEntry> drivers_;
    bool drivers_overflow_ = false;
    std::vector<SectorEntry> sectors_;
    bool sectors_overflow_ = false;
};

}  // namespace

SessionDescription describe_session(std::string_view session_info) {
    Reader reader;
    bool keep = true;
    for_each_line(session_info, [&](std::string_view line) {
        // for_each_line cannot be stopped early, so after a refusal the remaining lines are
        // skipped here.
        if (keep) keep = reader.line(line);
    });
    if (!keep) return SessionDescription{};
    return reader.finish();
}

// Text after the first word is ignored, but a blank must separate it from the number: "3.2 m/s"
// gives 3.2, "3.2m/s" gives nothing.
std::optional<float> leading_number(std::string_view value) {
    const auto words = split_whitespace(value);
    if (words.empty()) return std::nullopt;
    const auto number = parse_float(words.front());
    if (!number) return std::nullopt;
    return core::json_detail::to_f32(*number);
}

// The percent sign goes first, because "45%" would be a single word that parse_float refuses. The
// result stays on the percent scale: 45, not 0.45.
std::optional<float> percent_number(std::string_view value) {
    value = trim(value);
    while (!value.empty() && value.back() == '%') value.remove_suffix(1);
    return leading_number(trim(value));
}

std::optional<float> celsius_value(std::string_view value) {
    const auto words = split_whitespace(value);
    // Number and unit must be two words, so "25C" and a bare "25" are both refused.
    if (words.size() != 2) return std::nullopt;
    const auto number = parse_float(words[0]);
    if (!number) return std::nullopt;
    double celsius = 0.0;
    if (words[1] == "C") {
        celsius = *number;
    } else if (words[1] == "F") {
        // "77 F" gives (77 - 32) * 5 / 9 = 25.
        celsius = (*number - 32.0) * 5.0 / 9.0;
    } else {
        return std::nullopt;
    }
    const float result = core::json_detail::to_f32(celsius);
    // A finite double can still be too large for a float.
    if (!std::isfinite(result)) return std::nullopt;
    return result;
}

}  // namespace zv::ibt
