/*
 * Maps one frame to a CarPlace by the rule of its simulator; anything that is not Le Mans Ultimate
 * takes the iRacing rule.
 */
#include "live/car_place.hpp"

#include "live/lmu/decode.hpp"

namespace zv::live {

namespace {

CarPlace car_place_iracing(const LiveFrame& frame) {
    // Tested first, so a leftover surface value is not taken for a place.
    if (frame.track_surface_missing) return CarPlace::unknown;
    switch (frame.track_surface) {
        case kSurfaceNotInWorld: return CarPlace::garage;
        case kSurfaceInPitStall: return CarPlace::pit_stall;
        case kSurfaceOffTrack:
        case kSurfaceApproachingPits:
        case kSurfaceOnTrack: return CarPlace::on_track;
        default: return CarPlace::unknown;
    }
}

CarPlace car_place_lmu(const LiveFrame& frame) {
    if (frame.lmu_detail) {
        const lmu::LmuPlayerMeta& player = frame.lmu_detail->player;
        if (player.has_scoring_row && player.in_garage_stall.is_valid() && player.in_garage_stall.u32() == 1) {
            return CarPlace::pit_stall;
        }
    }
    // Only the validity of the pit road signal counts, not its value, so a car in the pit lane is
    // on_track too.
    return frame.pit_road_tag == SignalTag::valid ? CarPlace::on_track : CarPlace::unknown;
}

}  // namespace

CarPlace car_place_of(const LiveFrame& frame) {
    return frame.simulator() == SimulatorKind::lmu ? car_place_lmu(frame) : car_place_iracing(frame);
}

}  // namespace zv::live
