/*
 * Holds the process-wide journal object and the loose name comparison, which reduces both names to
 * lower-case letters and digits and then looks for either inside the other.
 */
#include "storage/recordings/session_identity_journal.hpp"

#include "core/utf8.hpp"

namespace zv::storage {

SessionIdentityJournal& session_identity_journal() {
    static SessionIdentityJournal journal;
    return journal;
}

std::string normalize_identity_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t cp : core::code_points_of(text)) {
        if (core::is_unicode_alphanumeric(cp)) core::append_utf8(out, core::unicode_lower(cp));
    }
    return out;
}

bool names_match_loosely(std::string_view a, std::string_view b) {
    const std::string na = normalize_identity_name(a);
    const std::string nb = normalize_identity_name(b);
    // An empty text is found in every text, so a name made of punctuation alone would otherwise
    // match anything.
    if (na.empty() || nb.empty()) return false;
    return nb.find(na) != std::string::npos || na.find(nb) != std::string::npos;
}

}  // namespace zv::storage
