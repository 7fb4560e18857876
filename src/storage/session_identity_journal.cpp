/*
 * Reduces names to their lowercase letters and digits and calls two names alike when one reduced
 * form contains the other. The text is walked one UTF-8 sequence at a time: decoded, classified,
 * lowered and encoded again. The journal is one object for the whole process, built on first use.
 */
#include "storage/session_identity_journal.hpp"

#include "core/utf8.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace zv::storage {

SessionIdentityJournal& session_identity_journal() {
    static SessionIdentityJournal journal;
    return journal;
}

namespace {

// Character classes must not follow the process locale, which the user's
// environment chooses; C.UTF-8 carries glibc's full Unicode tables.
locale_t unicode_ctype() {
    // Null when the system lacks this locale; the helpers below then know ASCII letters and digits
    // alone, and other characters are dropped from names.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t length) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (length == 1) return b0;
    // The shifted mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3,
    // 0x07 for 4.
    char32_t cp = b0 & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

bool is_letter_or_digit(char32_t cp, locale_t loc) {
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    return loc != nullptr && iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

char32_t lower(char32_t cp, locale_t loc) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
    return loc != nullptr ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

}  // namespace

std::string normalize_identity_name(std::string_view text) {
    const locale_t loc = unicode_ctype();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::ptrdiff_t length = core::utf8_sequence_at(text, i);
        if (length < 0) {
            // A negative length is the count of malformed bytes to step over.
            i += static_cast<std::size_t>(-length);
            continue;
        }
        const char32_t cp = decode_at(text, i, static_cast<std::size_t>(length));
        if (is_letter_or_digit(cp, loc)) core::append_utf8(out, lower(cp, loc));
        i += static_cast<std::size_t>(length);
    }
    return out;
}

bool names_match_loosely(std::string_view a, std::string_view b) {
    const std::string na = normalize_identity_name(a);
    const std::string nb = normalize_identity_name(b);
    // An empty string is found in every string, so a name of punctuation alone would otherwise
    // match anything.
    if (na.empty() || nb.empty()) return false;
    return nb.find(na) != std::string::npos || na.find(nb) != std::string::npos;
}

}  // namespace zv::storage
