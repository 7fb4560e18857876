/*
 * Turns the session-info text into an `IracingSessionInfo` and answers lookups on the result.
 * `parse_session_info` first takes the session description, then has `SessionInfoScanner` collect
 * drivers, qualifying results and single values in one walk of the same text, and only then joins
 * session names and derives the racing-car bits, roster and identity echo from the collected
 * drivers. Doubt is carried as marks on each driver entry: the derivations give no answer when a
 * mark or a contradiction touches what they need. `SessionInfoCache` keeps one parse with its
 * counter value, and the lookup functions share `session_index`, so kind, record and replay number
 * always concern the same session.
 */
#include "live/iracing/roster.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "core/session_text.hpp"

namespace zv::live::iracing {

namespace {

using core::trim;

// Counted in characters, not bytes: 96 characters of UTF-8 can take up to 384 bytes.
constexpr std::size_t kMaxScalarChars = 96;

// These values pass through the text walker as plain ints: `list` hands them out, `item` and
// `item_key` cast them back.
enum class ScanList { Drivers, Results, Sessions };

// The sessions listed beyond this are no description's (it is then empty).
constexpr std::size_t kMaxSessionNames = 128;

// The name a SessionInfo/Sessions entry gives its session.
struct SessionName {
    // Absent when the entry has no number line or an unreadable one; such an entry is never
    // matched to a session.
    std::optional<std::int32_t> number;
    std::optional<std::string> name;
};

// Keys whose repetition in one driver entry matters.
enum Seen : unsigned {
    kSeenCarIdx = 1U << 0,
    kSeenCarNumber = 1U << 1,
    kSeenSpectator = 1U << 2,
    kSeenPaceCar = 1U << 3,
    kSeenClassId = 1U << 4,
    kSeenCarId = 1U << 5,
};

// "0" false, "1" true, anything else unknown.
std::optional<bool> parse_flag(std::string_view value) {
    value = trim(value);
    if (value == "0") return false;
    if (value == "1") return true;
    return std::nullopt;
}

// Decimal digits only (no sign), 0 to 64.
std::optional<std::uint16_t> parse_entry_car_idx(std::string_view value) {
    // The digit check comes first because `parse_u32_plus` alone would accept a leading "+". Index
    // 64 is let through so that a pace car or spectator listed there does not spoil the whole
    // list; a racing car at 64 is refused later, when the bits and the roster are built.
    value = trim(value);
    if (!core::all_digits(value)) return std::nullopt;
    const auto idx = core::parse_u32_plus(value);
    if (!idx || *idx > 64) return std::nullopt;
    return static_cast<std::uint16_t>(*idx);
}

// The number stays text, one to three digits, because leading zeros count: "07" and "7" are two
// different car numbers to the roster.
std::optional<std::string> parse_car_number(std::string_view value) {
    auto text = unquote_yaml_scalar(value);
    if (!text || text->size() > 3 || !core::all_digits(*text)) return std::nullopt;
    return text;
}

// The value of one hexadecimal digit, or -1 for any other character, which callers must test
// before using it.
int hex_digit(char c) {
    if (core::is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Keeps the first `max_chars` characters of valid UTF-8 text.
void cut_to_chars(std::string& text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0U) == 0x80U) continue;  // continuation byte
        // The cut falls on the first byte of the character after the last one kept, so no
        // character is split. With a limit of 2, "aéb" (four bytes) reaches its third character at
        // byte 3 and is resized to the three bytes of "aé".
        if (chars++ == max_chars) {
            text.resize(i);
            return;
        }
    }
}

// The index in the session list of the frame's session.
std::optional<std::size_t> session_index(const IracingSessionInfo& info, std::optional<std::int32_t> session_num) {
    // The index found here serves `sessions` and `session_kinds` alike, since the parse fills both
    // in step.
    const auto& sessions = info.sessions;
    if (!session_num) {
        if (sessions.size() == 1) return 0;
        return std::nullopt;
    }
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (sessions[i].number != *session_num) continue;
        if (found) return std::nullopt;  // listed twice
        found = i;
    }
    return found;
}

