/*
 * Validates, repairs, decodes, measures and rewrites UTF-8 text. utf8_sequence_at alone decides
 * where a sequence ends: validation, lossy repair, code point listing and lower-casing walk a text
 * by its signed result, over a good sequence or over a bad prefix, and since it is never 0 those
 * loops end. The white-space, control-character and counting functions test raw bytes and do not
 * validate. Apart from one locale handle, made on first use and then kept, nothing is shared
 * between calls.
 */
#include "core/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <locale.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zv::core {

// `i` must be below s.size(), since the lead byte is read unchecked. The lead sets how many
// continuation bytes follow and narrows the range of the first one only. ED A0 80 (a surrogate)
// fails at A0 and gives -1; E2 82 at the end of the text gives -2, because 82 was still a fitting
// byte.
std::ptrdiff_t utf8_sequence_at(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;  // no overlong forms
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // A continuation byte, C0 or C1 (overlong forms only) or F5 and above cannot start a
        // sequence, so just this byte is given up.
        return -1;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        const unsigned char first = k == 0 ? lo : 0x80;
        const unsigned char last = k == 0 ? hi : 0xBF;
        // The size test must come first, or a cut-off sequence would read past the end. The byte
        // that does not fit is not counted, so it can start a sequence of its own: C3 41 gives -1
        // and the 41 is kept as "A".
        if (j >= s.size() || byte(j) < first || byte(j) > last) return -static_cast<std::ptrdiff_t>(j - i);
    }
    return static_cast<std::ptrdiff_t>(j - i);
}

bool is_valid_utf8(std::string_view s) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    for (std::size_t i = 0; i < s.size();) {
        // Stored JSON and overlay scripts are mostly ASCII: step over it
        // sixty-four bytes at a time in a loop of its own (an overlay script
        // is tens of kilobytes of it), then thirty-two, then eight.
        while (i + 64 <= s.size()) {
#if defined(__SSE2__)
            // The loads are the unaligned kind, as `i` can stop at any offset after a multi-byte
            // character.
            const auto* at = reinterpret_cast<const __m128i*>(s.data() + i);
            const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                                             _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
            // The mask collects the top bit of each byte, which ASCII never has set. Leaving with
            // `i` unmoved lets the narrower steps below find the place.
            if (_mm_movemask_epi8(any) != 0) break;
#else
            std::uint64_t block[8];
            std::memcpy(block, s.data() + i, sizeof block);
            const std::uint64_t any = (block[0] | block[1]) | (block[2] | block[3]) | (block[4] | block[5]) |
                                      (block[6] | block[7]);
            if ((any & kHighBits) != 0) break;
#endif
            i += 64;
        }
        // A text that ends in whole blocks of ASCII is done here: the checks
        // below would read the byte after it.
        if (i == s.size()) break;
        std::uint64_t words[4];
        // The size test guards the memcpy, which in turn allows any alignment. A block that is not
        // pure ASCII falls through to the eight-byte step.
        if (i + sizeof words <= s.size() &&
            (std::memcpy(words, s.data() + i, sizeof words), ((words[0] | words[1] | words[2] | words[3]) & kHighBits) == 0)) {
            i += sizeof words;
            continue;
        }
        std::uint64_t word = 0;
        if (i + sizeof word <= s.size() && (std::memcpy(&word, s.data() + i, sizeof word), (word & kHighBits) == 0)) {
            i += sizeof word;
            continue;
        }
        // Reached when a non-ASCII byte lies within the next eight bytes or fewer than eight are
        // left. One sequence is checked, then the wide steps are tried again.
        const auto n = utf8_sequence_at(s, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string to_utf8_lossy(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    // Room for a few replacements, which take three bytes where the bad prefix may be a single
    // one; the string grows if there are more.
    out.reserve(s.size() + 16);
    for (std::size_t i = 0; i < s.size();) {
        const auto n = utf8_sequence_at(s, i);
        if (n > 0) {
            out.append(s.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out += kReplacementCharacter;
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

// The caller must pass a real character: surrogates and values above U+10FFFF are not refused
// here. The value is cut into groups of six bits from the low end, the rest going into the lead
// byte: U+20AC becomes E2 (E0 | 2), 82 (80 | 02) and AC (80 | 2C).
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::size_t white_space_at_start(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (b(0) == ' ' || (b(0) >= 0x09 && b(0) <= 0x0D)) return 1;
    if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
        if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 ||
                                             b(2) == 0xAF)) {
            return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
        }
        if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
        if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    }
    return 0;
}

namespace {

// Bytes of the white-space character that `s` ends with, or 0.
std::size_t space_at_end(std::string_view s) {
    // The match must fill the whole tail. For " x" the two-byte tail starts with a space, but its
    // length 1 is not 2, so nothing is cut.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        if (white_space_at_start(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

}  // namespace

// Gives a view into the caller's bytes, which must outlive it. Both loops stop on an empty text,
// for which the helpers give 0.
std::string_view trim_white_space(std::string_view text) {
    while (const std::size_t n = white_space_at_start(text)) text.remove_prefix(n);
    while (const std::size_t n = space_at_end(text)) text.remove_suffix(n);
    return text;
}

namespace {

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view first_code_points(std::string_view text, std::size_t limit) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (continuation_byte(text[i])) continue;
        // The limit is tested on the first byte of the next character, so the cut never splits
        // one. With limit 2, "a" and a two-byte letter followed by "b" are cut at index 3.
        if (seen == limit) return text.substr(0, i);
        ++seen;
    }
    return text;
}

std::size_t code_point_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !continuation_byte(c); }));
}

