#include "live/frame_readings.hpp"

namespace zv::live {

const FrameReadings& readings_of(const LiveFrame& frame) {
    static const FrameReadings kNone{};
    return frame.readings ? *frame.readings : kNone;
}

}  // namespace zv::live