// Seconds to whole milliseconds, rounded to the nearest: "92.3456" gives 92346. Estimates below 5
// s or above 3600 s count as absent; both limits themselves are accepted.
std::optional<std::uint32_t> parse_est_lap_ms(std::string_view value) {
    const auto seconds = parse_bounded_float(value, 3600.0);
    if (!seconds || *seconds < 5.0F) return std::nullopt;
    // At most 3600 s, so the milliseconds fit a u32 without clamping.
    return static_cast<std::uint32_t>(std::lround(static_cast<double>(*seconds) * 1000.0));
}

// Receives the callbacks of `core::walk_session_info` and writes straight into the given info.
// `list` picks the lists of interest, `item` opens an entry, `item_key` fills the entry opened
// last, and `key` takes values outside those lists. `finish` has to follow the walk before the
// results are complete.
class SessionInfoScanner {
public:
    // Holds a reference, so the info must outlive the scanner and stay in place during the walk.
    explicit SessionInfoScanner(IracingSessionInfo& info) : info_(info) {}

    std::optional<int> list(std::string_view section, std::string_view key) const {
        if (section == "DriverInfo" && key == "Drivers") return static_cast<int>(ScanList::Drivers);
        if (section == "QualifyResultsInfo" && key == "Results") return static_cast<int>(ScanList::Results);
        if (section == "SessionInfo" && key == "Sessions") return static_cast<int>(ScanList::Sessions);
        return std::nullopt;
    }

    bool item(int list) {
        if (static_cast<ScanList>(list) == ScanList::Sessions) {
            // From the 129th entry on, this turns false and `item_key` drops the entry's keys;
            // otherwise they would overwrite the number and name of the last entry kept.
            in_session_ = session_names_.size() < kMaxSessionNames;
            if (in_session_) session_names_.emplace_back();
        } else if (static_cast<ScanList>(list) == ScanList::Drivers) {
            // Tested before adding, so 256 entries are kept and the 257th raises the overflow
            // flag. Returning false ends the scan.
            if (info_.drivers.size() == kMaxDriverEntries) {
                drivers_overflow_ = true;
                return false;
            }
            info_.drivers.emplace_back();
            // Repetition is judged within one entry, so the marks of the previous driver must not
            // carry over.
            seen_ = 0;
        } else {
            // Nothing announces the end of an entry, so a result is stored when the next one
            // opens, and the last one by `finish`.
            finish_result();
            in_result_ = true;
        }
        return true;
    }

    // Relies on `item` having opened an entry of the same list, because it writes to the back of
    // the vector.
    void item_key(int list, std::string_view key, std::string_view value) {
        if (static_cast<ScanList>(list) == ScanList::Sessions) {
            if (!in_session_) return;
            if (key == "SessionNum") {
                session_names_.back().number = core::parse_i32(trim(value));
            } else if (key == "SessionName") {
                session_names_.back().name = unquote_yaml_scalar(value);
            }
        } else if (static_cast<ScanList>(list) == ScanList::Drivers) {
            driver_key(info_.drivers.back(), key, value);
        } else if (key == "Position") {
            // The first readable value wins: an unreadable line leaves the field empty, so a later
            // line in the same entry can still fill it.
            if (!position_) position_ = core::parse_u32_plus(trim(value));
        } else if (key == "CarIdx") {
            if (!result_car_idx_) result_car_idx_ = core::parse_car_idx(value);
        }
    }

    void key(std::string_view section, std::string_view key, std::string_view value) {
        if (section == "WeekendInfo" && key == "SubSessionID") {
            // The mark is set even when the value is unreadable, so the first line alone decides
            // and a later one cannot fill the gap. The two fuel values below follow the same rule.
            if (!subsession_seen_) info_.subsession_id = core::parse_i64(trim(value));
            subsession_seen_ = true;
        } else if (section == "DriverInfo" && key == "DriverCarIdx") {
            // A second line could name another car: the player is then unknown.
            info_.player_car_idx = player_seen_ ? std::nullopt : core::parse_car_idx(value);
            player_seen_ = true;
        } else if (section == "DriverInfo" && key == "DriverCarFuelMaxLtr") {
            if (!fuel_max_seen_) info_.fuel_max_litres = parse_bounded_float(value, 2000.0);
            fuel_max_seen_ = true;
        } else if (section == "DriverInfo" && key == "DriverCarMaxFuelPct") {
            if (!fuel_pct_seen_) info_.max_fuel_fraction = parse_bounded_float(value, 1.0);
            fuel_pct_seen_ = true;
        }
    }

