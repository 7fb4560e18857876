/*
 * Gives the press sound modes their JSON words and writes the preference record with its keys in a
 * fixed order.
 */
#include "voice/press_sound.hpp"

#include "core/json.hpp"


namespace zv::voice {

std::string_view text_of(PressSoundMode mode) {
    switch (mode) {
        case PressSoundMode::none: return "none";
        case PressSoundMode::tap: return "tap";
        case PressSoundMode::long_press: return "long";
        case PressSoundMode::both: return "both";
    }
    // Reached only by a value outside the enum, for instance from a cast; it then reads as no
    // sound.
    return "none";
}

void write_press_sound_preference(const PressSoundPreference& preference, std::string& out) {
    out += R"({"schemaVersion":)";
    out += std::to_string(preference.schema_version);
    out += R"(,"revision":)";
    out += std::to_string(preference.revision);
    out += R"(,"mode":)";
    core::append_json_string(out, text_of(preference.mode));
    out += '}';
}

}  // namespace zv::voice
