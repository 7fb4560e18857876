/*
 * Turns the text bytes of an .ibt file into UTF-8. A byte order mark at the start picks UTF-8 or
 * UTF-16 and is dropped from the result; text without one is read as windows-1252. No decoder
 * reports an error: what cannot be decoded becomes U+FFFD.
 */
#include "ibt/internal/text.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace zv::ibt {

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
        // Only this range differs from Latin-1. Other bytes equal their code point, so 0xE9
        // becomes U+00E9, while 0x80 takes entry 0, U+20AC.
        if (b >= 0x80 && b < 0xA0) {
            core::append_utf8(out, kCp1252High[b - 0x80]);
        } else {
            core::append_utf8(out, b);
        }
    }
    return out;
}

// Each maximal ill-formed subsequence becomes one U+FFFD.
std::string decode_utf8(std::span<const std::uint8_t> in) {
    return core::to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
}

std::string decode_utf16(std::span<const std::uint8_t> in, bool little_endian) {
    std::string out;
    out.reserve(in.size());
    // Reads two bytes, so the caller must have checked that `at + 1` is inside the input.
    const auto unit = [&](std::size_t at) -> char16_t {
        return little_endian ? static_cast<char16_t>(in[at] | (in[at + 1] << 8))
                             : static_cast<char16_t>((in[at] << 8) | in[at + 1]);
    };
    std::size_t i = 0;
    while (i + 1 < in.size()) {
        const char16_t u = unit(i);
        i += 2;
        if (u < 0xD800 || u > 0xDFFF) {
            core::append_utf8(out, u);
        } else if (u <= 0xDBFF && i + 1 < in.size() && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
            // The second unit is consumed only here, when it completes a pair. After an unpaired
            // surrogate it is read again as a unit of its own.
            const char16_t low = unit(i);
            i += 2;
            // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            core::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        } else {
            core::append_utf8(out, kReplacement);  // unpaired surrogate
        }
    }
    if (i < in.size()) core::append_utf8(out, kReplacement);  // odd trailing byte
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
