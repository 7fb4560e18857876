#pragma once

// The checks with which a source admits one channel value into a frame. Each
// takes how the read went and the value read, and gives a `ChannelCheck`: a
// failed read passes through as its issue; a value read is valid, or invalid
// with why (the value is kept for logging).

#include <cstdint>
#include <optional>
#include <string_view>

#include "live/frame.hpp"

namespace zv::live {

// How reading one channel went; the first three pass through as the issue of
// the same code.
enum class ChannelRead : std::uint8_t { no_value = 0, wrong_type = 1, unreadable = 2, read = 3 };

struct ChannelRange {
    double min = 0.0;
    double max = 0.0;
    bool max_exclusive = false;
};

ChannelCheck check_channel_finite(ChannelRead read, float value);
// Seconds within one hour; -1 and 0 are the simulator's "no time".
ChannelCheck check_channel_hour_span(ChannelRead read, float value);
// A non-negative index, kept as u32; -1 is "none".
ChannelCheck check_channel_index(ChannelRead read, std::int32_t value);
ChannelCheck check_channel_small_magnitude(ChannelRead read, float value);
// A fraction allowing a little overshoot, clamped to [0, 1]; -1 is "none".
ChannelCheck check_channel_pct(ChannelRead read, float value);
ChannelCheck check_channel_fraction(ChannelRead read, float value);
ChannelCheck check_channel_fraction_complement(ChannelRead read, float value);
ChannelCheck check_channel_range(ChannelRead read, float value, ChannelRange range);
ChannelCheck check_channel_range_or_sentinel(ChannelRead read, float value, ChannelRange range);
// `present` is the simulator's own flag saying the value means something.
ChannelCheck check_channel_signed_hour(ChannelRead read, float value, bool present);
ChannelCheck check_channel_to_50000(ChannelRead read, float value);
ChannelCheck check_channel_day_span(ChannelRead read, float value);
// A 1-based position among at most 64 cars; 0 and all-ones are "none".
ChannelCheck check_channel_slot(ChannelRead read, std::uint32_t value);

// The text after `prefix` is not empty and holds no Unicode white space.
bool has_prefix_without_space(std::string_view text, std::string_view prefix);
// The text after `prefix` is a u32 in plain decimal: 1 to 10 digits, no sign,
// no leading zero (a lone "0" too is refused). Absent text passes.
bool has_prefix_and_u32(const std::optional<std::string>& text, std::string_view prefix);

}  // namespace zv::live
