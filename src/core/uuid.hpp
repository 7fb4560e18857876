#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zv::core {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Lower-case, hyphenated 8-4-4-4-12 form.
    std::string to_string() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend std::strong_ordering operator<=>(const Uuid&, const Uuid&) = default;
};

// Accepts only the 36-character hyphenated form, hex digits in either case;
// braces, a "urn:uuid:" prefix and the bare 32-digit form are refused.
std::optional<Uuid> parse_uuid(std::string_view text);

// The strict form outside input must take: lower-case hyphenated text only,
// the RFC 4122 variant and a version from 1 to 8 (so never the nil id).
std::optional<Uuid> parse_rfc4122_uuid(std::string_view text);

// A random (version 4, RFC 4122 variant) UUID from the kernel's random source.
Uuid new_uuid_v4();

}  // namespace zv::core

template <>
struct std::hash<zv::core::Uuid> {
    std::size_t operator()(const zv::core::Uuid& id) const noexcept;
};
