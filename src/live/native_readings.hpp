#pragma once

// The steward's native readings of a frame from the checked channel values a
// source decoded: a usable check keeps its value with its status (as read or
// derived); anything else, and a value that is not finite, is not available.

#include <cmath>
#include <cstdint>
#include <optional>

#include "live/frame.hpp"
#include "live/native_timing.hpp"

namespace zv::live {

inline std::uint8_t native_status_of(const ChannelCheck& check) {
    switch (check.state()) {
        case ChannelState::valid: return kNativeRead;
        case ChannelState::derived: return kNativeDerived;
        default: return kNativeUnavailable;
    }
}

inline NativeReading<float> native_seconds_f32(const ChannelCheck& check) {
    if (!check.is_usable() || !std::isfinite(check.f32())) return {};
    return native_reading(native_status_of(check), check.f32());
}

inline NativeReading<std::int32_t> native_count(const ChannelCheck& check) {
    if (!check.is_usable()) return {};
    return native_reading(native_status_of(check), check.i32());
}

inline NativeReading<std::uint8_t> native_code(const ChannelCheck& check) {
    if (!check.is_usable() || check.u32() > 0xFF) return {};
    return native_reading(native_status_of(check), static_cast<std::uint8_t>(check.u32()));
}

// A full-width time in seconds: available only when present and finite.
inline NativeReading<double> native_seconds(std::optional<double> seconds, std::uint8_t status = kNativeRead) {
    if (!seconds || !std::isfinite(*seconds)) return {};
    return native_reading(status, *seconds + 0.0);
}

}  // namespace zv::live