    // Closes the last result item; true when the drivers overflowed.
    bool finish() {
        // The last result has no successor to close it and would be lost without this call.
        finish_result();
        return drivers_overflow_;
    }

    const std::vector<SessionName>& session_names() const { return session_names_; }

private:
    // Reads a key once per entry; a repetition sets the entry's marks.
    template <class T, class Parse>
    void once(DriverEntry& e, Seen bit, std::optional<T>& field, std::string_view value, Parse&& parse, bool roster,
              bool flags, bool klass) {
        // The first value stays in the field, but a second line marks the entry even if it repeats
        // the same value. "12" followed by "13" as car number leaves "12" and sets
        // `roster_invalid`. Marks are only ever raised here. A key that never appears raises none,
        // which is why the consumers also test the optionals themselves.
        const bool repeated = (seen_ & bit) != 0U;
        seen_ |= bit;
        std::optional<T> parsed;
        if (!repeated) {
            parsed = parse(value);
            field = parsed;
        }
        if (repeated || !parsed) {
            e.roster_invalid = e.roster_invalid || roster;
            e.flags_invalid = e.flags_invalid || flags;
            e.class_invalid = e.class_invalid || klass;
        }
    }

    // For keys that decide nothing about roster, flags or class: the first readable value is kept
    // and repetitions raise no mark.
    template <class T, class Parse>
    static void first(std::optional<T>& field, std::string_view value, Parse&& parse) {
        if (!field) field = parse(value);
    }

    // The three booleans passed to `once` say what a bad key spoils, in the order roster, flags,
    // class. The index, spectator and pace-car keys spoil roster and flags, since both are built
    // from them; the car number spoils only the roster; the class and car ids spoil only the
    // class, which matters to the identity echo.
    void driver_key(DriverEntry& e, std::string_view key, std::string_view value) {
        if (key == "CarIdx") {
            once(e, kSeenCarIdx, e.car_idx, value, parse_entry_car_idx, true, true, false);
        } else if (key == "CarNumber") {
            once(e, kSeenCarNumber, e.car_number, value, parse_car_number, true, false, false);
        } else if (key == "IsSpectator") {
            once(e, kSeenSpectator, e.is_spectator, value, parse_flag, true, true, false);
        } else if (key == "CarIsPaceCar") {
            once(e, kSeenPaceCar, e.is_pace_car, value, parse_flag, true, true, false);
        } else if (key == "CarClassID") {
            once(e, kSeenClassId, e.car_class_id, value, parse_u32_decimal, false, false, true);
        } else if (key == "CarID") {
            once(e, kSeenCarId, e.car_id, value, parse_u32_decimal, false, false, true);
        } else if (key == "UserName") {
            first(e.user_name, value, unquote_yaml_scalar);
        } else if (key == "UserID") {
            first(e.user_id, value, [](std::string_view v) { return core::parse_i32(trim(v)); });
        } else if (key == "LicString") {
            first(e.license, value, unquote_yaml_scalar);
        } else if (key == "CarIsAI") {
            first(e.is_ai, value, parse_flag);
        } else if (key == "IRating") {
            first(e.irating, value, [](std::string_view v) -> std::optional<std::uint32_t> {
                const auto rating = parse_u32_decimal(v);
                // Zero is already refused by `parse_u32_decimal`, so the accepted range is 1 to
                // 100000.
                if (!rating || *rating > 100000) return std::nullopt;
                return rating;
            });
        } else if (key == "CarPath") {
            first(e.car_path, value, unquote_yaml_scalar);
        } else if (key == "CarClassColor") {
            first(e.class_colour, value, parse_u32_hex_or_decimal);
        } else if (key == "CarClassShortName") {
            first(e.class_short_name, value, unquote_yaml_scalar);
        } else if (key == "CarClassEstLapTime") {
            first(e.class_est_lap_ms, value, parse_est_lap_ms);
        }
    }

    // Stores the open result only when both position and car index were read and there is room,
    // then clears the state either way, so half an entry never mixes with the next. Calling it
    // with no result open stores nothing.
    void finish_result() {
        if (in_result_ && position_ && result_car_idx_ && info_.qualify_results.size() < kMaxQualifyResults) {
            info_.qualify_results.push_back(QualifyResult{*position_, *result_car_idx_});
        }
        in_result_ = false;
        position_.reset();
        result_car_idx_.reset();
    }

