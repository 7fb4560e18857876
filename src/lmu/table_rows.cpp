/*
 * Turns a channel name into a quoted identifier, dropping all but ASCII letters, digits, spaces
 * and underscores: "Temp-A (1)" becomes "TempA 1".
 */
#include "lmu/internal/table_rows.hpp"

namespace zv::lmu {

std::string channel_table(std::string_view name) {
    std::string kept;
    kept.reserve(name.size());
    for (char c : name) {
        const bool ascii_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (ascii_letter || (c >= '0' && c <= '9') || c == ' ' || c == '_') kept.push_back(c);
    }
    return engine::quote_identifier(kept);
}

}  // namespace zv::lmu
