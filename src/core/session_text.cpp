/*
 * Turns the raw bytes of the session-info text into UTF-8 and supplies the small parsers its
 * scanners apply to it. decode_session_text() picks one of three decoders by the byte-order mark;
 * read_session_line() and section_name() then split single lines of the result into keys, values
 * and section names. The number readers check the whole spelling before they call std::from_chars,
 * so a partial match or an overflow gives none instead of a wrong value. Nothing here keeps state,
 * and returned views point into the caller's text, which must outlive them.
 */
#include "core/session_text.hpp"

#include <algorithm>
#include <charconv>

namespace zv::core {

namespace {

// The type alone sets the range: "2147483648" fails for 32 bits and passes for 64.
template <class T>
std::optional<T> parse_signed(std::string_view text) {
    // from_chars takes a minus but no plus; the digits after the sign are
    // checked first so that neither a second sign nor a blank slips through.
    std::string_view digits = text;
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        digits = text;
    } else if (!text.empty() && text.front() == '-') {
        // The minus stays in text because from_chars needs it for the value; only the digit check
        // skips it. "+-5" fails, since "-5" is left after the plus and is not all digits.
        digits = text.substr(1);
    }
    if (!all_digits(digits)) return std::nullopt;
    T value{};
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone do not guarantee a fit: an overflow shows only in ec.
    if (res.ec != std::errc{} || res.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

bool all_digits(std::string_view s) {
    // The loop alone would accept an empty text, and with it a lone sign in the parsers.
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    std::size_t start = 0;
    while (i < text.size()) {
        // n is a byte count and can exceed 1: a no-break space takes two bytes in UTF-8.
        if (const std::size_t n = white_space_at_start(text.substr(i))) {
            // i equals start at the beginning of the text or right after other white space, where
            // the piece would be empty.
            if (i > start) pieces.push_back(text.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
    return parse_signed<std::int32_t>(text);
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
    return parse_signed<std::int64_t>(text);
}

std::optional<std::uint32_t> parse_u32_plus(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // A minus fails here, so "-1" gives none rather than wrapping to a large value.
    if (!all_digits(text)) return std::nullopt;
    std::uint32_t value = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec != std::errc{} || res.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_float(std::string_view text) {
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
    }
    // Digits count on both sides of the point, so "5." and ".5" pass while "." and "+" fail. Past
    // this check text is not empty, which the front() call below relies on.
    if (digits == 0) return std::nullopt;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
        // An exponent mark must be followed by a digit: "1e" and "1e+" fail as a whole instead of
        // reading as 1.
        if (i == rest.size() || !is_digit(rest[i])) return std::nullopt;
        while (i < rest.size() && is_digit(rest[i])) ++i;
    }
    if (i != rest.size()) return std::nullopt;
    // from_chars takes a minus but no plus.
    std::string_view number = text.front() == '+' ? text.substr(1) : text;
    double value = 0.0;
    const auto res = std::from_chars(number.data(), number.data() + number.size(), value);
    // A well-formed number can still be out of range for a double, such as "1e999".
    if (res.ec != std::errc{} || res.ptr != number.data() + number.size()) return std::nullopt;
    return value;
}

std::optional<std::int32_t> parse_car_idx(std::string_view value) {
    const auto idx = parse_i32(trim(value));
    if (!idx || *idx < 0 || *idx > 63) return std::nullopt;
    return idx;
}

std::optional<std::string> unquote_scalar(std::string_view value) {
    value = trim(value);
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\''))) {
        // Only the outermost pair is removed, so quotes nested inside it stay part of the value.
        value = trim(value.substr(1, value.size() - 2));
    }
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

std::optional<SessionLine> read_session_line(std::string_view line) {
    SessionLine out;
    while (out.indent < line.size() && (line[out.indent] == ' ' || line[out.indent] == '\t')) ++out.indent;
    out.body = line.substr(out.indent);
    // The emptiness test must come first, because front() is not valid on an empty body.
    if (trim(out.body).empty() || out.body.front() == '#') return std::nullopt;
    out.entry = out.body.size() >= 2 && out.body[0] == '-' && (out.body[1] == ' ' || out.body[1] == '\t');
    const std::string_view content = out.entry ? out.body.substr(2) : out.body;
    // Only the first colon splits: "Time: 12:30" gives the key "Time" and the value " 12:30".
    const std::size_t colon = content.find(':');
    out.has_colon = colon != std::string_view::npos;
    if (out.has_colon) {
        out.key = trim(content.substr(0, colon));
        out.value = content.substr(colon + 1);
    }
    return out;
}

std::string_view section_name(std::string_view header, SectionHeader rule) {
    if (rule == SectionHeader::before_colon) return trim(header.substr(0, header.find(':')));
    // Trimming happens once, before the colons go, so "Name :" keeps its inner blank and gives
    // "Name ".
    header = trim(header);
    while (!header.empty() && header.back() == ':') header.remove_suffix(1);
    return header;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Bytes 0x80..0x9F of windows-1252; the five bytes it leaves undefined map to
// the C1 control of the same value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string decode_cp1252(std::span<const std::uint8_t> in) {
    std::string out;
    out.reserve(in.size());
    for (std::uint8_t b : in) {
        if (b >= 0x80 && b < 0xA0) {
            // The table starts at byte 0x80, so 0x80 reads entry 0, U+20AC. Bytes outside 0x80 to
            // 0x9F equal their code points and need no table.
            append_utf8(out, kCp1252High[b - 0x80]);
        } else {
            append_utf8(out, b);
        }
    }
    return out;
}

// Each maximal ill-formed subsequence becomes one U+FFFD.
std::string decode_utf8(std::span<const std::uint8_t> in) {
    return to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
}

std::string decode_utf16(std::span<const std::uint8_t> in, bool little_endian) {
    std::string out;
    out.reserve(in.size());
    const auto unit = [&](std::size_t at) -> char16_t {
        return little_endian ? static_cast<char16_t>(in[at] | (in[at + 1] << 8))
                             : static_cast<char16_t>((in[at] << 8) | in[at + 1]);
    };
    std::size_t i = 0;
    while (i + 1 < in.size()) {
        const char16_t u = unit(i);
        i += 2;
        if (u < 0xD800 || u > 0xDFFF) {
            append_utf8(out, u);
        } else if (u <= 0xDBFF && i + 1 < in.size() && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
            const char16_t low = unit(i);
            i += 2;
            // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // U+1F600.
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        } else {
            // Only this one unit has been consumed, so the unit after it is still decoded on its
            // own.
            append_utf8(out, kReplacement);  // unpaired surrogate
        }
    }
    if (i < in.size()) append_utf8(out, kReplacement);  // odd trailing byte
    return out;
}

}  // namespace

std::string decode_session_text(std::span<const std::byte> bytes) {
    std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // UTF-16 text ends at its first zero code unit: cut at the first zero byte,
    // every ASCII character of it would end the text.
    const bool le = in.size() >= 2 && in[0] == 0xFF && in[1] == 0xFE;
    const bool be = in.size() >= 2 && in[0] == 0xFE && in[1] == 0xFF;
    if (le || be) {
        std::size_t end = 2;
        while (end + 1 < in.size() && (in[end] != 0 || in[end + 1] != 0)) end += 2;
        // Without a zero unit the text runs to the end. Taking the full size keeps an odd last
        // byte, which decode_utf16() turns into U+FFFD.
        if (end + 1 >= in.size()) end = in.size();
        return decode_utf16(in.subspan(2, end - 2), le);
    }
    in = in.first(static_cast<std::size_t>(std::find(in.begin(), in.end(), 0) - in.begin()));
    if (in.size() >= 3 && in[0] == 0xEF && in[1] == 0xBB && in[2] == 0xBF) return decode_utf8(in.subspan(3));
    return decode_cp1252(in);
}

}  // namespace zv::core
