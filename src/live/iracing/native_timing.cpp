/*
 * Turns each decoded frame into the block of native timing readings. The lap start is worked out
 * from the session time and the running timer, then held across calls together with the start of
 * the lap before and the last completed-lap report. Results therefore depend on the frames seen
 * earlier, and a gap in the inputs or a session time that runs backwards drops the held starts.
 */
#include "live/iracing/native_timing.hpp"

#include <cmath>

#include "live/native_readings.hpp"

namespace zv::live::iracing {

namespace {

// Seconds into the lap. The timer's check takes 0 for "no time", as it does
// for lap times, but a running timer reads exactly 0 at the line.
std::optional<double> seconds_into_lap(const ChannelCheck& timer) {
    if (timer.is_usable()) return timer.f32();
    if (timer.issue() == ChannelIssue::sentinel && timer.f32() == 0.0f) return 0.0;
    return std::nullopt;
}

// The first entry for the car decides: if its user id is missing or negative there is no key, and
// later entries are not tried.
std::optional<std::uint32_t> driver_key_of(const IracingSessionInfo& info, std::int32_t car) {
    for (const DriverEntry& driver : info.drivers) {
        if (driver.car_idx && *driver.car_idx == car) {
            if (driver.user_id && *driver.user_id >= 0) return static_cast<std::uint32_t>(*driver.user_id);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<double> IracingNativeTiming::lap_start(const CoreValues& core) {
    const ChannelCheck& lap = core[scalar_index("Lap")];
    const std::optional<double> into = seconds_into_lap(core[scalar_index("LapCurrentLapTime")]);
    const std::optional<double> now = core.session_time_s;
    // At session time 100 with 12.5 on the timer the lap began at 87.5. The -1 for missing inputs
    // fails the range test below.
    const double start = now && into ? *now - *into : -1.0;
    // Both starts go, so a lap change after the gap cannot pair with a start from before it.
    if (!lap.is_usable() || !now || !into || !std::isfinite(start) || start < 0.0 || start > *now) {
        held_.reset();
        previous_start_.reset();
        return std::nullopt;
    }
    const std::int32_t number = lap.i32();
    if (!held_ || *now < held_->seen_at) {
        previous_start_.reset();
        held_ = HeldStart{number, start, *now};
    } else if (number != held_->lap) {
        // Only a step of one makes the held start that of the lap just completed; going from lap 5
        // to 7, it would be lap 5's, not lap 6's.
        if (number == held_->lap + 1) {
            previous_start_ = held_->start;
        } else {
            previous_start_.reset();
        }
        held_ = HeldStart{number, start, *now};
    } else {
        // With 87.50 held, 87.53 changes nothing and 87.60 replaces it.
        if (std::fabs(start - held_->start) > kLapStartTolerance) held_->start = start;
        // Moved on every frame, so a backward jump is measured from the latest frame, not from the
        // lap's first.
        held_->seen_at = *now;
    }
    return held_->start;
}

NativeTimingBlock IracingNativeTiming::observe(const CoreValues& core, const IracingSessionInfo& info) {
    NativeTimingBlock block;
    block.session_time = native_seconds(core.session_time_s);
    block.native_lap = native_count(core[scalar_index("Lap")]);
    // Must run before previous_start_ is read below, because this call updates it on a lap change.
    block.lap_start = native_seconds(lap_start(core), kNativeDerived);

    // The completed-lap report as this row carries it, read when the row was.
    const ChannelCheck& completed = core[scalar_index("LapCompleted")];
    const ChannelCheck& last_lap = core[scalar_index("LapLastLapTime")];
    block.closure_time = block.session_time;
    block.reported_lap_index = native_count(completed);
    block.native_lap_time = native_seconds_f32(last_lap);
    block.reported_start = native_seconds(previous_start_, kNativeDerived);
    const Report report{completed, last_lap, previous_start_};
    // True on the first frame after a reset too, as nothing is stored yet. A lap time that arrives
    // some frames after the count raises it again.
    block.closure_evidence = last_report_ != report;
    last_report_ = report;

    // The last lap's time is not required here, but the reported start is, so no block is complete
    // until a lap change has been followed.
    block.readings_complete = block.session_time.available() && block.lap_start.available() &&
                              block.native_lap.available() && block.reported_lap_index.available() &&
                              block.reported_start.available();

    const ChannelCheck& player = core[scalar_index("PlayerCarIdx")];
    std::optional<std::int32_t> car;
    if (player.is_valid() && player.i32() >= 0) {
        car = player.i32();
    } else if (info.player_car_idx) {
        car = *info.player_car_idx;
    }
    if (car) {
        block.watched_car_present = true;
        block.watched_car = *car;
        block.driver_key = driver_key_of(info, *car);
    }
    return block;
}

}  // namespace zv::live::iracing
