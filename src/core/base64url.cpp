/*
 * Converts between bytes and base64 text in memory. Both decoders run through one strict routine
 * and differ only in their lookup table and in padding, which the standard form must have and
 * which is stripped before the shared routine sees the text. The encoder leaves unused low bits at
 * zero, which is what that routine demands, so its output always decodes again.
 */
#include "core/base64url.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace zv::core {

namespace {

// Lies outside the real values 0 to 63, so it cannot be mistaken for one.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

using Base64Table = std::array<std::uint8_t, 256>;

// Covers all 256 byte values, so a lookup by unsigned byte needs no range check.
constexpr Base64Table make_table(std::string_view alphabet) {
    Base64Table table{};
    table.fill(kNotInAlphabet);
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto kUrlTable = make_table("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
constexpr auto kStandardTable = make_table("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");

// Collects six bits per character and emits a byte once eight are held. "TWE" has the values 19,
// 22 and 4: the second character completes 77 ("M"), the third 97 ("a"), and two zero bits remain.
// "TWF" would leave the bits 01 and is refused.
std::expected<std::string, std::string> decode_unpadded(std::string_view text, const Base64Table& kTable) {
    // One character left over carries only six bits: no byte can end there.
    if (text.size() % 4 == 1) return std::unexpected(fmt::format("invalid length {}", text.size()));
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::uint8_t value = kTable[byte];
        if (value == kNotInAlphabet) return std::unexpected(fmt::format("invalid byte 0x{:02X} at offset {}", byte, i));
        // Old bits fall off the top of the unsigned word harmlessly, as no more than 12 are still
        // unread.
        bits = (bits << 6) | value;
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    // The bits below the last whole byte must be zero, or two texts would decode alike.
    if (held > 0 && (bits & ((1U << held) - 1)) != 0) {
        return std::unexpected(fmt::format("non-zero trailing bits at offset {}", text.size() - 1));
    }
    return out;
}

}  // namespace

std::string encode_base64url(std::string_view bytes) {
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Four thirds of the size, rounded up: 1, 2 and 3 bytes need 2, 3 and 4 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts through unsigned char keep bytes from 0x80 up from being sign-extended over
        // their neighbours.
        const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The places of missing bytes stay zero, so the single byte "M" (77) becomes "TQ".
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out.push_back(kAlphabet[(n >> 18) & 0x3F]);
        out.push_back(kAlphabet[(n >> 12) & 0x3F]);
        if (rest == 2) out.push_back(kAlphabet[(n >> 6) & 0x3F]);
    }
    return out;
}

std::expected<std::string, std::string> decode_base64url(std::string_view text) {
    return decode_unpadded(text, kUrlTable);
}

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
    // At most two are stripped; in "A===" the third "=" stays in the text and is refused as a byte
    // outside the alphabet.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    return decode_unpadded(text.substr(0, text.size() - padding), kStandardTable);
}

}  // namespace zv::core
