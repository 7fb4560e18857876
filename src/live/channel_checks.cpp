/*
 * Turns raw channel readings into a ChannelCheck, which is either a valid value or an issue
 * together with the raw bits, and tests the form of identity keys. Each channel check reports a
 * failed read before it judges the value. Sentinels are mostly tested ahead of the range, since a
 * marker such as -1 would otherwise be reported as out of range.
 */
#include "live/channel_checks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/utf8.hpp"

namespace zv::live {

namespace {

constexpr ChannelCheck bad(ChannelIssue issue, float value) { return ChannelCheck::invalid_f32(issue, value); }

// A failed read becomes the issue of the same code.
std::optional<ChannelCheck> read_failure(ChannelRead read, std::uint32_t value_bits) {
    if (read == ChannelRead::read) return std::nullopt;
    // The cast needs both enums to keep the same numbers for their failures, so renumbering one
    // means renumbering the other.
    return ChannelCheck::invalid(static_cast<ChannelIssue>(read), value_bits);
}

std::optional<ChannelCheck> read_failure(ChannelRead read, float value) {
    return read_failure(read, std::bit_cast<std::uint32_t>(value));
}

// NaN fails the first comparison and so is never within a range. With max_exclusive, a range of 0
// to 1 refuses 1.0 itself.
bool within(float value, ChannelRange range) {
    const double v = value;
    return v >= range.min && (range.max_exclusive ? v < range.max : v <= range.max);
}

// Allows a small overshoot and clamps it away: 1.0005 becomes 1.0 and -0.0005 becomes 0.0, while
// 1.01 is out of range and keeps its raw value.
ChannelCheck fraction(float value) {
    if (!std::isfinite(value)) return bad(ChannelIssue::non_finite, value);
    if (value < -0.001f || value > 1.001f) return bad(ChannelIssue::out_of_range, value);
    return ChannelCheck::valid_f32(std::clamp(value, 0.0f, 1.0f));
}

// -1 is a sentinel here even if the range contains it. A channel where -1 is a real reading needs
// check_channel_range instead.
ChannelCheck range_or_sentinel(float value, ChannelRange range) {
    if (value == -1.0f) return bad(ChannelIssue::sentinel, value);
    if (!std::isfinite(value)) return bad(ChannelIssue::non_finite, value);
    return within(value, range) ? ChannelCheck::valid_f32(value) : bad(ChannelIssue::out_of_range, value);
}

}  // namespace

ChannelCheck check_channel_finite(ChannelRead read, float value) {
    if (auto failed = read_failure(read, value)) return *failed;
    return std::isfinite(value) ? ChannelCheck::valid_f32(value) : bad(ChannelIssue::non_finite, value);
}

// Both 0 and -1 mean no value, so a valid result lies above 0 and up to 3600 inclusive.
ChannelCheck check_channel_hour_span(ChannelRead read, float value) {
    if (auto failed = read_failure(read, value)) return *failed;
    if (!std::isfinite(value)) return bad(ChannelIssue::non_finite, value);
    if (value == -1.0f || value == 0.0f) return bad(ChannelIssue::sentinel, value);
    if (value < 0.0f || value > 3600.0f) return bad(ChannelIssue::out_of_range, value);
    return ChannelCheck::valid_f32(value);
}

// Zero is a valid index. Only -1 is the sentinel; -2 and below are out of range, with the bits of
// the signed value kept in the result.
ChannelCheck check_channel_index(ChannelRead read, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    if (auto failed = read_failure(read, bits)) return *failed;
    if (value == -1) return ChannelCheck::invalid(ChannelIssue::sentinel, bits);
    if (value < 0) return ChannelCheck::invalid(ChannelIssue::out_of_range, bits);
    return ChannelCheck::valid_u32(bits);
}

// The sign is kept and both limits are inclusive, so -4.0 and 4.0 are valid.
ChannelCheck check_channel_small_magnitude(ChannelRead read, float value) {
    if (auto failed = read_failure(read, value)) return *failed;
    if (!std::isfinite(value)) return bad(ChannelIssue::non_finite, value);
    if (std::fabs(value) > 4.0f) return bad(ChannelIssue::out_of_range, value);
    return ChannelCheck::valid_f32(value);
}

ChannelCheck check_channel_pct(ChannelRead read, float value) {
    if (auto failed = read_failure(read, value)) return *failed;
    // Has to precede fraction(), which would report -1 as out of range.
    if (value == -1.0f) return bad(ChannelIssue::sentinel, value);
    return fraction(value);
}

ChannelCheck check_channel_fraction(ChannelRead read, float value) {
    if (auto failed = read_failure(read, value)) return *failed;
    return fraction(value);
}

ChannelCheck check_channel_fraction_complement(ChannelRead read, float value) {
    const ChannelCheck checked = check_channel_fraction(read, value);
    return checked.is_valid() ? ChannelCheck::valid_f32(1.0f - checked.f32()) : checked;
}

ChannelCheck check_channel_range(ChannelRead read, float value, ChannelRange range) {
    if (auto failed = read_failure(read, value)) return *failed;
    if (!std::isfinite(value)) return bad(ChannelIssue::non_finite, value);
    return within(value, range) ? ChannelCheck::valid_f32(value) : bad(ChannelIssue::out_of_range, value);
}

ChannelCheck check_channel_range_or_sentinel(ChannelRead read, float value, ChannelRange range) {
    if (auto failed = read_failure(read, value)) return *failed;
    return range_or_sentinel(value, range);
}

// -1 is an ordinary reading in this signed range, so absence comes from the `present` flag instead
// of a sentinel value.
ChannelCheck check_channel_signed_hour(ChannelRead read, float value, bool present) {
    if (auto failed = read_failure(read, value)) return *failed;
    if (!present) return bad(ChannelIssue::sentinel, value);
    return check_channel_range(read, value, {-3600.0, 3600.0, false});
}

ChannelCheck check_channel_to_50000(ChannelRead read, float value) {
    if (auto failed = read_failure(read, value)) return *failed;
    // 500000 lies beyond the range below, so it must be singled out before the range test calls it
    // out of range.
    if (value == 500000.0f) return bad(ChannelIssue::sentinel, value);
    return range_or_sentinel(value, {0.0, 50000.0, false});
}

ChannelCheck check_channel_day_span(ChannelRead read, float value) {
    if (auto failed = read_failure(read, value)) return *failed;
    const ChannelCheck checked = range_or_sentinel(value, {0.0, 86400.0, false});
    if (!checked.is_valid()) return checked;
    // Zero lies inside the range passed above, so it is turned into a sentinel here.
    if (checked.f32() == 0.0f) return bad(ChannelIssue::sentinel, value);
    if (checked.f32() > 3600.0f) return bad(ChannelIssue::out_of_range, value);
    return checked;
}

// Valid slots run from 1 to 64; zero and the value with all bits set both mean no slot.
ChannelCheck check_channel_slot(ChannelRead read, std::uint32_t value) {
    if (auto failed = read_failure(read, value)) return *failed;
    if (value == 0 || value == 0xFFFFFFFFu) return ChannelCheck::invalid(ChannelIssue::sentinel, value);
    if (value > 64) return ChannelCheck::invalid(ChannelIssue::out_of_range, value);
    return ChannelCheck::valid_u32(value);
}

// The prefix alone is refused, so "lmu:car:" without a name is no key.
bool has_prefix_without_space(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix) || text.size() == prefix.size()) return false;
    std::string_view rest = text.substr(prefix.size());
    while (!rest.empty()) {
        if (core::white_space_at_start(rest) != 0) return false;
        // Moves by whole UTF-8 sequences, so white space of several bytes is recognised at its
        // start. A negative answer is used by its size, which keeps the step forward.
        const std::ptrdiff_t step = core::utf8_sequence_at(rest, 0);
        rest.remove_prefix(static_cast<std::size_t>(step < 0 ? -step : step));
    }
    return true;
}

bool has_prefix_and_u32(const std::optional<std::string>& text, std::string_view prefix) {
    // An absent text passes, so a caller that requires the key must test for its presence itself.
    if (!text) return true;
    if (!text->starts_with(prefix)) return false;
    const std::string_view digits = std::string_view(*text).substr(prefix.size());
    // Ten digits are the length of 4294967295, and the limit keeps the 64-bit sum from
    // overflowing. The leading-zero rule refuses "007" and also "0".
    if (digits.empty() || digits.size() > 10 || digits.front() == '0') return false;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Ten digits can still exceed 32 bits: 4294967295 passes and 4294967296 does not.
    return value <= 0xFFFFFFFFu;
}

}  // namespace zv::live