    IracingSessionInfo& info_;
    // Kept apart from the info because names are joined by session number to the description's
    // sessions after the walk.
    std::vector<SessionName> session_names_;
    bool in_session_ = false;
    // `Seen` bits of the driver entry opened last.
    unsigned seen_ = 0;
    bool drivers_overflow_ = false;
    bool in_result_ = false;
    std::optional<std::uint32_t> position_;
    std::optional<std::int32_t> result_car_idx_;
    // These marks record that a line was met, which the optional alone cannot tell from a line
    // that failed to parse.
    bool subsession_seen_ = false;
    bool player_seen_ = false;
    bool fuel_max_seen_ = false;
    bool fuel_pct_seen_ = false;
};

// The name of the one listed session with this number; none when no entry or
// several carry the number.
std::optional<std::string> session_name(const std::vector<SessionName>& names, std::int32_t number) {
    const SessionName* found = nullptr;
    for (const SessionName& entry : names) {
        // An entry without a readable number compares unequal to any number and is passed over.
        if (entry.number != number) continue;
        if (found) return std::nullopt;
        found = &entry;
    }
    return found ? found->name : std::nullopt;
}

// True only when both flags are present and false; a missing flag makes the entry not racing.
bool is_racing_entry(const DriverEntry& e) { return e.is_spectator == false && e.is_pace_car == false; }

// The spectator and pace-car flags of every entry, walked in order: the bits
// of the racing cars, or none when an entry leaves them in doubt.
std::optional<std::uint64_t> racing_car_bits(const std::vector<DriverEntry>& drivers) {
    // One slot for each index from 0 to 64, holding the flags first met for that car.
    std::array<std::optional<std::pair<bool, bool>>, 65> flags_by_idx{};
    std::uint64_t bits = 0;
    for (const DriverEntry& e : drivers) {
        if (e.flags_invalid || !e.car_idx || !e.is_spectator || !e.is_pace_car) return std::nullopt;
        const std::pair<bool, bool> flags{*e.is_spectator, *e.is_pace_car};
        auto& known = flags_by_idx[*e.car_idx];
        // A car may be listed more than once as long as its flags agree.
        if (known && *known != flags) return std::nullopt;
        known = flags;
        if (is_racing_entry(e)) {
            // The mask has bits 0 to 63 only, and a shift by 64 would be undefined. Racing cars 0
            // and 3 give 1 + 8 = 9; a pace car at 64 adds no bit and does no harm.
            if (*e.car_idx >= 64) return std::nullopt;
            bits |= std::uint64_t{1} << *e.car_idx;
        }
    }
    return bits;
}

// Works in two passes: entries are first merged by car index, then the merged cars are checked for
// unique numbers and the racing ones copied out. One doubtful entry makes the whole roster null,
// while an empty driver list gives an empty roster, not null.
std::shared_ptr<const CarRoster> build_roster(const std::vector<DriverEntry>& drivers) {
    struct Merged {
        std::string number;
        bool spectator;
        bool pace_car;
    };
    std::map<std::uint16_t, Merged> merged;
    for (const DriverEntry& e : drivers) {
        if (e.roster_invalid || !e.car_idx || !e.car_number || !e.is_spectator || !e.is_pace_car) return nullptr;
        const Merged m{*e.car_number, *e.is_spectator, *e.is_pace_car};
        const auto [it, inserted] = merged.emplace(*e.car_idx, m);
        // A repeated index is accepted only if number and both flags are the same as before.
        if (!inserted && (it->second.number != m.number || it->second.spectator != m.spectator ||
                          it->second.pace_car != m.pace_car)) {
            return nullptr;
        }
    }
    // The views point into the strings held by `merged`, which must stay unchanged while this set
    // is in use.
    std::set<std::string_view> numbers;
    CarRoster roster;
    for (const auto& [idx, m] : merged) {
        // Checked before spectators and pace cars are skipped, so a pace car sharing its number
        // with a racing car also makes the roster null.
        if (!numbers.insert(m.number).second) return nullptr;
        if (m.spectator || m.pace_car) continue;
        if (idx >= 64) return nullptr;
        RosterEntry& entry = roster.entries.emplace_back();  // the map keeps them sorted by index
        entry.car_index = idx;
        entry.car_number = m.number;
    }
    return std::make_shared<const CarRoster>(std::move(roster));
}

