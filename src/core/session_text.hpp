#pragma once

// The session-info text iRacing writes into .ibt files and its shared memory,
// read with small line scanners rather than as YAML: decoding of its bytes,
// Unicode white space, lines, the strict number forms the scanners accept, and
// the walk over its sections, lists and keys that every scanner of it shares.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"

namespace zv::core {

// Decodes the bytes by their byte-order mark: EF BB BF UTF-8, FF FE UTF-16LE,
// FE FF UTF-16BE (mark skipped), none windows-1252. The text ends at the first
// zero byte, for UTF-16 at the first zero code unit. Malformed sequences
// become U+FFFD; decoding never fails.
std::string decode_session_text(std::span<const std::byte> bytes);

// Unicode White_Space at either end removed (tab, line feed, carriage return,
// space, NEL, no-break space, the U+2000 spaces and the like).
inline std::string_view trim(std::string_view text) { return trim_white_space(text); }
// The pieces between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Calls `line(text)` for each line; lines end at line feeds.
template <class F>
void for_each_line(std::string_view text, F&& line) {
    while (true) {
        const std::size_t end = text.find('\n');
        line(text.substr(0, end));
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// One or more ASCII digits and nothing else.
bool all_digits(std::string_view s);

// An optional single "+" or "-", then one or more ASCII digits, nothing else;
// a sign alone, any other character or an overflow fails.
std::optional<std::int32_t> parse_i32(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);
// An optional "+", then one or more ASCII digits.
std::optional<std::uint32_t> parse_u32_plus(std::string_view text);
// Decimal notation with an optional sign, fraction and exponent ("5.1",
// "-.5", "1e3"); nothing else, so no "inf", "nan" or hexadecimal.
std::optional<double> parse_float(std::string_view text);

// A car index: signed 32-bit after trimming, accepted from 0 to 63.
std::optional<std::int32_t> parse_car_idx(std::string_view value);
// Trimmed; one pair of enclosing double quotes removed, or else one pair of
// single quotes; trimmed again; none when nothing is left.
std::optional<std::string> unquote_scalar(std::string_view value);

// One line of the session-info text as every scanner of it splits it.
struct SessionLine {
    std::size_t indent = 0;  // leading spaces and tabs; 0 makes a header line
    std::string_view body;   // the line after its indentation
    bool entry = false;      // the body starts with "-" and a blank: a list entry
    bool has_colon = false;
    std::string_view key;    // trimmed text before the first ":" (after the "- " of an entry)
    std::string_view value;  // the text after that ":", untrimmed
};

// None for a line every scanner skips: nothing but white space after its
// indentation, or a comment ("#").
std::optional<SessionLine> read_session_line(std::string_view line);

// How a header line names its section. The description takes the whole
// header, so "WeekendInfo: x" opens no section it reads.
enum class SectionHeader {
    before_colon,             // the text before its first ":", trimmed
    without_trailing_colons,  // the line without trailing white space, then without every trailing ":"
};
std::string_view section_name(std::string_view header, SectionHeader rule);

// Walks the session-info text the way its scanners read it:
// - empty lines and comments are skipped (read_session_line);
// - a line without indentation is a section header, named by `rule`; it ends
//   any open list;
// - an indented line holds "key: value" (lines without ":" are skipped); a key
//   with an empty value that the handler names as a list opens that list;
// - in a list, a line starting with "- " opens an item and carries its first
//   key; the first item fixes the item indentation and items at another
//   indentation are ignored; further keys of an item are read only at exactly
//   two more than its "- " (the column of its first key); a key indented no
//   deeper than the one that opened the list ends the list and is read as a
//   key of the section.
// The handler provides:
//   std::optional<int> list(std::string_view section, std::string_view key)
//   bool item(int list)                  // false stops the walk
//   void item_key(int list, std::string_view key, std::string_view value)
//   void key(std::string_view section, std::string_view key, std::string_view value)
// Keys are trimmed; values are given as they follow the ":".
// Returns false when the handler stopped the walk.
template <class Handler>
bool walk_session_info(std::string_view text, Handler& handler, SectionHeader rule = SectionHeader::before_colon) {
    struct OpenList {
        int id;
        std::size_t key_indent;
        std::optional<std::size_t> item_indent;
        bool has_item = false;
    };
    std::string_view section;
    std::optional<OpenList> list;
    bool keep = true;
    for_each_line(text, [&](std::string_view raw) {
        if (!keep) return;
        const std::optional<SessionLine> line = read_session_line(raw);
        if (!line) return;
        if (line->indent == 0) {
            section = section_name(raw, rule);
            list.reset();
            return;
        }
        if (!line->has_colon) return;

        if (list) {
            if (line->entry) {
                if (!list->item_indent) list->item_indent = line->indent;
                if (line->indent != *list->item_indent) return;
                list->has_item = true;
                if (!handler.item(list->id)) {
                    keep = false;
                    return;
                }
                handler.item_key(list->id, line->key, line->value);
                return;
            }
            if (line->indent > list->key_indent) {
                if (list->has_item && line->indent == *list->item_indent + 2) {
                    handler.item_key(list->id, line->key, line->value);
                }
                return;
            }
            list.reset();  // a key of the section again
        }
        if (!line->entry && trim(line->value).empty()) {
            if (const std::optional<int> id = handler.list(section, line->key)) {
                list = OpenList{*id, line->indent, std::nullopt};
                return;
            }
        }
        handler.key(section, line->key, line->value);
    });
    return keep;
}

}  // namespace zv::core
