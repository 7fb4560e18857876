/*
 * Decides whether a text may be used as a driver address name, keeping no state. The text is first
 * decoded whole; then one pass refuses forbidden characters and adds up JSON bytes and words. The
 * totals and both ends are judged after the pass.
 */
#include "voice/driver_address_name.hpp"

#include "core/utf8.hpp"

#include <cstddef>

namespace zv::voice {

namespace {

constexpr std::size_t kMaxCharacters = 32;
constexpr std::size_t kMaxJsonBytes = 96;
constexpr std::size_t kMaxWords = 3;

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_refused_character(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == U'&' || c == U'<' || c == U'>') return true;
    if (c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E)) return true;
    if ((c >= 0x2060 && c <= 0x206F) || c == 0xFEFF) return true;
    // Since other white space is refused here, the word count below meets only plain spaces.
    return c != 0x20 && is_white_space(c);
}

std::size_t utf8_length(char32_t c) {
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (c < 0x10000) return 3;
    return 4;
}

}  // namespace

bool is_valid_driver_address_name(std::string_view name) {
    if (!core::is_valid_utf8(name)) return false;
    const auto characters = core::code_points_of(name);
    if (characters.size() > kMaxCharacters) return false;
    if (characters.empty()) return true;
    // Two bytes for the enclosing quotes; an escaped quote or backslash then adds two, other
    // characters their UTF-8 length.
    std::size_t json_bytes = 2;
    std::size_t pieces = 1;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const char32_t c = characters[i];
        if (is_refused_character(c)) return false;
        json_bytes += (c == U'"' || c == U'\\') ? 2 : utf8_length(c);
        if (is_white_space(c)) {
            ++pieces;
            if (i > 0 && characters[i - 1] == U' ' && c == U' ') return false;
        }
    }
    if (json_bytes > kMaxJsonBytes || pieces > kMaxWords) return false;
    // The empty name has returned earlier, so front and back exist.
    return !is_white_space(characters.front()) && !is_white_space(characters.back());
}

}  // namespace zv::voice
