#pragma once

// The names of microphones and speech voices as the driver sees them.

#include <string>
#include <string_view>

namespace zv::voice {

inline constexpr std::size_t kMaxDeviceLabelCharacters = 120;

// The text as UTF-8 (ill-formed bytes become U+FFFD), without its control
// characters (below U+0020 and U+007F to U+009F), cut to 120 characters.
std::string device_label(std::string_view raw);

// A prefix followed by the 64 lower-case hexadecimal digits of the SHA-256 of
// the name's bytes: the stable id of a microphone ("mic:") or a voice ("voice:").
std::string hashed_device_id(std::string_view prefix, std::string_view name);

}  // namespace zv::voice
