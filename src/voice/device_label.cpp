/*
 * Makes short labels and hashed ids from raw device names; the two functions share nothing.
 */
#include "voice/device_label.hpp"

#include "core/hash.hpp"
#include "core/utf8.hpp"

namespace zv::voice {

std::string device_label(std::string_view raw) {
    std::string label;
    std::size_t characters = 0;
    for (const char32_t cp : core::code_points_of(core::to_utf8_lossy(raw))) {
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
        // Skipped controls don't count towards the limit, and the test precedes the append, so at
        // most 120 characters are kept.
        if (characters == kMaxDeviceLabelCharacters) break;
        core::append_utf8(label, cp);
        ++characters;
    }
    return label;
}

std::string hashed_device_id(std::string_view prefix, std::string_view name) {
    return std::string(prefix) + core::sha256_hex(name);
}

}  // namespace zv::voice