namespace {

// The bytes of the control character at `i` (C0, DEL, or C1 in UTF-8), 0 when none.
std::size_t control_character_at(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return 1;
    // A C2 that ends the text, or has another byte after it, is not a control character.
    if (b == 0xC2 && i + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
}

}  // namespace

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (control_character_at(text, i) != 0) return true;
    }
    return false;
}

std::string escape_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const std::size_t control = control_character_at(text, i);
        if (control == 0) {
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (control == 1) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
            // After C2 the second byte equals the code point, so it can be printed directly. The
            // increment also consumes it; otherwise it would be copied as a stray byte.
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
        }
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

namespace {

// Character classes must not follow the process locale, which the user's
// environment chooses; C.UTF-8 carries glibc's full Unicode tables.
locale_t unicode_ctype() {
    // Created once and never freed. newlocale gives null when the locale is not available, so the
    // callers check for that.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// `length` must be a positive result of utf8_sequence_at for the same place. The shifted mask
// strips the length marker from the lead (1F, 0F or 07 for 2, 3 or 4 bytes). E2 82 AC gives 2,
// then 82, then 20AC.
char32_t decode_sequence_at(std::string_view s, std::size_t i, std::size_t length) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (length == 1) return b0;
    char32_t cp = b0 & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

}  // namespace

std::vector<char32_t> code_points_of(std::string_view text) {
    std::vector<char32_t> out;
    // A code point takes at least one byte, so this is enough without growing.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::ptrdiff_t length = utf8_sequence_at(text, i);
        if (length < 0) {
            i += static_cast<std::size_t>(-length);
            continue;
        }
        out.push_back(decode_sequence_at(text, i, static_cast<std::size_t>(length)));
        i += static_cast<std::size_t>(length);
    }
    return out;
}

bool is_unicode_alphanumeric(char32_t cp) {
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    const locale_t loc = unicode_ctype();
    // Without the locale no character beyond ASCII counts as a letter or digit; unicode_lower then
    // leaves such characters unchanged.
    return loc != nullptr && iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

char32_t unicode_lower(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
    const locale_t loc = unicode_ctype();
    return loc != nullptr ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::ptrdiff_t length = utf8_sequence_at(text, i);
        if (length < 0) {
            out += kReplacementCharacter;
            i += static_cast<std::size_t>(-length);
            continue;
        }
        // The lowered form may take a different number of bytes, so offsets into the input do not
        // hold for the output.
        append_utf8(out, unicode_lower(decode_sequence_at(text, i, static_cast<std::size_t>(length))));
        i += static_cast<std::size_t>(length);
    }
    return out;
}

}  // namespace zv::core
