/*
 * Checks the text form of control ids and digest-suffixed names without changing them. An id is
 * split at its colons into at most five parts, and the first part with the number of parts picks
 * the rule for the rest.
 */
#include "platform/control_ids.hpp"

#include "core/hash.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zv::platform {

namespace {

// A decimal within `max`; one leading "+" is allowed, nothing else but digits.
std::optional<std::uint32_t> decimal_up_to(std::string_view text, std::uint32_t max) {
    // Only one sign is removed, so "++5" fails at the second, and "+" alone is left empty.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > max) return std::nullopt;  // also keeps long runs of digits from overflowing
    }
    return static_cast<std::uint32_t>(value);
}

bool in_range(std::string_view text, std::uint32_t min, std::uint32_t max) {
    const auto value = decimal_up_to(text, max);
    return value && *value >= min;
}

}  // namespace

bool is_valid_control_id(std::string_view text) {
    constexpr std::size_t kMostParts = 5;
    std::array<std::string_view, kMostParts> parts{};
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        // Tested before the write below, so a sixth part is refused instead of running past the
        // array.
        if (count == kMostParts) return false;
        const std::size_t colon = text.find(':', start);
        parts[count++] = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    // Empty parts count, so "key:30:normal:" has four and fails.
    if (count == 3 && parts[0] == "key") {
        return in_range(parts[1], 1, 254) && (parts[2] == "e0" || parts[2] == "e1" || parts[2] == "normal");
    }
    if (count == 5 && parts[0] == "hid") {
        // "10" exceeds the maximum and yields no value, which never equals 9; "09" passes.
        const auto page = decimal_up_to(parts[2], 9);
        return in_range(parts[1], 0, 255) && page == 9u && in_range(parts[3], 1, 65'535) &&
               in_range(parts[4], 0, 65'535);
    }
    return false;
}

bool has_digest_suffix(std::string_view text, std::string_view prefix) {
    // The prefix test must come first, since substr throws when the prefix is longer than the
    // text.
    return text.starts_with(prefix) && core::is_lower_hex_sha256(text.substr(prefix.size()));
}

}  // namespace zv::platform
