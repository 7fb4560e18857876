/*
 * Builds the English and Spanish sentences on session type, track wetness, temperatures and pit
 * limit, and decides which live readings may go into them. derive_session_conditions rebuilds a
 * published record from live data and gives nothing when the session, the unit or a needed reading
 * does not fit; air_and_pit_limit_record makes a smaller record whose text must stay short in both
 * languages. Both convert readings to the display unit and round them before storing, so the
 * sentence builders only format. Separate checks screen raw temperatures, pit limits, setup names
 * and labels.
 */
#include "readout/session_conditions.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "core/utf8.hpp"

namespace zv::readout {

namespace {

// A setup name must meet both limits: 128 two-byte characters take exactly 256 bytes and pass,
// while 100 three-byte characters take 300 and fail.
constexpr std::size_t kMaxSetupNameBytes = 256;
constexpr std::size_t kMaxSetupNameCharacters = 128;
constexpr std::size_t kMaxLabelBytes = 96;
constexpr double kMetresPerMile = 1609.344;
constexpr std::size_t kMaxConditionsTextBytes = 240;
constexpr std::size_t kMaxConditionsTextWords = 12;

struct Sentence {
    std::string_view english;
    std::string_view spanish;
};

// Indexed by wetness level minus one: level 1 is the dry track, level 7 the extremely wet one.
constexpr std::array<Sentence, 7> kWetness{{
    {"Dry track.", "Pista seca."},
    {"Mostly dry track.", "Pista mayormente seca."},
    {"Track slightly damp.", "Pista levemente húmeda."},
    {"Damp track.", "Pista húmeda."},
    {"Wet track.", "Pista mojada."},
    {"Very wet track.", "Pista muy mojada."},
    {"Extremely wet track.", "Pista extremadamente mojada."},
}};
constexpr Sentence kWetnessUnknown{"Track conditions unknown.", "Estado de pista desconocido."};

Sentence session_sentence(const SessionConditions& c) {
    // Tested before the type, because a derived warm-up carries type 0 and would otherwise be
    // announced as practice.
    if (c.warmup) return {"Warmup.", "Calentamiento."};
    switch (c.session_type) {
        case 0: return {"Practice.", "Práctica."};
        case 1: return {"Qualifying.", "Clasificación."};
        default: return {"Race.", "Carrera."};
    }
}

void join(std::string& out, std::string_view sentence) {
    if (sentence.empty()) return;
    if (!out.empty()) out += ' ';
    out += sentence;
}

std::string conditions_text(const SessionConditions& c, bool spanish) {
    const auto pick = [spanish](const Sentence& s) { return spanish ? s.spanish : s.english; };
    std::string out;
    join(out, pick(session_sentence(c)));
    // The range is checked before the table is indexed; a missing level, 0 or anything above 7
    // gets the "unknown" sentence, so wetness is always mentioned.
    const bool wetness_in_range = c.wetness && *c.wetness >= 1 && *c.wetness <= kWetness.size();
    join(out, pick(wetness_in_range ? kWetness[*c.wetness - 1] : kWetnessUnknown));
    if (c.track_temperature) join(out, temperature_sentence(*c.track_temperature, c.metric, spanish, true));
    if (c.air_temperature) join(out, temperature_sentence(*c.air_temperature, c.metric, spanish, false));
    if (c.pit_limit) join(out, pit_limit_sentence(*c.pit_limit, c.metric, spanish));
    return out;
}

// Half away from zero, saturated.
std::int32_t saturating_round_i32(double value) {
    // So 2.5 gives 3 and -2.5 gives -3. The limits are compared as doubles before the cast, since
    // casting a value outside the integer's range is undefined.
    const double rounded = std::round(value);
    if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(rounded);
}

std::uint32_t saturating_round_u32(double value) {
    const double rounded = std::round(value);
    // Written as a negation so that a NaN gives 0 along with zero and negative values.
    if (!(rounded > 0.0)) return 0;
    if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(rounded);
}

// Converts first and rounds once: 21.4 Celsius is shown as 21, or as 71 Fahrenheit from 70.52.
std::int32_t display_temperature(double celsius, bool metric) {
    return saturating_round_i32(metric ? celsius : celsius * 9.0 / 5.0 + 32.0);
}

// The pit limit in the display unit, when the live one is valid and 1 to 400 km/h.
std::optional<std::uint32_t> display_pit_limit(const LiveSessionConditions& live, bool metric) {
    // The range is tested in km/h whichever unit is shown, and the negated test refuses a NaN. For
    // example 22.22 m/s is 79.99 km/h, shown as 80, or 49.7 mph, shown as 50.
    const double kph = 3.6 * live.pit_limit_mps;
    if (!live.pit_limit_valid || !(kph >= kMinPitLimitKph && kph <= kMaxPitLimitKph)) return std::nullopt;
    return saturating_round_u32(metric ? kph : live.pit_limit_mps * 3600.0 / kMetresPerMile);
}

// Counts runs of bytes other than the plain space, so repeated spaces add no words and a
// multi-byte letter does not split one.
std::size_t conditions_word_count(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    for (const char c : text) {
        const bool space = c == ' ';
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

// The word limit just holds a negative air temperature with a pit limit in Spanish: "Aire menos 5
// grados Celsius." has 5 words and "Límite de boxes 80 kilómetros por hora." has 7, 12 together.
bool conditions_text_fits(const std::string& text) {
    return !text.empty() && text.size() <= kMaxConditionsTextBytes &&
           conditions_word_count(text) <= kMaxConditionsTextWords;
}

}  // namespace

std::string signed_number_words(std::int32_t value, bool spanish) {
    if (value >= 0) return std::to_string(value);
    // Widened before negating, because the lowest 32-bit value has no positive counterpart in 32
    // bits.
    const std::int64_t magnitude = -static_cast<std::int64_t>(value);
    return std::string(spanish ? "menos " : "minus ") + std::to_string(magnitude);
}

std::string temperature_sentence(std::int32_t value, bool metric, bool spanish, bool track) {
    std::string out;
    if (spanish) {
        out = track ? "Pista " : "Aire ";
    } else {
        out = track ? "Track " : "Air ";
    }
    out += signed_number_words(value, spanish);
    out += spanish ? " grados " : " degrees ";
    out += metric ? "Celsius." : "Fahrenheit.";
    return out;
}

std::string pit_limit_sentence(std::uint32_t value, bool metric, bool spanish) {
    std::string out = spanish ? "Límite de boxes " : "Pit limit ";
    out += std::to_string(value);
    if (spanish) {
        out += metric ? " kilómetros por hora." : " millas por hora.";
    } else {
        out += metric ? " kilometres per hour." : " miles per hour.";
    }
    return out;
}

// Gives an empty text when neither value is set, which the record check counts as invalid.
std::string format_session_conditions_text(const AirAndPitLimit& conditions, bool spanish) {
    std::string out;
    if (conditions.air_temperature) {
        join(out, temperature_sentence(*conditions.air_temperature, conditions.metric, spanish, false));
    }
    if (conditions.pit_limit) join(out, pit_limit_sentence(*conditions.pit_limit, conditions.metric, spanish));
    return out;
}

BriefingTexts session_briefing_texts(const SessionConditions& conditions) {
    return BriefingTexts{conditions_text(conditions, false), conditions_text(conditions, true)};
}

std::string briefing_text(const SessionConditions& conditions, bool spanish) {
    BriefingTexts texts = session_briefing_texts(conditions);
    return spanish ? std::move(texts.spanish) : std::move(texts.english);
}

// A missing wetness is valid; a present one must have a sentence in the table.
bool briefing_record_valid(const SessionConditions& conditions) {
    return !conditions.wetness || (*conditions.wetness >= 1 && *conditions.wetness <= kWetness.size());
}

std::optional<SessionConditions> derive_session_conditions(const SessionConditions& published,
                                                           const LiveSessionConditions& live) {
    SessionConditions out;
    const std::uint32_t code = live.session_kind_code;
    out.warmup = code == 3;
    // Code 3 is a warm-up and counts as practice with the flag set; any code other than 0, 1 and 3
    // becomes 2, the race.
    out.session_type = code == 0 || code == 3 ? 0 : code == 1 ? 1 : 2;
    if (out.session_type != published.session_type || out.warmup != published.warmup) return std::nullopt;
    if (!live.metric || *live.metric != published.metric) return std::nullopt;
    out.metric = published.metric;

    // Only what was published is looked up again: a reading that has since appeared is not added,
    // and one that is gone refuses the whole record. New values are taken over without being
    // compared with the old ones.
    if (published.air_temperature) {
        if (!live.air_temperature_c) return std::nullopt;
        out.air_temperature = display_temperature(*live.air_temperature_c, out.metric);
    }
    if (published.track_temperature) {
        if (!live.track_temperature_c) return std::nullopt;
        out.track_temperature = display_temperature(*live.track_temperature_c, out.metric);
    }
    if (published.wetness) {
        if (!live.wetness_known) return std::nullopt;
        out.wetness = live.wetness_level;
    }
    if (published.pit_limit) {
        out.pit_limit = display_pit_limit(live, out.metric);
        if (!out.pit_limit) return std::nullopt;
    }
    // Refuses a live wetness level outside 1 to 7, which was copied above unchecked.
    if (!briefing_record_valid(out)) return std::nullopt;
    return out;
}

std::optional<AirAndPitLimit> air_and_pit_limit_record(const LiveSessionConditions& live,
                                                       std::shared_ptr<const ConditionsAnnouncement> announce) {
    if (!announce || !announce->announces_anything() || !live.metric) return std::nullopt;
    AirAndPitLimit out;
    out.metric = *live.metric;
    // The flags are loaded again after the check above. Should they have changed in between, a
    // record left without either value is still refused at the end.
    if (announce->air.load() && live.air_temperature_c) {
        out.air_temperature = display_temperature(*live.air_temperature_c, out.metric);
    }
    // The pit limit is no news in a race: 0 practice, 1 qualifying and 3 warm-up only.
    const std::uint32_t code = live.session_kind_code;
    if (announce->pit_limit.load() && (code == 0 || code == 1 || code == 3)) {
        out.pit_limit = display_pit_limit(live, out.metric);
    }
    // Moved only after the last read of the flags, because announce is null from here on.
    out.announce = std::move(announce);
    // If the text is refused, the air temperature gives way and the pit limit is tried alone; if
    // that fails too, there is no record.
    if (!air_and_pit_limit_record_valid(out)) out.air_temperature.reset();
    if (!air_and_pit_limit_record_valid(out)) return std::nullopt;
    return out;
}

bool air_and_pit_limit_record_valid(const AirAndPitLimit& conditions) {
    return conditions_text_fits(format_session_conditions_text(conditions, false)) &&
           conditions_text_fits(format_session_conditions_text(conditions, true));
}

// Both limits are included; a NaN or an infinity gives no value.
std::optional<double> plausible_temperature(float celsius) {
    if (std::isfinite(celsius) && celsius >= kMinPlausibleTemperatureC && celsius <= kMaxPlausibleTemperatureC) {
        return celsius;
    }
    return std::nullopt;
}

// Zero does not count as a limit, while the maximum itself is accepted.
bool plausible_pit_limit(bool known, double metres_per_second) {
    return known && std::isfinite(metres_per_second) && metres_per_second > 0.0 &&
           metres_per_second <= kMaxPlausiblePitLimitMps;
}

bool name_characters_acceptable(std::string_view text) {
    return !core::has_control_character(text) && text.find_first_of("/:\\") == std::string_view::npos;
}

std::optional<std::string> setup_name_of(std::string_view name) {
    // UTF-8 is checked before the code points are counted.
    if (name.empty() || name.size() > kMaxSetupNameBytes || !core::is_valid_utf8(name)) return std::nullopt;
    if (core::code_point_count(name) > kMaxSetupNameCharacters) return std::nullopt;
    // A name with white space at either end is refused, not trimmed.
    if (core::trim_white_space(name).size() != name.size()) return std::nullopt;
    if (name == "." || name == ".." || !name_characters_acceptable(name)) return std::nullopt;
    return std::string(name);
}

bool label_acceptable(const std::optional<std::string>& label) {
    // A missing label is fine, but one that is present must not be empty.
    if (!label) return true;
    return !label->empty() && label->size() <= kMaxLabelBytes && !core::has_control_character(*label);
}

}  // namespace zv::readout
