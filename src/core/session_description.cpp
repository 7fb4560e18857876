#include "core/session_description.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/json.hpp"
#include "core/session_text.hpp"

namespace zv::core {

namespace {

constexpr std::size_t kMaxSessions = 128;
constexpr std::size_t kMaxSectors = 64;
constexpr std::size_t kMaxDrivers = 256;

enum class Section { None, WeekendInfo, DriverInfo, SessionInfo, SplitTimeInfo };
enum class List { Drivers, DriverTires, Sessions, Sectors };

struct DriverEntry {
    std::optional<std::int32_t> car_idx;
    std::optional<std::uint32_t> car_id;
    bool car_id_seen = false;
    std::optional<std::string> screen_name;
    std::optional<std::string> class_short_name;
};

struct SectorEntry {
    std::optional<std::uint32_t> number;
    std::optional<float> start;
    bool failed = false;
};

// Decimal digits only, 32 bits, and never 0.
std::optional<std::uint32_t> identifier(std::string_view value) {
    value = trim(value);
    if (value.empty() || value.front() == '+') return std::nullopt;
    const auto id = parse_u32_plus(value);
    if (!id || *id == 0) return std::nullopt;
    return id;
}

Section section_named(std::string_view header) {
    if (header == "WeekendInfo") return Section::WeekendInfo;
    if (header == "DriverInfo") return Section::DriverInfo;
    if (header == "SessionInfo") return Section::SessionInfo;
    if (header == "SplitTimeInfo") return Section::SplitTimeInfo;
    return Section::None;
}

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

    SessionDescription finish() const {
        SessionDescription d;
        if (track_id_lines_ == 1) d.track_id = track_id_;
        if (track_length_km_) d.track_length_m = *track_length_km_ * 1000.0;
        if (!drivers_overflow_) {
            const auto own = own_entry();
            if (own) {
                d.own_car_name = own->screen_name;
                d.own_car_id = own->car_id;
                d.own_car_index = own->car_idx;
            }
            for (const DriverEntry& e : drivers_) {
                if (e.car_idx && e.class_short_name && count_car_idx(*e.car_idx) == 1) {
                    d.car_classes.push_back(CarClassEntry{*e.car_idx, *e.class_short_name});
                }
            }
        }
        d.sessions = sessions_;
        d.sector_starts = sector_starts();
        return d;
    }

    void item_key(int list, std::string_view key, std::string_view value) {
        const List kind = static_cast<List>(list);
        if (kind == List::Drivers && !drivers_overflow_ && !drivers_.empty()) {
            DriverEntry& e = drivers_.back();
            if (key == "CarIdx") {
                e.car_idx = parse_car_idx(value);
            } else if (key == "CarID") {
                e.car_id = e.car_id_seen ? std::nullopt : identifier(value);
                e.car_id_seen = true;
            } else if (key == "CarScreenName") {
                e.screen_name = unquote_scalar(value);
            } else if (key == "CarClassShortName") {
                e.class_short_name = unquote_scalar(value);
            }
        } else if (kind == List::Sessions && !sessions_.empty()) {
            SessionEntry& e = sessions_.back();
            if (key == "SessionNum") {
                e.number = parse_i32(trim(value));
            } else if (key == "SessionType") {
                e.type = unquote_scalar(value);
            } else if (key == "SessionName") {
                e.name = unquote_scalar(value);
            }
        } else if (kind == List::Sectors && !sectors_overflow_ && !sectors_.empty()) {
            SectorEntry& e = sectors_.back();
            if (key == "SectorNum") {
                const auto n = parse_u32_plus(trim(value));
                if (!n || e.number) e.failed = true;
                e.number = n;
            } else if (key == "SectorStartPct") {
                const auto v = parse_float(trim(value));
                if (!v || e.start) e.failed = true;
                if (v) e.start = json_detail::to_f32(*v);
            }
        }
    }

    void key(std::string_view section, std::string_view key, std::string_view value) {
        const Section s = section_named(section);
        if (s == Section::WeekendInfo && key == "TrackLength") {
            if (!track_length_km_) track_length_km_ = parse_track_length_km(trim(value));
        } else if (s == Section::WeekendInfo && key == "TrackID") {
            ++track_id_lines_;
            track_id_ = identifier(value);
        } else if (s == Section::DriverInfo && key == "DriverCarIdx") {
            ++driver_car_idx_lines_;
            driver_car_idx_ = parse_car_idx(value);
        }
    }

private:
    std::size_t count_car_idx(std::int32_t idx) const {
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

    std::size_t track_id_lines_ = 0;
    std::optional<std::uint32_t> track_id_;
    std::size_t driver_car_idx_lines_ = 0;
    std::optional<std::int32_t> driver_car_idx_;
    std::optional<double> track_length_km_;
    std::vector<SessionEntry> sessions_;
    std::vector<DriverEntry> drivers_;
    bool drivers_overflow_ = false;
    std::vector<SectorEntry> sectors_;
    bool sectors_overflow_ = false;
};

}  // namespace

SessionDescription describe_session(std::string_view session_info) {
    Reader reader;
    if (!walk_session_info(session_info, reader)) return SessionDescription{};
    return reader.finish();
}

}  // namespace zv::core
