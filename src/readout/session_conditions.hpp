#pragma once

// The session briefing's sentences in English and Spanish (session kind,
// track wetness, track and air temperature, pit-lane speed limit), the air
// and pit limit text, and the re-derivation of a published briefing record
// from the live conditions: a briefing is only still true while the same
// record, rendered now, comes out the same.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv::readout {

enum class BriefingLanguage : std::uint8_t { english, spanish };

// The briefing record, in the display unit of `metric`.
struct SessionConditions {
    std::optional<std::int32_t> air_temperature;
    std::optional<std::int32_t> track_temperature;
    // Kilometres or miles per hour.
    std::optional<std::uint32_t> pit_limit;
    // 1 (dry) to 7 (extremely wet).
    std::optional<std::uint8_t> wetness;
    bool warmup = false;
    // 0 practice, 1 qualifying, any other value race.
    std::uint8_t session_type = 0;
    bool metric = true;

    bool operator==(const SessionConditions&) const = default;
};

// Which parts of the session conditions the call-out settings announce. A
// call-out waiting to be spoken reads them again: switched off meanwhile, it
// is no longer wanted.
struct ConditionsAnnouncement {
    std::atomic<bool> air{true};
    std::atomic<bool> pit_limit{true};

    bool announces_anything() const { return air.load() || pit_limit.load(); }
};

// The session-conditions call-out's record: the parts the briefing left out.
struct AirAndPitLimit {
    std::optional<std::int32_t> air_temperature;
    std::optional<std::uint32_t> pit_limit;
    bool metric = true;
    // The settings it was built under; none announces nothing.
    std::shared_ptr<const ConditionsAnnouncement> announce;
};

// Kept only where the simulator published a plausible value.
struct LiveSessionConditions {
    std::optional<double> air_temperature_c;
    std::optional<double> track_temperature_c;
    double pit_limit_mps = 0.0;
    bool pit_limit_valid = false;
    std::uint8_t wetness_level = 0;
    bool wetness_known = false;
    // None when the simulator does not say which units the driver uses.
    std::optional<bool> metric;
    // 0 practice, 1 qualifying, 2 race, 3 warm-up.
    std::uint32_t session_kind_code = 0;
};

inline constexpr double kMinPlausibleTemperatureC = -100.0;
inline constexpr double kMaxPlausibleTemperatureC = 150.0;
inline constexpr double kMaxPlausiblePitLimitMps = 100.0;
inline constexpr double kMinPitLimitKph = 1.0;
inline constexpr double kMaxPitLimitKph = 400.0;

// "minus 5" / "menos 5"; digits for 0 and above.
std::string signed_number_words(std::int32_t value, bool spanish);
// "Air 24 degrees Celsius." / "Pista menos 2 grados Fahrenheit."
std::string temperature_sentence(std::int32_t value, bool metric, bool spanish, bool track);
// "Pit limit 80 kilometres per hour." / "Límite de boxes 50 millas por hora."
std::string pit_limit_sentence(std::uint32_t value, bool metric, bool spanish);
// The air temperature sentence, then the pit limit sentence, each when present.
std::string format_session_conditions_text(const AirAndPitLimit& conditions, bool spanish);

struct BriefingTexts {
    std::string english;
    std::string spanish;
};

// Session, wetness, track temperature, air temperature and pit limit sentences.
BriefingTexts session_briefing_texts(const SessionConditions& conditions);
std::string briefing_text(const SessionConditions& conditions, bool spanish);
bool briefing_record_valid(const SessionConditions& conditions);

// The record the same briefing would carry now, or none when the live
// conditions cannot confirm every part the published record carries.
std::optional<SessionConditions> derive_session_conditions(const SessionConditions& published,
                                                           const LiveSessionConditions& live);

// The air temperature and the pit limit (never in a race) as the live
// conditions give them now, each where announced and published plausibly,
// the air temperature dropped when the text would not fit with it; none when
// nothing is announced, the units are not known or nothing fits.
std::optional<AirAndPitLimit> air_and_pit_limit_record(const LiveSessionConditions& live,
                                                       std::shared_ptr<const ConditionsAnnouncement> announce);
// Something to say, and short enough to say in both languages: 1 to 240
// bytes and at most 12 words.
bool air_and_pit_limit_record_valid(const AirAndPitLimit& conditions);

// The simulator's readings as the live conditions keep them.
std::optional<double> plausible_temperature(float celsius);
bool plausible_pit_limit(bool known, double metres_per_second);

// A setup file name fit to be shown and spoken: 1 to 256 bytes, at most 128
// characters, no white space at either end, not "." or "..", no path or
// drive separator and no control character.
std::optional<std::string> setup_name_of(std::string_view name);
// No control character, '/', ':' or '\'.
bool name_characters_acceptable(std::string_view text);
// Absent, or 1 to 96 bytes without a control character.
bool label_acceptable(const std::optional<std::string>& label);

}  // namespace zv::readout
