#pragma once

// Whether a short sound marks the taps of the deck's buttons, their long
// presses, both or neither. Other parts of the program carry the record in
// their own answers to the front end; this is the one form they write.

#include <cstdint>
#include <string>
#include <string_view>

namespace zv::voice {

enum class PressSoundMode : std::uint8_t { none = 0, tap = 1, long_press = 2, both = 3 };
std::string_view text_of(PressSoundMode mode);

struct PressSoundPreference {
    std::uint64_t revision = 0;
    std::uint8_t schema_version = 1;
    PressSoundMode mode = PressSoundMode::none;

    bool operator==(const PressSoundPreference&) const = default;
};

// {"schemaVersion":…,"revision":…,"mode":"…"}, compact, appended to `out`.
void write_press_sound_preference(const PressSoundPreference& preference, std::string& out);

}  // namespace zv::voice
