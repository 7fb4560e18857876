#include "live/iracing/impact.hpp"

#include <cmath>
#include <limits>

#include "core/log.hpp"

namespace zv::live::iracing {

namespace {

using core::log::logger;

constexpr double kSampleWindowS = 0.06;
constexpr double kShortWindowS = 0.025;
constexpr double kShortStepG = 4.5;
// The double just below 5.4: a step of exactly 5.4 g read back from f32
// channels lands a hair under it.
constexpr double kLongStepG = 5.3999999999999995;
static_assert(kLongStepG < 5.4);
constexpr double kQuietS = 0.5;
// Below the threshold's square by this share, a step is below the threshold
// as `hypot` gives it: the sum of squares is off by a few roundings (about
// 1e-16 of it) and `hypot` by less than one.
constexpr double kClearlyUnder = 1.0 - 1e-9;

// Whether the step is under `threshold` without `hypot`, whose constants lie
// on pages of the C library that nothing else of the frame reads: it is read
// into the caches anew every frame, and runs now only for a step near or over.
bool clearly_under(double long_step, double lat_step, double threshold) {
    return long_step * long_step + lat_step * lat_step < threshold * threshold * kClearlyUnder;
}

}  // namespace

ImpactReading step_impact(ImpactState& state, ChannelCheck time_check, double time_s, ChannelCheck long_accel,
                          ChannelCheck lat_accel, std::optional<std::uint8_t> surface) {
    if (!time_check.is_valid()) {
        state.previous = ImpactSample::none;
        return ImpactReading::invalid(time_check.issue());
    }
    if (!std::isfinite(time_s)) {
        state.previous = ImpactSample::none;
        return ImpactReading::invalid(ChannelIssue::non_finite);
    }
    if (surface && (*surface == kSurfaceNotInWorld || *surface == kSurfaceInPitStall)) {
        state.previous = ImpactSample::none;
        return ImpactReading::valid_u32(state.count);
    }

    ImpactSample kind = ImpactSample::accelerations;
    double long_g = 0.0;
    double lat_g = 0.0;
    const auto beyond = [](ChannelCheck c) { return !c.is_valid() && c.issue() == ChannelIssue::out_of_range; };
    if (long_accel.is_valid() && lat_accel.is_valid()) {
        long_g = static_cast<double>(long_accel.f32()) / kStandardGravity;
        lat_g = static_cast<double>(lat_accel.f32()) / kStandardGravity;
    } else if (beyond(long_accel) || beyond(lat_accel)) {
        kind = ImpactSample::beyond_channel;
    } else {
        state.previous = ImpactSample::none;
        return ImpactReading::invalid(!long_accel.is_valid() ? long_accel.issue() : lat_accel.issue());
    }

    if (state.previous != ImpactSample::none) {
        const double dt = time_s - state.time_s;
        if (dt > 0.0 && dt <= kSampleWindowS && state.previous == ImpactSample::accelerations) {
            const double threshold = dt <= kShortWindowS ? kShortStepG : kLongStepG;
            const bool infinite = kind == ImpactSample::beyond_channel;
            const double long_step = long_g - state.long_g;
            const double lat_step = lat_g - state.lat_g;
            const bool under = !infinite && clearly_under(long_step, lat_step, threshold);
            const double step = infinite ? std::numeric_limits<double>::infinity()
                                : under  ? 0.0
                                         : std::hypot(long_step, lat_step);
            if (step >= threshold && time_s >= state.quiet_until_s) {
                if (state.count < std::numeric_limits<std::uint32_t>::max()) ++state.count;
                state.quiet_until_s = time_s + kQuietS;
                core::log::event(logger<"live::iracing::impact">(), core::log::Level::info,
                                 "[live] iRacing impact counted",
                                 {{"session_time_s", time_s}, {"step_g", infinite ? -1.0 : step},
                                  {"beyond_channel", infinite}});
            }
        } else if (dt < 0.0) {
            state.quiet_until_s = 0.0;  // the session clock went back (a replay jump)
        }
    }
    state.previous = kind;
    state.long_g = long_g;
    state.lat_g = lat_g;
    state.time_s = time_s;
    return ImpactReading::valid_u32(state.count);
}

}  // namespace zv::live::iracing