// Gives the player's car key only when the driver list leaves no doubt about it. The class id
// takes part in the checks but not in the key, which is built from the car id alone.
std::optional<std::string> build_identity_echo(const IracingSessionInfo& info) {
    if (!info.player_car_idx) return std::nullopt;
    const DriverEntry* player = nullptr;
    for (const DriverEntry& e : info.drivers) {
        // Applies to every entry, not just the player's: one with an unreadable index might be the
        // player's too.
        if (e.flags_invalid || !e.car_idx) return std::nullopt;
        if (*e.car_idx != *info.player_car_idx) continue;
        if (!is_racing_entry(e) || e.class_invalid || !e.car_class_id || !e.car_id) return std::nullopt;
        // Several entries for the player are fine if they agree on class and car.
        if (player && (player->car_class_id != e.car_class_id || player->car_id != e.car_id)) return std::nullopt;
        player = &e;
    }
    if (!player) return std::nullopt;
    return format_identity_key(kIracingCarPrefix, player->car_id);
}

}  // namespace

IracingSessionInfo parse_session_info(std::span<const std::byte> bytes) {
    const std::string text = core::decode_session_text(bytes);
    IracingSessionInfo info;
    info.description = core::describe_session(text);
    SessionInfoScanner scanner(info);
    core::walk_session_info(text, scanner);
    // Must come before `qualify_results` is used or cleared, as it may still add the last result.
    const bool drivers_overflow = scanner.finish();
    for (const core::SessionTypeEntry& session : info.description.session_types) {
        const std::int32_t number = session.session_number;
        // Done before the overflow test, so sessions and kinds survive a driver list that is too
        // long. The two vectors must grow together, as one index addresses both.
        info.sessions.push_back(
            SessionRecord{number, session.session_type, session_name(scanner.session_names(), number)});
        info.session_kinds.push_back(session_kind_of_type(session.session_type));
    }
    // The scan stopped early, so the lists are incomplete and a roster drawn from them would miss
    // cars. The racing bits stay 0 with `flags_complete` false.
    if (drivers_overflow) {
        info.drivers.clear();
        info.qualify_results.clear();
        return info;
    }
    if (const auto bits = racing_car_bits(info.drivers)) {
        info.racing_cars = *bits;
        info.flags_complete = true;
    }
    info.roster = build_roster(info.drivers);
    info.identity_echo = build_identity_echo(info);
    return info;
}

// The pointer is tested as well as the counter: `update_` starts at 0 and survives `clear`, so an
// equal number alone does not prove that a parse is held.
std::shared_ptr<const IracingSessionInfo> SessionInfoCache::find(std::int32_t update) const {
    return info_ && update_ == update ? info_ : nullptr;
}

// Replaces the held parse; frames that share the previous one keep it alive through their own
// pointers. The counter is set only after parsing has succeeded, so the pair stays consistent if
// parsing throws.
std::shared_ptr<const IracingSessionInfo> SessionInfoCache::store(std::int32_t update,
                                                                  std::span<const std::byte> text) {
    info_ = std::make_shared<const IracingSessionInfo>(parse_session_info(text));
    update_ = update;
    return info_;
}

void SessionInfoCache::clear() { info_.reset(); }

std::optional<std::string> unquote_yaml_scalar(std::string_view value) {
    auto text = core::unquote_scalar(value);
    if (text) cut_to_chars(*text, kMaxScalarChars);  // the decoded text is valid UTF-8
    return text;
}

// Returns a reference into `info`, valid only as long as it lives, or to a static unknown kind
// when no single session matches.
const SessionKind& session_kind_for(const IracingSessionInfo& info, std::optional<std::int32_t> session_num) {
    static const SessionKind unknown{};
    const auto index = session_index(info, session_num);
    return index && *index < info.session_kinds.size() ? info.session_kinds[*index] : unknown;
}

// The pointer leads into `info` and must not outlive it; null when no single session matches.
const SessionRecord* session_record_for(const IracingSessionInfo& info, std::optional<std::int32_t> session_num) {
    const auto index = session_index(info, session_num);
    return index ? &info.sessions[*index] : nullptr;
}

