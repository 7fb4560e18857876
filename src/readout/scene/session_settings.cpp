/*
 * Checks the numeric settings of two widgets against fixed choices, giving 2 only when each value
 * is listed.
 */
#include "readout/scene/session_settings.hpp"

namespace zv::readout {

std::uint8_t check_live_compare(const LiveCompareSettings& s) { return codec::one_of(s.scale_s, {0.5, 1.0, 2.0}) ? 2 : 0; }

std::uint8_t check_corner_delta(const CornerDeltaSettings& s) {
    return codec::one_of(s.display_s, {1.5, 2.0, 3.0}) && codec::one_of(s.threshold_s, {0.01, 0.03, 0.05}) ? 2 : 0;
}

}  // namespace zv::readout
