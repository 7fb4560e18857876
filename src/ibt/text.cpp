#include "ibt/text.hpp"

#include <algorithm>
#include <cstdint>

namespace zv::ibt {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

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
            append_utf8(out, kCp1252High[b - 0x80]);
        } else {
            append_utf8(out, b);
        }
    }
    return out;
}

// Each maximal ill-formed subsequence becomes one U+FFFD.
std::string decode_utf8(std::span<const std::uint8_t> in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const std::uint8_t c = in[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t need = 0;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            append_utf8(out, kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::size_t got = 0;
        while (got < need && j < in.size()) {
            const std::uint8_t b = in[j];
            const std::uint8_t min = got == 0 ? lo : 0x80;
            const std::uint8_t max = got == 0 ? hi : 0xBF;
            if (b < min || b > max) break;
            ++got;
            ++j;
        }
        if (got == need) {
            out.append(reinterpret_cast<const char*>(in.data() + i), need + 1);
        } else {
            append_utf8(out, kReplacement);
        }
        i = j;
    }
    return out;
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
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        } else {
            append_utf8(out, kReplacement);  // unpaired surrogate
        }
    }
    if (i < in.size()) append_utf8(out, kReplacement);  // odd trailing byte
    return out;
}

}  // namespace

std::string decode_ibt_text(std::span<const std::byte> bytes) {
    std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    in = in.first(static_cast<std::size_t>(std::find(in.begin(), in.end(), 0) - in.begin()));
    if (in.size() >= 3 && in[0] == 0xEF && in[1] == 0xBB && in[2] == 0xBF) return decode_utf8(in.subspan(3));
    if (in.size() >= 2 && in[0] == 0xFF && in[1] == 0xFE) return decode_utf16(in.subspan(2), true);
    if (in.size() >= 2 && in[0] == 0xFE && in[1] == 0xFF) return decode_utf16(in.subspan(2), false);
    return decode_cp1252(in);
}

}  // namespace zv::ibt