// The comparison is exact and case-sensitive after trimming, so "race" becomes `other` with the
// label "race".
SessionKind session_kind_of_type(const std::optional<std::string>& type) {
    const std::string_view text = type ? trim(*type) : std::string_view{};
    if (text.empty()) return SessionKind{};
    if (text == "Race") return SessionKind{SessionKindTag::race, {}};
    if (text == "Warmup") return SessionKind{SessionKindTag::warmup, {}};
    if (text == "Qualify" || text == "Open Qualify" || text == "Lone Qualify") {
        return SessionKind{SessionKindTag::qualifying, {}};
    }
    if (text == "Practice" || text == "Lone Practice") return SessionKind{SessionKindTag::practice, {}};
    if (text == "Offline Testing") return SessionKind{SessionKindTag::offline_testing, {}};
    SessionKind other{SessionKindTag::other, std::string(text)};
    cut_to_chars(other.label, kMaxScalarChars);
    return other;
}

std::optional<std::uint8_t> replay_session_type(const IracingSessionInfo& info,
                                                std::optional<std::int32_t> session_num) {
    const auto index = session_index(info, session_num);
    if (!index) return std::nullopt;
    // Compared as stored, without the trimming that `session_kind_of_type` does. "Race" and "Lone
    // Qualify" have a kind but no number here.
    const std::string& type = info.sessions[*index].type;
    if (type == "Practice") return 0;
    if (type == "Warmup") return 1;
    if (type == "Offline Testing") return 2;
    if (type == "Open Qualify") return 3;
    return std::nullopt;
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view value) {
    const auto number = core::parse_u32_plus(trim(value));
    if (!number || *number == 0) return std::nullopt;
    return number;
}

std::optional<std::uint32_t> parse_u32_hex_or_decimal(std::string_view value) {
    value = trim(value);
    std::optional<std::uint32_t> number;
    // The prefix needs at least one character after it to count. "0xFF8000" gives 16744448, while
    // "0x1000000" reaches 16777216 at its seventh digit and is refused.
    if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        const std::string_view digits = value.substr(2);
        std::uint64_t n = 0;
        for (char c : digits) {
            const int d = hex_digit(c);
            if (d < 0) return std::nullopt;
            n = n * 16 + static_cast<std::uint64_t>(d);
            if (n >= 16777216) return std::nullopt;  // also keeps long digit runs from overflowing
        }
        number = static_cast<std::uint32_t>(n);
    } else {
        number = core::parse_u32_plus(value);
    }
    // Bounds the decimal form, which has not been checked yet. Unlike in `parse_u32_decimal`, 0 is
    // a valid result.
    if (!number || *number >= 16777216) return std::nullopt;
    return number;
}

std::optional<float> parse_bounded_float(std::string_view value, double maximum) {
    const auto number = core::parse_float(trim(value));
    // The range is tested before narrowing to f32, and the maximum is included: with 1.0 as
    // maximum, "1.0" passes while "0" and "1.2" are refused.
    if (!number || !std::isfinite(*number) || *number <= 0.0 || *number > maximum) return std::nullopt;
    const auto narrowed = static_cast<float>(*number);
    // A positive value below f32's range would round to 0.
    if (narrowed <= 0.0F) return std::nullopt;
    return narrowed;
}

std::optional<std::string> format_identity_key(std::string_view prefix, std::optional<std::uint32_t> number) {
    if (!number) return std::nullopt;
    return std::string(prefix) + std::to_string(*number);
}

// Takes both ids from the description, not from `identity_echo`, so a doubtful or overlong driver
// list does not affect it. The second and fourth parts are always unknown.
SessionIdentityDto frame_identity(const IracingSessionInfo& info) {
    const auto part = [](std::optional<std::string> key) {
        return key ? IdentityPart::known(std::move(*key)) : IdentityPart::unknown(IdentityUnknownReason::not_published);
    };
    const IdentityPart absent = IdentityPart::unknown(IdentityUnknownReason::not_published);
    return SessionIdentityDto{part(format_identity_key(kIracingCarPrefix, info.description.own_car_id)), absent,
                              part(format_identity_key(kIracingTrackPrefix, info.description.track_id)), absent};
}

}  // namespace zv::live::iracing
