/*
 * Converts 16-byte ids to and from text, draws random ones and hashes them. The strict parser runs
 * the loose one and then compares with to_string, so a change to the written form also changes
 * what it accepts.
 */
#include "core/uuid.hpp"

#include <cstdlib>
#include <string_view>

#include "os/random.hpp"

namespace zv::core {

namespace {

constexpr std::size_t kTextLength = 36;

constexpr bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string Uuid::to_string() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(kTextLength);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // These byte indexes put the hyphens at text positions 8, 13, 18 and 23, where parse_uuid
        // expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
    if (text.size() != kTextLength) return std::nullopt;
    Uuid id;
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_hyphen_position(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int v = hex_value(text[i]);
        if (v < 0) return std::nullopt;
        std::uint8_t& byte = id.bytes[nibble / 2];
        // An even digit sets the high half, an odd one adds the low half: "7f" gives 70, then 7f.
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
        ++nibble;
    }
    return id;
}

std::optional<Uuid> parse_rfc4122_uuid(std::string_view text) {
    auto id = parse_uuid(text);
    // Writing the id out again refuses upper-case digits, which parse_uuid lets through.
    if (!id || id->to_string() != text) return std::nullopt;
    const int version = id->bytes[6] >> 4;
    // The variant is the top two bits of byte 8, which must be 10 (80 to BF).
    if ((id->bytes[8] & 0xC0) != 0x80 || version == 0 || version > 8) return std::nullopt;
    return id;
}

Uuid new_uuid_v4() {
    Uuid id;
    if (!os::random_bytes(std::as_writable_bytes(std::span(id.bytes)))) {
        // Without a kernel random source no identifier can be trusted to be unique.
        std::abort();
    }
    // Only the version half is replaced, so b7 becomes 47.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
    return id;
}

}  // namespace zv::core

std::size_t std::hash<zv::core::Uuid>::operator()(const zv::core::Uuid& id) const noexcept {
    // The length is passed along because an id may contain zero bytes.
    return std::hash<std::string_view>{}(
        std::string_view{reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()});
}
