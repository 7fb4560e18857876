/*
 * Gives callers a plain record or wetness level where a frame may lack one, through a shared empty
 * record or an empty optional.
 */
#include "live/frame_readings.hpp"

namespace zv::live {

const FrameReadings& readings_of(const LiveFrame& frame) {
    static const FrameReadings kNone{};
    return frame.readings ? *frame.readings : kNone;
}

std::optional<std::uint8_t> track_wetness_level(const ChannelCheck& wetness) {
    if (!wetness.is_usable() || wetness.i32() < 0 || wetness.i32() > 255) return std::nullopt;
    return static_cast<std::uint8_t>(wetness.i32());
}

}  // namespace zv::live
